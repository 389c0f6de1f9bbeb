// Message bodies of the engine's HTTP client: the content base class, content over a
// stream, and the read-only view a content hands its readers.
//
// Contents are shared-ownership objects; nothing here locks, so one content is used by one
// thread at a time. Failures: Velnor::IO::IOException "Content stream has already read." for
// a second serialisation of a content that cannot be replayed; Velnor::NotSupportedException
// for writes through a read-only view; the inner stream's own exceptions pass through.
#pragma once

#include <cstdint>
#include <future>
#include <memory>

#include "velnor/io/stream.h"

namespace Umbrane::Net {

class HttpContent {
  public:
    HttpContent() = default;
    HttpContent(const HttpContent&) = delete;
    HttpContent& operator=(const HttpContent&) = delete;
    virtual ~HttpContent() = default;

    // Writes the whole content into destination; the future gives the byte count.
    virtual std::future<uint64_t> SerializeToStreamAsync(Velnor::IO::Stream& destination) = 0;
    // The content's one read stream, made at the first call and shared by every later
    // caller (so all readers share its position). May be null when none can be made.
    virtual std::shared_ptr<Velnor::IO::Stream> ReadAsStream();
    // true with the length when it can be told without reading.
    virtual bool TryComputeLength(uint64_t& length) = 0;

  protected:
    virtual std::shared_ptr<Velnor::IO::Stream> CreateContentReadStream() = 0;

  private:
    std::shared_ptr<Velnor::IO::Stream> readStream_;
};

// Content over a stream. Over a seekable stream it can be serialised any number of times,
// each time from the position the stream had when the content was made; over a
// forward-only stream exactly once.
class StreamContent : public HttpContent {
  public:
    explicit StreamContent(std::shared_ptr<Velnor::IO::Stream> inner);

    std::future<uint64_t> SerializeToStreamAsync(Velnor::IO::Stream& destination) override;
    bool TryComputeLength(uint64_t& length) override;

  protected:
    std::shared_ptr<Velnor::IO::Stream> CreateContentReadStream() override;

  private:
    std::shared_ptr<Velnor::IO::Stream> inner_;
    bool readOnce_ = false;
    int64_t start_ = 0;
};

namespace detail {

// Forwards reads and seeks; every write operation, Flush and CanWrite itself throw
// Velnor::NotSupportedException.
class ReadOnlyStream : public Velnor::IO::DelegatingStreamPtr {
  public:
    using DelegatingStreamPtr::DelegatingStreamPtr;

    bool CanWrite() override;
    void SetLength(uint64_t length) override;
    uint64_t Write(const void* source, uint64_t count) override;
    bool WriteByte(uint8_t value) override;
    std::future<uint64_t> WriteAsync(const void* source, uint64_t count) override;
    void Flush() override;
};

}  // namespace detail
}  // namespace Umbrane::Net
