// The bridges between the caller's COM-style streams and contents and the engine's own
// stream and content classes.
#pragma once

#include "platform/com/com_ptr.h"
#include "umbrane/http.h"
#include "umbrane/net/http_content.h"
#include "velnor/io/stream.h"

namespace Umbrane::Interop {

// A Velnor::IO::Stream over an Umbrane::IStream. A failed call throws
// Velnor::Com::ComException with its HRESULT; a task result of the wrong VARIANT type,
// ComException "Variant type error.". Copies run over Read and Write on the caller's thread.
class StreamWrapper final : public Velnor::IO::Stream {
  public:
    explicit StreamWrapper(platform::com::ComPtr<IStream> stream) : stream_(std::move(stream)) {}

    bool CanRead() override;
    bool CanSeek() override;
    bool CanWrite() override;
    uint64_t GetLength() override;
    void SetLength(uint64_t length) override;
    uint64_t GetPosition() override;
    void SetPosition(uint64_t position) override;
    uint64_t Seek(int64_t offset, int32_t origin) override;
    uint64_t Read(void* destination, uint64_t count) override;
    uint64_t Write(const void* source, uint64_t count) override;
    int32_t ReadByte() override;
    bool WriteByte(uint8_t value) override;
    std::future<uint64_t> ReadAsync(void* destination, uint64_t count) override;
    std::future<uint64_t> WriteAsync(const void* source, uint64_t count) override;
    std::future<uint64_t> CopyToAsync(Velnor::IO::Stream& destination, int32_t bufferSize) override;
    void Flush() override;
    std::future<void> FlushAsync() override;

  private:
    platform::com::ComPtr<IStream> stream_;
};

// Runs source's CopyToAsync with a 4096-byte buffer and takes its total, which must be
// VT_I8; a failure to start or finish it throws ComException with its HRESULT.
uint64_t CopyThroughTask(IStream& source, IStream* destination, IUnknown* context);

}  // namespace Umbrane::Interop

namespace Umbrane::Impl {

// A content over the caller's IHttpContent.
class HttpContentWrapper final : public Net::HttpContent {
  public:
    explicit HttpContentWrapper(platform::com::ComPtr<IHttpContent> content)
        : content_(std::move(content)) {}

    // Copies the caller content's stream into destination on a job of its own; a failure of
    // the caller's objects is the future's error (ComException), not a short success.
    std::future<uint64_t> SerializeToStreamAsync(Velnor::IO::Stream& destination) override;
    bool TryComputeLength(uint64_t& length) override;

  protected:
    std::shared_ptr<Velnor::IO::Stream> CreateContentReadStream() override;

  private:
    platform::com::ComPtr<IHttpContent> content_;
};

}  // namespace Umbrane::Impl
