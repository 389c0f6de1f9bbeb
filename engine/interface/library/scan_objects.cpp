#include "scan_objects.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "umbrane/data/signature.h"
#include "umbrane/impl/task_impl.h"
#include "umbrane/impl/unknown_impl.h"
#include "velnor/text.h"

namespace Umbrane::Impl {
namespace {

using platform::com::ComPtr;

// The same reference seen as one of the object's interfaces.
template <class I, class T>
ComPtr<I> As(ComPtr<T> object) {
    return ComPtr<I>::Attach(object.Detach());
}

// A new BSTR of the text up to its first NUL (an empty BSTR for an empty text).
HRESULT CopyOut(const std::u16string& text, BSTR* out) {
    if (out == nullptr) return E_POINTER;
    *out = SysAllocString(text.c_str());
    return S_OK;
}

template <class T>
HRESULT ValueOut(T value, T* out) {
    if (out == nullptr) return E_POINTER;
    *out = value;
    return S_OK;
}

// Moves object into *out as VT_UNKNOWN with one reference of its own.
template <class I>
HRESULT VariantOut(const ComPtr<I>& object, VARIANT* out) {
    if (out == nullptr) return E_POINTER;
    const HRESULT cleared = VariantClear(out);
    if (FAILED(cleared)) return cleared;
    out->vt = VT_UNKNOWN;
    out->punkVal = object.Get();
    out->punkVal->AddRef();
    return S_OK;
}

class MalwareSignatureImpl final : public UnknownImpl<IMalwareSignature> {
  public:
    explicit MalwareSignatureImpl(std::shared_ptr<const Data::Signature> record)
        : record_(std::move(record)) {}
    HRESULT GetName(BSTR* name) override {
        if (name == nullptr) return E_POINTER;
        return AtBoundary([&] {
            const auto* malware = dynamic_cast<const Data::MalwareSignature*>(record_.get());
            return CopyOut(Velnor::Text::Widen(malware ? malware->Name() : record_->ToString()),
                           name);
        });
    }

