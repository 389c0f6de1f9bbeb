#include "data/database_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "detail/file_io.h"

namespace Umbrane::Data::detail {

platform::UniqueFd DatabaseFile::OpenPath(const std::string& path) {
    return platform::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

bool DatabaseFile::Attach(platform::UniqueFd fd) {
    struct stat st {};
    if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    fd_ = std::move(fd);
    size_ = static_cast<uint64_t>(st.st_size);
    return true;
}

bool DatabaseFile::Read(uint64_t offset, size_t count, uint8_t* dest) const {
    if (!Contains(offset, count)) return false;
    return Umbrane::detail::ReadFully(fd_.Get(), offset, dest, count);
}

}  // namespace Umbrane::Data::detail
