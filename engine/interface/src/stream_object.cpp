#include <limits>
#include <vector>

#include "umbrane/impl/creators.h"
#include "umbrane/impl/unknown_impl.h"
#include "umbrane/stream.h"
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

    // The asynchronous forms hand out task objects, which this library does not make yet.
    HRESULT ReadAsync(uint8_t*, int32_t, IUnknown*, ITask**) override { return E_NOTIMPL; }
    HRESULT WriteAsync(const uint8_t*, int32_t, IUnknown*, ITask**) override { return E_NOTIMPL; }
    HRESULT CopyToAsync(IStream*, int32_t, IUnknown*, ITask**) override { return E_NOTIMPL; }
    HRESULT FlushAsync(ITask**) override { return E_NOTIMPL; }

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