  private:
    std::shared_ptr<const Data::Signature> record_;
};

class FileScanResultCollectionImpl final
    : public UnknownImpl<IFileScanResultCollection, IReadOnlyList, IReadOnlyCollection,
                         IEnumerable> {
  public:
    explicit FileScanResultCollectionImpl(std::vector<ComPtr<IFileScanResult>> items)
        : items_(std::move(items)) {}
    HRESULT GetEnumerator(IEnumVARIANT** enumerator) override {
        if (enumerator != nullptr) *enumerator = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetCount(int32_t* count) override {
        return ValueOut(static_cast<int32_t>(items_.size()), count);
    }
    HRESULT GetItem(int32_t index, VARIANT* item) override {
        if (item == nullptr) return E_POINTER;
        if (index < 0 || static_cast<size_t>(index) >= items_.size()) return E_BOUNDS;
        return VariantOut(items_[index], item);
    }

  private:
    std::vector<ComPtr<IFileScanResult>> items_;
};

class FileScanResultImpl final : public UnknownImpl<IFileScanResult2, IFileScanResult> {
  public:
    explicit FileScanResultImpl(const ScanResult& result)
        : path_(result.path),
          size_(result.size),
          kind_(static_cast<int32_t>(result.kind)),
          level_(result.Level()),
          md5_(Velnor::Text::FromUtf8(result.md5Text)),
          incomplete_(Velnor::Text::FromUtf8(result.incomplete)),
          hasInner_(result.innerResults.empty() ? 0 : 1) {
        status_ = level_ >= kClean && level_ <= kTrusted ? level_ : kNotScanned;
        if (result.signature) signature_ = MakeObject<MalwareSignatureImpl>(result.signature);
        std::vector<ComPtr<IFileScanResult>> inner;
        inner.reserve(result.innerResults.size());
        for (const ScanResult& member : result.innerResults)
            inner.push_back(NewFileScanResult(member));
        inner_ = MakeObject<FileScanResultCollectionImpl>(std::move(inner));
    }
    HRESULT GetStatus(int32_t* status) override { return ValueOut(status_, status); }
    HRESULT GetTarget(BSTR* target) override { return CopyOut(path_, target); }
    HRESULT GetLevel(int32_t* level) override { return ValueOut(level_, level); }
    HRESULT HasInnerResults(int32_t* has) override { return ValueOut(hasInner_, has); }
    HRESULT GetSignature(IMalwareSignature** signature) override {
        if (signature == nullptr) return E_POINTER;
        *signature = signature_.Get();
        if (*signature) (*signature)->AddRef();
        return S_OK;
    }
    HRESULT GetInnerResults(IFileScanResultCollection** results) override {
        return HandOut(inner_, results);
    }
    HRESULT GetFileKind(int32_t* kind) override { return ValueOut(kind_, kind); }
    HRESULT GetMD5(BSTR* md5) override { return CopyOut(md5_, md5); }
    HRESULT GetSize(uint64_t* size) override { return ValueOut(size_, size); }
    HRESULT GetIncomplete(BSTR* reason) override { return CopyOut(incomplete_, reason); }

  private:
    std::u16string path_;
    uint64_t size_;
    int32_t kind_;
    int32_t status_ = 0;
    int32_t level_;
    std::u16string md5_;
    std::u16string incomplete_;
    int32_t hasInner_;
    ComPtr<MalwareSignatureImpl> signature_;
    ComPtr<FileScanResultCollectionImpl> inner_;
};

class FileScanningEventArgumentImpl final : public UnknownImpl<IFileScanningEventArgument> {
  public:
    explicit FileScanningEventArgumentImpl(std::u16string path) : path_(std::move(path)) {}
    HRESULT GetPath(BSTR* path) override { return CopyOut(path_, path); }

  private:
    std::u16string path_;
};

class FileScannedEventArgumentImpl final : public UnknownImpl<IFileScannedEventArgument> {
  public:
    FileScannedEventArgumentImpl(std::u16string path, ScanResult result)
        : path_(std::move(path)), result_(std::move(result)) {}
    HRESULT GetPath(BSTR* path) override { return CopyOut(path_, path); }
    HRESULT GetResult(IFileScanResult** result) override {
        if (result == nullptr) return E_POINTER;
        return AtBoundary([&] {
            *result = NewFileScanResult(result_).Detach();
            return S_OK;
        });
    }

  private:
    std::u16string path_;
    ScanResult result_;
};

class ListenerObserver final : public detail::FileScanObserver {
  public:
    explicit ListenerObserver(IFileScanTaskEventListener* listener) : listener_(listener) {}
    void OnFileScanning(const std::u16string& path) override {
        try {
            auto argument = MakeObject<FileScanningEventArgumentImpl>(path);
            listener_->OnFileScanning(argument.Get());
        } catch (...) {
            // Out of memory for the argument: the event is lost, the scan goes on.
        }
    }
    void OnFileScanned(const std::u16string& path, const ScanResult& result) override {
        try {
            auto argument = MakeObject<FileScannedEventArgumentImpl>(path, result);
            listener_->OnFileScanned(argument.Get());
        } catch (...) {
        }
    }

  private:
    IFileScanTaskEventListener* listener_;
};

std::atomic<uint64_t> g_taskIdentifiers{0};

class FileScanTaskImpl final : public UnknownImpl<ITask> {
  public:
    explicit FileScanTaskImpl(std::shared_ptr<detail::FileScanTaskImpl> work)
        : work_(std::move(work)) {}
    HRESULT GetId(uint64_t* id) override {
        if (id == nullptr) return E_POINTER;
        std::atomic<uint64_t>& stored = work_->Identifier();
        uint64_t current = stored.load(std::memory_order_acquire);
        if (current == 0) {
            uint64_t next = ++g_taskIdentifiers;
            if (next == 0) next = ++g_taskIdentifiers;
            // Another thread may have assigned one meanwhile; then that one stays.
            stored.compare_exchange_strong(current, next, std::memory_order_acq_rel);
            current = stored.load(std::memory_order_acquire);
        }
        *id = current;
        return S_OK;
    }
    // The file under way stops, and files still queued are reported as not scanned
    // (cancelled); see FileScanTaskImpl.
    HRESULT Cancel() override {
        work_->Cancel();
        return S_OK;
    }
    HRESULT Wait(int32_t milliseconds) override {
        return AtBoundary([&] {
            work_->WaitIdle(milliseconds);
            return S_OK;
        });
    }
    HRESULT IsCompleted(int32_t* completed) override {
        return ValueOut<int32_t>(work_->IsIdle() ? 1 : 0, completed);
    }
    HRESULT GetResult(VARIANT* result) override {
        if (result == nullptr) return E_POINTER;
        const HRESULT waited = Wait(-1);
        if (FAILED(waited)) return waited;
        return VariantClear(result);
    }

  private:
    std::shared_ptr<detail::FileScanTaskImpl> work_;
};

// A scan of an open file running on a thread of its own (NewOpenFileScanTask). The work
// holds what it reads and the engine object, so the task never waits for it when released:
// a caller that gave up leaves the result to nobody.
class OpenFileScanTaskImpl final : public UnknownImpl<ITask> {
  public:
    OpenFileScanTaskImpl(std::shared_future<ComPtr<IFileScanResult>> result,
                         std::shared_ptr<ScanStop> stop)
        : result_(std::move(result)), stop_(std::move(stop)) {}
    HRESULT GetId(uint64_t* id) override { return ValueOut<uint64_t>(0, id); }
    // The scan stops at its next look at the stop (see ScanStop); its result comes as usual.
    HRESULT Cancel() override {
        stop_->Cancel();
        return S_OK;
    }
    HRESULT Wait(int32_t milliseconds) override { return Interop::WaitFor(result_, milliseconds); }
    HRESULT IsCompleted(int32_t* completed) override {
        return ValueOut<int32_t>(
            result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? 1 : 0,
            completed);
    }
    HRESULT GetResult(VARIANT* result) override {
        if (result == nullptr) return E_POINTER;
        // What the scan threw comes out as the HRESULT the boundary gives it.
        return AtBoundary([&] { return VariantOut(result_.get(), result); });
    }

  private:
    std::shared_future<ComPtr<IFileScanResult>> result_;
    std::shared_ptr<ScanStop> stop_;  // shared with the scan's thread
};

class UrlScanResultImpl final : public UnknownImpl<IUrlScanResult> {
  public:
    explicit UrlScanResultImpl(const UrlLookupResult& lookup)
        : target_(lookup.url), category_(lookup.verdict) {
        if (category_ == 1 || category_ == 2)
            status_ = kClean;
        else if (category_ >= 3 && category_ <= 7)
            status_ = kInfected;
        else if (category_ == 8)
            status_ = kSuspicious;
    }
    HRESULT GetStatus(int32_t* status) override { return ValueOut(status_, status); }
    HRESULT GetTarget(BSTR* target) override { return CopyOut(target_, target); }
    HRESULT GetCategory(int32_t* category) override { return ValueOut(category_, category); }

  private:
    std::u16string target_;
    int32_t status_ = kNotScanned;
    int32_t category_;
};

// A lookup answered before the task was made (the core answers on the calling thread):
// no promise and future to hand the result over, whose setting costs a futex wake-up per
// lookup even with nobody waiting.
class UrlScanTaskImpl final : public UnknownImpl<ITask> {
  public:
    explicit UrlScanTaskImpl(UrlLookupResult lookup) : lookup_(std::move(lookup)) {}
    HRESULT GetId(uint64_t* id) override { return ValueOut<uint64_t>(0, id); }
    HRESULT Cancel() override { return E_NOTIMPL; }
    HRESULT Wait(int32_t milliseconds) override {
        if (milliseconds < -1) return E_INVALIDARG;
        return lookup_ ? S_OK : E_INVALID_STATE;
    }
    HRESULT IsCompleted(int32_t* completed) override {
        if (completed == nullptr) return E_POINTER;
        *completed = 1;
        return S_OK;
    }
    HRESULT GetResult(VARIANT* result) override {
        if (result == nullptr) return E_POINTER;
        // The value can be taken once.
        if (!lookup_) return E_INVALID_STATE;
        return AtBoundary([&] {
            const HRESULT hr = VariantOut(MakeObject<UrlScanResultImpl>(*lookup_), result);
            lookup_.reset();
            return hr;
        });
    }

  private:
    std::optional<UrlLookupResult> lookup_;
};

class DatabaseInfoImpl final : public UnknownImpl<IDatabaseInfo> {
  public:
    explicit DatabaseInfoImpl(const Data::DatabaseInfo& info) : info_(info) {}
    HRESULT GetType(int32_t* type) override {
        return ValueOut(static_cast<int32_t>(info_.type_tag), type);
    }
    HRESULT GetVersion(int32_t* version) override {
        return ValueOut(static_cast<int32_t>(info_.version), version);
    }
    HRESULT GetCreationTime(int32_t* time) override {
        return ValueOut(static_cast<int32_t>(info_.creation_time), time);
    }
    HRESULT GetUpdateTime(int32_t* time) override {
        return ValueOut(static_cast<int32_t>(info_.update_time), time);
    }

  private:
    Data::DatabaseInfo info_;
};

}  // namespace

ComPtr<IFileScanResult> NewFileScanResult(const ScanResult& result) {
    return As<IFileScanResult>(MakeObject<FileScanResultImpl>(result));
}

ComPtr<IDatabaseInfo> NewDatabaseInfo(const Data::DatabaseInfo& info) {
    return As<IDatabaseInfo>(MakeObject<DatabaseInfoImpl>(info));
}

ComPtr<ITask> NewFileScanTask(std::shared_ptr<detail::FileScanTaskImpl> work) {
    return As<ITask>(MakeObject<FileScanTaskImpl>(std::move(work)));
}

ComPtr<ITask> NewOpenFileScanTask(const Engine& core, ComPtr<IUnknown> owner, platform::UniqueFd fd,
                                  uint64_t size, std::u16string displayPath, uint32_t flags,
                                  std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::promise<ComPtr<IFileScanResult>> promise;
    std::shared_future<ComPtr<IFileScanResult>> result = promise.get_future().share();
    auto stop = std::make_shared<ScanStop>();
    if (deadline) stop->SetDeadline(*deadline);
    std::thread([&core, owner = std::move(owner), fd = std::move(fd), size,
                 displayPath = std::move(displayPath), flags, stop,
                 promise = std::move(promise)]() mutable {
        ComPtr<IFileScanResult> scanned;
        std::exception_ptr error;
        try {
            scanned = NewFileScanResult(
                core.ScanOpenFile(fd.Get(), size, displayPath, flags, stop.get()));
        } catch (...) {
            error = std::current_exception();
        }
        // The descriptor and the engine go before the caller hears: a caller that waited
        // may end the process right after.
        fd.Reset();
        owner.Reset();
        if (error) {
            promise.set_exception(error);
        } else {
            promise.set_value(std::move(scanned));
        }
    }).detach();
    return As<ITask>(MakeObject<OpenFileScanTaskImpl>(std::move(result), std::move(stop)));
}

ComPtr<ITask> NewUrlScanTask(UrlLookupResult lookup) {
    return As<ITask>(MakeObject<UrlScanTaskImpl>(std::move(lookup)));
}

std::unique_ptr<detail::FileScanObserver> NewListenerObserver(
    IFileScanTaskEventListener* listener) {
    if (listener == nullptr) return nullptr;
    return std::make_unique<ListenerObserver>(listener);
}

}  // namespace Umbrane::Impl
