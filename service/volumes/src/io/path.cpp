#include "velnor/volumes/path.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "io/volume_table.h"
#include "velnor/volumes/volume.h"
#include "platform/text.h"

namespace Kestrin::IO {

namespace {

bool IsAsciiLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool IsHexDigit(char16_t c) {
    return IsDigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}
char16_t AsciiUpper(char16_t c) { return (c >= u'a' && c <= u'z') ? c - 32 : c; }

NormalizedPath Classified(std::u16string text) { return NormalizedPath(std::move(text)); }

// A native path holds no NUL; everything else about it is the file system's business.
bool IsValidNative(const std::u16string& path) {
    return Path::IsNative(path) && path.find(u'\0') == std::u16string::npos;
}

}  // namespace

// ---- classification ----

namespace Path {

bool MatchIgnoreCase(const std::u16string& text, size_t& position, size_t end,
                     std::u16string_view pattern) {
    size_t p = position;
    for (size_t i = 1; i < pattern.size() && p < end; ++i, ++p) {
        if (AsciiUpper(text[p]) != AsciiUpper(pattern[i])) return false;
    }
    position = p;
    return true;
}

bool MatchGuid(std::u16string& text, size_t& position) {
    static constexpr int kGroups[] = {8, 4, 4, 4, 12};
    size_t p = position;
    for (int g = 0; g < 5; ++g) {
        if (g > 0) {
            if (p >= text.size() || text[p] != u'-') return false;
            ++p;
        }
        if (p + kGroups[g] > text.size() || !LowerHexRun(text, p, p + kGroups[g])) return false;
        p += kGroups[g];
    }
    position = p;
    return true;
}

bool IsValidComponent(const std::u16string& path, size_t from, size_t to) {
    to = std::min(to, path.size());
    for (size_t i = from; i < to; ++i) {
        const char16_t c = path[i];
        if (c < 0x20) return false;
        switch (c) {
            case u'"':
            case u'*':
            case u'/':
            case u':':
            case u'<':
            case u'>':
            case u'?':
            case u'|':
                return false;
            default:
                break;
        }
    }
    return true;
}

bool ToBackslashes(std::u16string& path) {
    bool changed = false;
    for (char16_t& c : path) {
        if (c == u'/') {
            c = u'\\';
            changed = true;
        }
    }
    return changed;
}

bool LowerHexRun(std::u16string& text, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
        if (i >= text.size() || !IsHexDigit(text[i])) return false;
        if (text[i] >= u'A' && text[i] <= u'F') text[i] += 32;
    }
    return true;
}

bool SkipDigits(const std::u16string& text, size_t& position) {
    size_t p = position;
    while (p < text.size() && IsDigit(text[p])) ++p;
    if (p == position) return false;
    position = p;
    return true;
}

void OverwritePrefix(std::u16string& text, std::u16string_view with) {
    std::copy_n(with.begin(), std::min(text.size(), with.size()), text.begin());
}

bool Classify(std::u16string& path, PathKind& kind) {
    kind = PathKind::None;
    if (IsValidNative(path)) {
        kind = PathKind::Native;
        return true;
    }
    if (path.size() < 3) return false;
    ToBackslashes(path);
    const size_t end = path.size();

    if (path[0] != u'\\') {
        if (!IsAsciiLetter(path[0]) || path[1] != u':' || path[2] != u'\\') return false;
        path[0] = AsciiUpper(path[0]);
        if (!IsValidComponent(path, 2, end)) return false;
        kind = PathKind::Drive;
        return true;
    }

    if (end >= 4 && path[1] == u'\\' && path[2] == u'?' && path[3] == u'\\') {
        size_t position = 1;
        if (MatchIgnoreCase(path, position, end, PathPrefix::kVolume)) {
            OverwritePrefix(path, PathPrefix::kVolume);
            position = PathPrefix::kVolume.size();
            if (!MatchGuid(path, position)) return false;
            if (position + 1 >= end || path[position] != u'}' || path[position + 1] != u'\\') {
                return false;
            }
            if (!IsValidComponent(path, position, end)) return false;
            kind = PathKind::VolumeGuid;
            return true;
        }
        if (end < 7 || !IsAsciiLetter(path[4]) || path[5] != u':' || path[6] != u'\\') {
            return false;
        }
        path[4] = AsciiUpper(path[4]);
        if (!IsValidComponent(path, 6, end)) return false;
        kind = PathKind::LongDrive;
        return true;
    }

    size_t position = 1;
    if (!MatchIgnoreCase(path, position, end, PathPrefix::kDevice)) return false;
    if (position != PathPrefix::kDevice.size() || position >= end) return false;
    if (!SkipDigits(path, position)) return false;
    if (position >= end || path[position] != u'\\') return false;
    OverwritePrefix(path, PathPrefix::kDevice);
    if (!IsValidComponent(path, position, end)) return false;
    kind = PathKind::Device;
    return true;
}

size_t RootLength(const NormalizedPath& p) {
    size_t length = 0;
    switch (p.kind) {
        case PathKind::Device: {
            size_t position = PathPrefix::kDevice.size();
            if (!SkipDigits(p.path, position)) return 0;
            length = position + 1;
            break;
        }
        case PathKind::Drive:
            length = 3;
            break;
        case PathKind::LongDrive:
            length = 7;
            break;
        case PathKind::VolumeGuid:
            length = PathPrefix::kVolumeRootLength;
            break;
        case PathKind::Native:
            length = 1;
            break;
        case PathKind::None:
            return 0;
    }
    return std::min(length, p.path.size());
}

bool SplitRoot(const NormalizedPath& path, std::u16string& root, std::u16string& rest) {
    const size_t length = RootLength(path);
    if (length == 0) return false;
    root = path.path.substr(0, length);
    rest = path.path.substr(length);
    return true;
}

// ---- conversions ----

NormalizedPath DosToDevicePath(const NormalizedPath& path) {
    size_t skip;
    if (path.kind == PathKind::Drive) {
        skip = 0;
    } else if (path.kind == PathKind::LongDrive) {
        skip = PathPrefix::kLong.size();
    } else {
        return {};
    }
    std::u16string target;
    if (!Volume::QueryDosDevice(path.path.substr(skip, 2), target)) return {};
    return Classified(target + path.path.substr(skip + 2));
}

NormalizedPath DeviceToDosPath(const NormalizedPath& path) {
    // Drive letters would be tried here in order; this system has none, so the device form
    // never has a drive-letter spelling (DeviceToNativePath serves it instead).
    return {};
}

NormalizedPath DeviceToVolumeGuidPath(const NormalizedPath& path) {
    if (path.kind != PathKind::Device) return {};
    for (VolumeEnumerator volumes(false); volumes.Current(); volumes.MoveNext()) {
        const VolumeInfo& volume = *volumes.Current();
        // A volume whose query failed has no device path and cannot match.
        if (volume.devicePath.empty()) continue;
        const std::u16string prefix = volume.devicePath + u'\\';
        if (path.path.compare(0, prefix.size(), prefix) == 0) {
            return Classified(volume.name + path.path.substr(prefix.size()));
        }
    }
    return {};
}

NormalizedPath DosToVolumeGuidPath(const NormalizedPath& path) {
    NormalizedPath device = DosToDevicePath(path);
    if (device.kind != PathKind::Device) return {};
    return DeviceToVolumeGuidPath(device);
}

NormalizedPath VolumeGuidToDevicePath(const NormalizedPath& path) {
    if (path.path.size() < 48) throw std::out_of_range("Volume path is too short.");
    std::u16string target;
    if (!Volume::QueryDosDevice(path.path.substr(4, 44), target)) return {};
    return Classified(target + path.path.substr(48));
}

NormalizedPath VolumeGuidToDosPath(const NormalizedPath& path) {
    NormalizedPath device = VolumeGuidToDevicePath(path);
    if (device.kind != PathKind::Device) return {};
    return DeviceToDosPath(device);
}

NormalizedPath NativeToDevicePath(const NormalizedPath& path) {
    if (path.kind != PathKind::Native) return {};
    const std::string native = platform::ToUtf8(path.path);
    detail::MountTable table;
    if (!detail::LoadMountTable(*Velnor::Volumes::CurrentVolumeSource(), table)) return {};
    const platform::MountEntry* mount = detail::MountOf(table, native);
    if (!mount) return {};
    const std::string inside = detail::InsideFileSystem(*mount, native);
    std::u16string text = detail::DevicePathOf(mount->device) + platform::FromUtf8(inside);
    // Between names the device form uses "\"; the root's own "\" comes from inside's "/".
    std::replace(text.begin() + PathPrefix::kDevice.size(), text.end(), u'/', u'\\');
    return Classified(std::move(text));
}

NormalizedPath DeviceToNativePath(const NormalizedPath& path) {
    if (path.kind != PathKind::Device) return {};
    size_t position = PathPrefix::kDevice.size();
    if (!SkipDigits(path.path, position)) return {};
    uint64_t device = 0;
    for (size_t i = PathPrefix::kDevice.size(); i < position; ++i) {
        if (device > (UINT64_MAX - 9) / 10) return {};
        device = device * 10 + (path.path[i] - u'0');
    }
    std::u16string rest = path.path.substr(position);
    std::replace(rest.begin(), rest.end(), u'\\', u'/');
    detail::MountTable table;
    if (!detail::LoadMountTable(*Velnor::Volumes::CurrentVolumeSource(), table)) return {};
    std::string native;
    if (!detail::NativeOf(table, device, platform::ToUtf8(rest), native)) return {};
    return Classified(platform::FromUtf8(native));
}

// ---- text helpers ----

std::u16string Combine(std::u16string_view folder, std::u16string_view name) {
    const char16_t separator = IsNative(folder) ? u'/' : u'\\';
    std::u16string result(folder);
    if (result.empty() || result.back() != separator) result += separator;
    result += name;
    return result;
}

std::u16string GetExtension(std::u16string_view path) {
    if (path.empty()) return {};
    const char16_t separator = IsNative(path) ? u'/' : u'\\';
    const size_t dot = path.rfind(u'.');
    const size_t slash = path.rfind(separator);
    if (dot == std::u16string_view::npos) return {};
    if (slash != std::u16string_view::npos && dot < slash) return {};
    return std::u16string(path.substr(dot));
}

std::u16string GetFileName(std::u16string_view path) {
    const char16_t separator = IsNative(path) ? u'/' : u'\\';
    const size_t slash = path.rfind(separator);
    if (slash == std::u16string_view::npos) return std::u16string(path);
    return std::u16string(path.substr(slash + 1));
}

std::u16string GetDirectoryName(std::u16string_view path) {
    if (IsNative(path)) {
        const size_t slash = path.rfind(u'/');
        if (slash == 0) return path.size() > 1 ? u"/" : u"";
        return std::u16string(path.substr(0, slash));
    }
    const size_t slash = path.find_last_of(u"\\/");
    if (slash == std::u16string_view::npos) return {};
    return std::u16string(path.substr(0, slash));
}

}  // namespace Path

