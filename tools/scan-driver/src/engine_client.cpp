#include "velnor/scan_driver/engine_client.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/com/bstr.h"
#include "platform/locations.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "umbrane/file_scan_listener.h"

namespace Velnor::ScanDriver {

namespace {

using platform::com::ComPtr;

std::string TakeText(BSTR text) {
    std::string utf8 = platform::ToUtf8(platform::com::BstrView(text));
    SysFreeString(text);
    return utf8;
}

platform::com::UniqueBstr MakeText(const std::string& utf8) {
    return platform::com::MakeBstr(platform::FromUtf8(utf8));
}

// Hands each scanned file's verdict to the report callback, one call at a time.
class Listener final : public Umbrane::FileScanResultListener {
  public:
    explicit Listener(const std::function<void(const Verdict&)>& report) : report_(report) {}

    void Report(const Verdict& verdict) {
        std::lock_guard lock(lock_);
        report_(verdict);
    }
    // Runs call one at a time with the reports.
    template <class Call>
    void Serialized(Call&& call) {
        std::lock_guard lock(lock_);
        call();
    }

  private:
    void OnResult(ComPtr<Umbrane::IFileScanResult> result) override {
        Report(ReadVerdict(*result));
    }

    const std::function<void(const Verdict&)>& report_;
    std::mutex lock_;
};

}  // namespace

std::string SpecialFileReason(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO, not a regular file";
    if (S_ISCHR(mode)) return "a character device, not a regular file";
    if (S_ISBLK(mode)) return "a block device, not a regular file";
    if (S_ISSOCK(mode)) return "a socket, not a regular file";
    return "not a regular file";
}

namespace {

// The running program's folder with a trailing "/", or "" when it cannot be read.
std::string ProgramFolder() {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    std::string path(self, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/') + 1);
}

}  // namespace

std::string DefaultLibraryPath() { return ProgramFolder() + "libumbrane.so"; }

std::string ServiceDatabaseFolder() {
    return platform::UnderRoot(platform::locations::kDataFolder) + "/Signatures";
}

std::string BundledDatabaseFolder() { return ProgramFolder() + "Signatures"; }

std::string DefaultDatabaseFolder() {
    const std::string service = ServiceDatabaseFolder();
    if (::access(service.c_str(), R_OK | X_OK) == 0) return service;
    return BundledDatabaseFolder();
}

EngineClient::~EngineClient() {
    opened_.Reset();
    engine_.Reset();
    // The library stays loaded: objects it made may still be in use by the runtime's exit.
}

std::string EngineClient::Open(const std::string& libraryPath) {
    library_ = ::dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) return "cannot load " + libraryPath + ": " + ::dlerror();
    auto create =
        reinterpret_cast<Umbrane::CreateInstanceFunction>(::dlsym(library_, "CreateInstance"));
    if (create == nullptr) return libraryPath + " has no CreateInstance";
    void* object = nullptr;
    const HRESULT hr = create(&Umbrane::IUmbrane::kIid, &Umbrane::IUmbrane::kIid, &object);
    if (FAILED(hr)) return "the library cannot make its engine object";
    engine_ = ComPtr<Umbrane::IUmbrane>::Attach(static_cast<Umbrane::IUmbrane*>(object));
    // Files are scanned through the descriptor the driver opened, where the engine can.
    void* opened = nullptr;
    if (SUCCEEDED(engine_->QueryInterface(Umbrane::IUmbrane2::kIid, &opened))) {
        opened_ = ComPtr<Umbrane::IUmbrane2>::Attach(static_cast<Umbrane::IUmbrane2*>(opened));
    }
    return {};
}

std::string EngineClient::Initialize(const std::string& databaseFolder) {
    const HRESULT hr = engine_->Initialize(MakeText(databaseFolder).get());
    if (SUCCEEDED(hr)) return {};
    return "cannot load the signature databases (gms.cdb, gbs.cdb, pes.cdb) from " + databaseFolder;
}

void EngineClient::Scan(const std::vector<std::string>& paths, uint32_t flags, unsigned threads,
                        const std::function<void(const Verdict&)>& report,
                        const std::function<void(const std::string&)>& missing) {
    // Every task is waited for before Scan returns, so no call reaches it afterwards.
    const auto listener = ComPtr<Listener>::Attach(new Listener(report));
    const auto unscanned = [&](const std::string& path, int openError = 0) {
        Verdict verdict;
        verdict.path = path;
        verdict.openError = openError;
        listener->Report(verdict);
    };
    // A task for path; it runs on the threads that wait on it.
    const auto start = [&](const std::string& path) -> ComPtr<Umbrane::ITask> {
        Umbrane::ITask* raw = nullptr;
        if (FAILED(engine_->ScanFileAsync(MakeText(path).get(), flags, listener.Get(), &raw))) {
            unscanned(path);
            return {};
        }
        return ComPtr<Umbrane::ITask>::Attach(raw);
    };

    // What is neither a regular file nor a folder has no content to scan: a FIFO's open or
    // read waits for its writer, a device's open may act on the device and /dev/null reads
    // as an empty, clean file. It is reported not scanned, saying what it is, and never read.
    const auto special = [&](const std::string& path, mode_t mode) {
        Verdict verdict;
        verdict.path = path;
        verdict.reason = SpecialFileReason(mode);
        listener->Report(verdict);
    };

    // Each thread takes the next path. A named path is looked at first, following a link
    // as its name does, and only a regular file or a folder is opened (without waiting,
    // should a FIFO take its place meanwhile); that descriptor tells what it is: a regular
    // file is scanned through it; a folder becomes a task that the thread works on and that
    // every thread helps with once no path is left to take. A walk takes only folders and
    // regular files in turn.
    std::atomic<size_t> next{0};
    std::mutex lock;
    std::condition_variable changed;
    std::vector<ComPtr<Umbrane::ITask>> folders;  // guarded by lock
    size_t handled = 0;                           // guarded by lock
    const auto handle = [&](const std::string& path) {
        // A path that is not there is told apart from one that cannot be reached.
        const auto unreachable = [&] {
            if (errno == ENOENT || errno == ENOTDIR) {
                listener->Serialized([&] { missing(path); });
            } else {
                unscanned(path, errno);
            }
        };
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return unreachable();
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return special(path, st.st_mode);
        platform::UniqueFd fd(
            ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (!fd) return unreachable();
        if (::fstat(fd.Get(), &st) != 0) return unscanned(path);
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return special(path, st.st_mode);
        if (S_ISREG(st.st_mode) && opened_) {
            Umbrane::IFileScanResult* raw = nullptr;
            if (FAILED(opened_->ScanOpenFile(fd.Get(), static_cast<uint64_t>(st.st_size),
                                             MakeText(path).get(), static_cast<int32_t>(flags),
                                             &raw)) ||
                raw == nullptr) {
                return unscanned(path);
            }
            listener->Report(ReadVerdict(*ComPtr<Umbrane::IFileScanResult>::Attach(raw)));
            return;
        }
        fd.Reset();
        const auto task = start(path);
        if (!task) return;
        if (S_ISDIR(st.st_mode)) {
            {
                std::lock_guard hold(lock);
                folders.push_back(task);
            }
            changed.notify_all();
        }
        task->Wait(-1);
    };
    const auto work = [&] {
        for (size_t i; (i = next.fetch_add(1)) < paths.size();) {
            handle(paths[i]);
            {
                std::lock_guard hold(lock);
                ++handled;
            }
            changed.notify_all();
        }
        std::unique_lock hold(lock);
        for (size_t helped = 0;;) {
            if (helped < folders.size()) {
                const ComPtr<Umbrane::ITask> task = folders[helped++];
                hold.unlock();
                task->Wait(-1);
                hold.lock();
            } else if (handled == paths.size()) {
                return;
            } else {
                changed.wait(hold);
            }
        }
    };
    std::vector<std::thread> helpers;
    for (unsigned i = 1; i < threads; ++i) helpers.emplace_back(work);
    work();
    for (std::thread& t : helpers) t.join();
}

Verdict ReadVerdict(Umbrane::IFileScanResult& result) {
    Verdict verdict;
    BSTR text = nullptr;
    if (SUCCEEDED(result.GetTarget(&text))) verdict.path = TakeText(text);
    result.GetLevel(&verdict.level);
    Umbrane::IMalwareSignature* signature = nullptr;
    if (SUCCEEDED(result.GetSignature(&signature)) && signature != nullptr) {
        text = nullptr;
        if (SUCCEEDED(signature->GetName(&text))) verdict.threatName = TakeText(text);
        signature->Release();
    }
    text = nullptr;
    if (SUCCEEDED(result.GetMD5(&text))) verdict.md5 = TakeText(text);
    Umbrane::IFileScanResult2* completeness = nullptr;
    if (SUCCEEDED(result.QueryInterface(Umbrane::IFileScanResult2::kIid,
                                        reinterpret_cast<void**>(&completeness)))) {
        text = nullptr;
        if (SUCCEEDED(completeness->GetIncomplete(&text))) verdict.incomplete = TakeText(text);
        completeness->Release();
    }
    int32_t hasInner = 0;
    Umbrane::IFileScanResultCollection* members = nullptr;
    if (SUCCEEDED(result.HasInnerResults(&hasInner)) && hasInner != 0 &&
        SUCCEEDED(result.GetInnerResults(&members)) && members != nullptr) {
        const auto list = ComPtr<Umbrane::IFileScanResultCollection>::Attach(members);
        int32_t count = 0;
        list->GetCount(&count);
        for (int32_t i = 0; i < count; ++i) {
            VARIANT item;
            VariantInit(&item);
            if (SUCCEEDED(list->GetItem(i, &item)) && item.vt == VT_UNKNOWN &&
                item.punkVal != nullptr) {
                Umbrane::IFileScanResult* member = nullptr;
                if (SUCCEEDED(item.punkVal->QueryInterface(Umbrane::IFileScanResult::kIid,
                                                           reinterpret_cast<void**>(&member)))) {
                    verdict.inner.push_back(ReadVerdict(*member));
                    member->Release();
                }
            }
            VariantClear(&item);
        }
    }
    return verdict;
}

}  // namespace Velnor::ScanDriver
