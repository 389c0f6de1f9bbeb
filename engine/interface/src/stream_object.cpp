#include <future>
#include <limits>
#include <type_traits>
#include <vector>

#include "umbrane/impl/creators.h"
#include "umbrane/impl/task_impl.h"
#include "umbrane/impl/unknown_impl.h"
#include "umbrane/stream.h"
#include "velnor/exceptions.h"
#include "velnor/io/stream.h"

namespace Umbrane::Interop {
namespace {

using platform::com::ComPtr;
using Umbrane::Impl::AtBoundary;

HRESULT PutFlag(int32_t* out, bool value) {
    if (out == nullptr) return E_POINTER;
    *out = value ? 1 : 0;
    return S_OK;
}

// The engine stream's future as the value type a task reports. A finished one (every
// stream but the network ones) is converted at once; a pending one on a job of its own.
template <class To, class From>
std::shared_future<To> AsTaskResult(std::future<From> from) {
    const auto convert = [](std::future<From>& f) -> To {
        if constexpr (std::is_void_v<To>) {
            f.get();
        } else {
            return static_cast<To>(f.get());
        }
    };
    if (from.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        return std::async(std::launch::async,
                          [convert, f = std::move(from)]() mutable { return convert(f); })
            .share();
    }
    std::promise<To> promise;
    try {
        if constexpr (std::is_void_v<To>) {
            convert(from);
            promise.set_value();
        } else {
            promise.set_value(convert(from));
        }
    } catch (...) {
        promise.set_exception(std::current_exception());
    }
    return promise.get_future().share();
}

// Takes a finished inner task's count; any type but VT_I4 is an error of the copy.
bool TakeCount(ITask* task, int32_t* count) {
    VARIANT result;
    VariantInit(&result);
    if (FAILED(task->GetResult(&result))) return false;
    const bool counted = result.vt == VT_I4;
    if (counted) *count = result.lVal;
    VariantClear(&result);
    if (!counted) throw Velnor::Com::ComException::VariantTypeError();
    return true;
}

// The stream operations over a shared engine stream. Every stream failure becomes an
// HRESULT (AtBoundary), so nothing the stream throws crosses the library boundary.
class StreamImpl final : public Umbrane::Impl::UnknownImpl<IStream> {
  public:
    explicit StreamImpl(std::shared_ptr<Velnor::IO::Stream> stream) : stream_(std::move(stream)) {}

    HRESULT CanRead(int32_t* value) override { return PutFlag(value, stream_->CanRead()); }
    HRESULT CanSeek(int32_t* value) override { return PutFlag(value, stream_->CanSeek()); }
    HRESULT CanWrite(int32_t* value) override { return PutFlag(value, stream_->CanWrite()); }

    HRESULT GetLength(int64_t* length) override {
        if (length == nullptr) return E_POINTER;
        return AtBoundary([&] { return Signed(stream_->GetLength(), length); });
    }
    HRESULT GetPosition(int64_t* position) override {
        if (position == nullptr) return E_POINTER;
        return AtBoundary([&] { return Signed(stream_->GetPosition(), position); });
    }
    HRESULT SetPosition(int64_t position) override {
        if (position < 0) return E_INVALIDARG;
        return AtBoundary([&] {
            stream_->SetPosition(static_cast<uint64_t>(position));
            return S_OK;
        });
    }
    HRESULT Read(uint8_t* buffer, int32_t count, int32_t* read) override {
        if (count < 0 || (count > 0 && buffer == nullptr)) return E_INVALIDARG;
        if (read != nullptr) *read = 0;
        if (count == 0) return S_OK;
        return AtBoundary([&] {
            const uint64_t n = stream_->Read(buffer, static_cast<uint64_t>(count));
            if (read != nullptr) *read = static_cast<int32_t>(n);
            return S_OK;
        });
    }
    HRESULT ReadByte(int32_t* value) override {
        if (value == nullptr) return E_POINTER;
        return AtBoundary([&] {
            *value = stream_->ReadByte();
            return S_OK;
        });
    }
    HRESULT Seek(int64_t offset, int32_t origin, int64_t* newPosition) override {
        return AtBoundary([&] {
            const uint64_t position = stream_->Seek(offset, origin);
            int64_t ignored = 0;
            return Signed(position, newPosition != nullptr ? newPosition : &ignored);
        });
    }
    HRESULT SetLength(int64_t length) override {
        if (length < 0) return E_INVALIDARG;
        return AtBoundary([&] {
            stream_->SetLength(static_cast<uint64_t>(length));
            return S_OK;
        });
    }
    HRESULT Write(const uint8_t* buffer, int32_t count, int32_t* written) override {
        if (count < 0 || (count > 0 && buffer == nullptr)) return E_INVALIDARG;
        if (written != nullptr) *written = 0;
        if (count == 0) return S_OK;
        return AtBoundary([&] {
            const uint64_t n = stream_->Write(buffer, static_cast<uint64_t>(count));
            if (written != nullptr) *written = static_cast<int32_t>(n);
            return S_OK;
        });
    }
    HRESULT WriteByte(uint8_t value) override {
        return AtBoundary([&] { return stream_->WriteByte(value) ? S_OK : E_FAIL; });
    }