// ---- NormalizedPath ----

NormalizedPath::NormalizedPath(std::u16string text) : path(std::move(text)) {
    Path::Classify(path, kind);
}

NormalizedPath NormalizedPath::ToDevicePath() const {
    switch (kind) {
        case PathKind::Device:
            return *this;
        case PathKind::Drive:
        case PathKind::LongDrive:
            return Path::DosToDevicePath(*this);
        case PathKind::VolumeGuid:
            return Path::VolumeGuidToDevicePath(*this);
        case PathKind::Native:
            return Path::NativeToDevicePath(*this);
        case PathKind::None:
            break;
    }
    return {};
}

NormalizedPath NormalizedPath::ToDosPath() const {
    switch (kind) {
        case PathKind::Device:
            return Path::DeviceToDosPath(*this);
        case PathKind::Drive:
            return *this;
        case PathKind::LongDrive:
            return Classified(path.substr(PathPrefix::kLong.size()));
        case PathKind::VolumeGuid:
            return Path::VolumeGuidToDosPath(*this);
        case PathKind::Native:
        case PathKind::None:
            break;
    }
    return {};
}

NormalizedPath NormalizedPath::ToVolumeGuidPath() const {
    switch (kind) {
        case PathKind::Device:
            return Path::DeviceToVolumeGuidPath(*this);
        case PathKind::Drive:
        case PathKind::LongDrive:
            return Path::DosToVolumeGuidPath(*this);
        case PathKind::VolumeGuid:
            return *this;
        case PathKind::Native:
            return Path::DeviceToVolumeGuidPath(Path::NativeToDevicePath(*this));
        case PathKind::None:
            break;
    }
    return {};
}

