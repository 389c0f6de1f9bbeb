#include "net/stream_adapters.h"

#include <limits>

#include "umbrane/impl/creators.h"
#include "velnor/com/com_helpers.h"
#include "velnor/exceptions.h"

namespace Umbrane::Interop {
namespace {

using platform::com::ComPtr;
using Velnor::Com::ComException;

void Check(HRESULT hr) {
    if (FAILED(hr)) throw ComException(hr);
}

int32_t Count32(uint64_t count) {
    return static_cast<int32_t>(std::min<uint64_t>(count, std::numeric_limits<int32_t>::max()));
}

// GetResult of a task whose result must be VT_I4.
uint64_t TaskCount(ComPtr<ITask> task) {
    Velnor::Com::ComVariant result;
    Check(task->GetResult(result.Put()));
    if (result.Get().vt != VT_I4) throw ComException::VariantTypeError();
    return static_cast<uint64_t>(result.Get().lVal);
}

}  // namespace

uint64_t CopyThroughTask(IStream& source, IStream* destination, IUnknown* context) {
    ComPtr<ITask> copy;
    Check(source.CopyToAsync(destination, 4096, context, copy.Put()));
    Velnor::Com::ComVariant total;
    Check(copy->GetResult(total.Put()));
    if (total.Get().vt != VT_I8) throw ComException::VariantTypeError();
    return static_cast<uint64_t>(total.Get().llVal);
}

bool StreamWrapper::CanRead() {
    int32_t value = 0;
    Check(stream_->CanRead(&value));
    return value != 0;
}
bool StreamWrapper::CanSeek() {
    int32_t value = 0;
    Check(stream_->CanSeek(&value));
    return value != 0;
}
bool StreamWrapper::CanWrite() {
    int32_t value = 0;
    Check(stream_->CanWrite(&value));
    return value != 0;
}
uint64_t StreamWrapper::GetLength() {
    int64_t value = 0;
    Check(stream_->GetLength(&value));
    return static_cast<uint64_t>(value);
}
void StreamWrapper::SetLength(uint64_t length) {
    Check(stream_->SetLength(static_cast<int64_t>(length)));
}
uint64_t StreamWrapper::GetPosition() {
    int64_t value = 0;
    Check(stream_->GetPosition(&value));
    return static_cast<uint64_t>(value);
}
void StreamWrapper::SetPosition(uint64_t position) {
    Check(stream_->SetPosition(static_cast<int64_t>(position)));
}
uint64_t StreamWrapper::Seek(int64_t offset, int32_t origin) {
    int64_t position = 0;
    Check(stream_->Seek(offset, origin, &position));
    return static_cast<uint64_t>(position);
}
uint64_t StreamWrapper::Read(void* destination, uint64_t count) {
    int32_t read = 0;
    Check(stream_->Read(static_cast<uint8_t*>(destination), Count32(count), &read));
    return static_cast<uint64_t>(read);
}
uint64_t StreamWrapper::Write(const void* source, uint64_t count) {
    // One call carries at most 2^31 - 1 bytes; a larger count goes in several.
    const auto* bytes = static_cast<const uint8_t*>(source);
    uint64_t total = 0;
    while (total < count) {
        int32_t written = 0;
        Check(stream_->Write(bytes + total, Count32(count - total), &written));
        if (written <= 0) break;
        total += static_cast<uint64_t>(written);
    }
    return total;
}
int32_t StreamWrapper::ReadByte() {
    int32_t value = -1;
    Check(stream_->ReadByte(&value));
    return value;
}
bool StreamWrapper::WriteByte(uint8_t value) { return stream_->WriteByte(value) == S_OK; }

std::future<uint64_t> StreamWrapper::ReadAsync(void* destination, uint64_t count) {
    ComPtr<ITask> task;
    Check(stream_->ReadAsync(static_cast<uint8_t*>(destination), Count32(count), nullptr,
                             task.Put()));
    return std::async(std::launch::async, [task] { return TaskCount(task); });
}
std::future<uint64_t> StreamWrapper::WriteAsync(const void* source, uint64_t count) {
    ComPtr<ITask> task;
    Check(stream_->WriteAsync(static_cast<const uint8_t*>(source), Count32(count), nullptr,
                              task.Put()));
    return std::async(std::launch::async, [task] { return TaskCount(task); });
}
std::future<uint64_t> StreamWrapper::CopyToAsync(Velnor::IO::Stream& destination,
                                                 int32_t bufferSize) {
    std::promise<uint64_t> done;
    try {
        done.set_value(CopyTo(destination, bufferSize));
    } catch (...) {
        done.set_exception(std::current_exception());
    }
    return done.get_future();
}
void StreamWrapper::Flush() { Check(stream_->Flush()); }
std::future<void> StreamWrapper::FlushAsync() {
    ComPtr<ITask> task;
    Check(stream_->FlushAsync(task.Put()));
    return std::async(std::launch::async, [task] { Check(task->Wait(-1)); });
}

}  // namespace Umbrane::Interop

namespace Umbrane::Impl {

using platform::com::ComPtr;

std::future<uint64_t> HttpContentWrapper::SerializeToStreamAsync(Velnor::IO::Stream& destination) {
    auto view = std::make_shared<Velnor::IO::DelegatingStreamRef>(destination);
    ComPtr<IStream> target = NewStream(view);
    return std::async(std::launch::async, [content = content_, target] {
        ComPtr<IStream> source;
        Interop::Check(content->GetStream(source.Put()));
        if (!source) return uint64_t{0};
        return Interop::CopyThroughTask(*source, target.Get(), nullptr);
    });
}

bool HttpContentWrapper::TryComputeLength(uint64_t& length) {
    uint64_t value = 0;
    if (content_->TryComputeLength(&value) != S_OK) return false;
    length = value;
    return true;
}

std::shared_ptr<Velnor::IO::Stream> HttpContentWrapper::CreateContentReadStream() {
    ComPtr<IStream> stream;
    if (FAILED(content_->GetStream(stream.Put())) || !stream) return nullptr;
    return std::make_shared<Interop::StreamWrapper>(stream);
}

}  // namespace Umbrane::Impl
