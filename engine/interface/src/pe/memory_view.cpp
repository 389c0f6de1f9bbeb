#include "umbrane/memory_view.h"

#include "velnor/io/mapped_file.h"
#include "velnor/io/stream.h"

namespace Umbrane::detail {

MappedMemoryViewImpl::MappedMemoryViewImpl(int fd)
    : file_(fd >= 0 ? Velnor::IO::MappedFile::FromDescriptor(fd) : nullptr) {}

MappedMemoryViewImpl::MappedMemoryViewImpl(const Velnor::IO::FileStream& file)
    : MappedMemoryViewImpl(file.Descriptor()) {}

MappedMemoryViewImpl::~MappedMemoryViewImpl() = default;

const uint8_t* MappedMemoryViewImpl::GetData() const noexcept {
    return file_ ? file_->Data() : nullptr;
}

uint64_t MappedMemoryViewImpl::GetSize() const noexcept { return file_ ? file_->Size() : 0; }

bool MappedMemoryViewImpl::Truncated() const noexcept { return file_ && file_->Truncated(); }

}  // namespace Umbrane::detail