NormalizedPath NormalizedPath::ToNativePath() const {
    switch (kind) {
        case PathKind::Native:
            return *this;
        case PathKind::Device:
            return Path::DeviceToNativePath(*this);
        case PathKind::VolumeGuid:
            return Path::DeviceToNativePath(Path::VolumeGuidToDevicePath(*this));
        default:
            return {};
    }
}

std::u16string NormalizedPath::GetRoot() const { return path.substr(0, Path::RootLength(*this)); }

}  // namespace Kestrin::IO

namespace Velnor::IO::Path {

std::u16string GetFileName(std::u16string_view path) {
    const size_t separator = path.find_last_of(u"/\\:");
    if (separator == std::u16string_view::npos) return std::u16string(path);
    return std::u16string(path.substr(separator + 1));
}

std::u16string GetModulePath() {
    Dl_info info{};
    link_map* module = nullptr;
    if (::dladdr1(reinterpret_cast<void*>(&GetModulePath), &info, reinterpret_cast<void**>(&module),
                  RTLD_DL_LINKMAP) == 0 ||
        module == nullptr) {
        throw std::runtime_error("GetModuleHandle returned 0");
    }
    // The program itself has no name in the link map; the kernel knows its path.
    const char* name = module->l_name[0] != '\0' ? module->l_name : "/proc/self/exe";
    char resolved[PATH_MAX];
    if (::realpath(name, resolved) == nullptr) return {};
    return platform::FromUtf8(resolved);
}

}  // namespace Velnor::IO::Path
