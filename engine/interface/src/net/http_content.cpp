#include "umbrane/net/http_content.h"

#include "velnor/exceptions.h"

namespace Umbrane::Net {

std::shared_ptr<Velnor::IO::Stream> HttpContent::ReadAsStream() {
    if (!readStream_) readStream_ = CreateContentReadStream();
    return readStream_;
}

StreamContent::StreamContent(std::shared_ptr<Velnor::IO::Stream> inner) : inner_(std::move(inner)) {
    if (inner_ && inner_->CanSeek()) start_ = static_cast<int64_t>(inner_->GetPosition());
}

std::future<uint64_t> StreamContent::SerializeToStreamAsync(Velnor::IO::Stream& destination) {
    if (readOnce_) {
        if (!inner_ || !inner_->CanSeek()) {
            throw Velnor::IO::IOException("Content stream has already read.");
        }
        inner_->SetPosition(static_cast<uint64_t>(start_));
    }
    readOnce_ = true;
    std::promise<uint64_t> done;
    try {
        const uint64_t copied = inner_->CopyToAsync(destination, inner_->BufferSize()).get();
        // A forward-only stream cannot be replayed; let it go at once.
        if (!inner_->CanSeek()) inner_.reset();
        done.set_value(copied);
    } catch (...) {
        done.set_exception(std::current_exception());
    }
    return done.get_future();
}

bool StreamContent::TryComputeLength(uint64_t& length) {
    if (inner_ && inner_->CanSeek()) {
        length = inner_->GetLength() - static_cast<uint64_t>(start_);
        return true;
    }
    length = 0;
    return false;
}

std::shared_ptr<Velnor::IO::Stream> StreamContent::CreateContentReadStream() {
    return std::make_shared<detail::ReadOnlyStream>(inner_);
}

namespace detail {

bool ReadOnlyStream::CanWrite() { throw Velnor::NotSupportedException(); }
void ReadOnlyStream::SetLength(uint64_t) { throw Velnor::NotSupportedException(); }
uint64_t ReadOnlyStream::Write(const void*, uint64_t) { throw Velnor::NotSupportedException(); }
bool ReadOnlyStream::WriteByte(uint8_t) { throw Velnor::NotSupportedException(); }
std::future<uint64_t> ReadOnlyStream::WriteAsync(const void*, uint64_t) {
    throw Velnor::NotSupportedException();
}
void ReadOnlyStream::Flush() { throw Velnor::NotSupportedException(); }

}  // namespace detail
}  // namespace Umbrane::Net