    HRESULT ReadAsync(uint8_t* buffer, int32_t count, IUnknown*, ITask** task) override {
        if (count < 0 || (count > 0 && buffer == nullptr)) return E_INVALIDARG;
        if (task == nullptr) return E_POINTER;
        return AtBoundary([&] {
            return HandOutTask(AsTaskResult<int32_t>(
                stream_->ReadAsync(buffer, static_cast<uint64_t>(count))), task);
        });
    }
    HRESULT WriteAsync(const uint8_t* buffer, int32_t count, IUnknown*, ITask** task) override {
        if (count < 0 || (count > 0 && buffer == nullptr)) return E_INVALIDARG;
        if (task == nullptr) return E_POINTER;
        return AtBoundary([&] {
            return HandOutTask(AsTaskResult<int32_t>(
                stream_->WriteAsync(buffer, static_cast<uint64_t>(count))), task);
        });
    }

    // The loop runs on a job of its own and holds the destination, the context and this
    // object too, so a caller that lets go of the source early frees nothing under it.
    HRESULT CopyToAsync(IStream* destination, int32_t bufferSize, IUnknown* context,
                        ITask** task) override {
        if (destination == nullptr || bufferSize < 0) return E_INVALIDARG;
        if (task == nullptr) return E_POINTER;
        return AtBoundary([&] {
            ComPtr<StreamImpl> self(this);
            ComPtr<IStream> target(destination);
            ComPtr<IUnknown> keep(context);
            std::shared_future<int64_t> total =
                std::async(std::launch::async, [self, target, keep, bufferSize]() -> int64_t {
                    return self->CopyLoop(target.Get(), keep.Get(), bufferSize);
                }).share();
            return HandOutTask(std::move(total), task);
        });
    }

    HRESULT FlushAsync(ITask** task) override {
        return AtBoundary([&] {
            auto done = AsTaskResult<void>(stream_->FlushAsync());
            if (task == nullptr) return E_POINTER;
            return HandOutTask(std::move(done), task);
        });
    }

    HRESULT CopyTo(IStream* destination, int32_t bufferSize, uint64_t* copied) override {
        if (destination == nullptr || bufferSize < 0) return E_INVALIDARG;
        return AtBoundary([&] {
            std::vector<uint8_t> buffer(static_cast<size_t>(bufferSize));
            uint64_t total = 0;  // 64-bit: a copy may pass 4 GiB
            int32_t n = 0;
            HRESULT hr = Read(buffer.data(), bufferSize, &n);
            while (SUCCEEDED(hr) && n > 0) {
                int32_t written = 0;
                hr = destination->Write(buffer.data(), n, &written);
                if (FAILED(hr)) break;
                total += static_cast<uint64_t>(written);
                hr = Read(buffer.data(), bufferSize, &n);
            }
            if (copied != nullptr) *copied = total;
            return hr;
        });
    }

    HRESULT Flush() override {
        return AtBoundary([&] {
            stream_->Flush();
            return S_OK;
        });
    }

  private:
    template <class T>
    static HRESULT HandOutTask(std::shared_future<T> result, ITask** task) {
        return Umbrane::Impl::HandOut(
            Umbrane::Impl::MakeObject<TaskImpl<T>>(std::move(result)), task);
    }

    // Inner failures end the copy with what was copied so far; an inner result that is not
    // a count is raised to whoever takes the task's result.
    int64_t CopyLoop(IStream* destination, IUnknown* context, int32_t bufferSize) {
        std::vector<uint8_t> buffer(static_cast<size_t>(bufferSize));
        int64_t total = 0;
        for (;;) {
            if (context != nullptr) {
                int32_t stop = 0;
                if (FAILED(static_cast<ICopyContext*>(context)->ShouldStop(&stop)) || stop != 0) {
                    break;
                }
            }
            ComPtr<ITask> reading;
            int32_t read = 0;
            if (FAILED(ReadAsync(buffer.data(), bufferSize, context, reading.Put())) ||
                !TakeCount(reading.Get(), &read) || read <= 0) {
                break;
            }
            ComPtr<ITask> writing;
            int32_t written = 0;
            if (FAILED(destination->WriteAsync(buffer.data(), read, context, writing.Put())) ||
                !TakeCount(writing.Get(), &written)) {
                break;
            }
            total += written;
        }
        return total;
    }

    // Lengths and positions beyond 2^63 - 1 cannot be told to the caller.
    static HRESULT Signed(uint64_t value, int64_t* out) {
        if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return E_UNEXPECTED;
        }
        *out = static_cast<int64_t>(value);
        return S_OK;
    }

    std::shared_ptr<Velnor::IO::Stream> stream_;
};

}  // namespace
}  // namespace Umbrane::Interop

namespace Umbrane::Impl {

platform::com::ComPtr<IStream> NewStream(std::shared_ptr<Velnor::IO::Stream> stream) {
    return platform::com::ComPtr<IStream>(MakeObject<Interop::StreamImpl>(std::move(stream)).Get());
}

}  // namespace Umbrane::Impl
