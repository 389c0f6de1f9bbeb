// Path forms of the service and the conversions between them.
//
// One file can reach the service under several spellings: the device form that names a
// file system by number ("\Device\HarddiskVolume<N>\..."), the volume-GUID form that names
// it independently of where it is mounted ("\\?\Volume{guid}\..."), the drive-letter forms
// of Windows peers ("C:\...", "\\?\C:\...") and, here, the native absolute POSIX path.
// Classification recognises a form and canonicalises it in place; NormalizedPath keeps a
// path with its form; the conversions go through the volume table (velnor/volumes/volume.h).
//
// Native paths ("/" first) are never rewritten by the Windows rules: "\", "?", ":" are
// ordinary name characters there. On this system:
//   - \Device\HarddiskVolume<N> is the mounted file system whose st_dev is N;
//   - \\?\Volume{g}\ is the file system whose UUID is g;
//   - drive letters do not exist, so the drive forms never resolve.
// In the device and volume-GUID forms the part after the root uses "\" between names; a
// native name that itself holds "\" therefore does not come back unchanged from them.
//
// The text helpers (Combine, GetExtension, GetFileName, GetDirectoryName) are pure; on a
// native path ("/" first) they use "/" as the only separator, on anything else the Windows
// text rules.
//
// Threading: everything here is safe from any thread; the conversions read the volume
// table afresh on every call and keep nothing. Failures: nothing throws for malformed
// input (unrecognised input gives PathKind::None and an empty text), except where noted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Kestrin::IO {

enum class PathKind : int32_t {
    None = 0,
    Device = 1,      // \Device\HarddiskVolume<digits>\rest
    Drive = 2,       // C:\rest (upper-case letter)
    LongDrive = 3,   // \\?\C:\rest
    VolumeGuid = 4,  // \\?\Volume{<lower-case 8-4-4-4-12 GUID>}\rest
    Native = 5,      // /rest (absolute POSIX path, no NUL)
};

namespace PathPrefix {
inline constexpr std::u16string_view kLong = u"\\\\?\\";                     // 4
inline constexpr std::u16string_view kDevice = u"\\Device\\HarddiskVolume";  // 22
inline constexpr std::u16string_view kVolume = u"\\\\?\\Volume{";            // 11
inline constexpr std::u16string_view kVolumeSuffix = u"}\\";                 // 2
inline constexpr size_t kVolumeRootLength = 49;  // kVolume + 36-character GUID + suffix
}  // namespace PathPrefix

// A path with its recognised form. When kind is not None, path has that form's canonical
// shape. Value type.
struct NormalizedPath {
    PathKind kind = PathKind::None;
    std::u16string path;

    NormalizedPath() = default;
    // Copies the text and classifies the copy.
    explicit NormalizedPath(std::u16string text);

    // The same file in the given form; kind None and an empty text when it cannot be
    // resolved. ToDosPath of a long-drive path strips "\\?\"; the drive forms never resolve
    // to or from the other forms here.
    NormalizedPath ToDevicePath() const;
    NormalizedPath ToDosPath() const;
    NormalizedPath ToVolumeGuidPath() const;
    // The native path of the same file (device and volume-GUID forms through the volume's
    // mount points); native paths are copied.
    NormalizedPath ToNativePath() const;
    // The root of the path (see Path::SplitRoot); empty for None.
    std::u16string GetRoot() const;
};

namespace Path {

// Recognises and canonicalises path in place; true and the kind, or false and None. A
// Windows-form text that is not recognised may still have had its "/" turned into "\".
bool Classify(std::u16string& path, PathKind& kind);

// Step helpers of the classification.
// Compares pattern[1..] with text[position..end) ignoring ASCII case; a text that ends
// first counts as matching. On success position moves past the compared characters.
bool MatchIgnoreCase(const std::u16string& text, size_t& position, size_t end,
                     std::u16string_view pattern);
// 8-4-4-4-12 hexadecimal digits from position, lower-cased in place; position moves past.
bool MatchGuid(std::u16string& text, size_t& position);
// True when [from, to) holds no control character, '"', '*', '/', ':', '<', '>', '?', '|'.
bool IsValidComponent(const std::u16string& path, size_t from, size_t to);
// Turns every "/" into "\"; true when anything changed.
bool ToBackslashes(std::u16string& path);
// Lower-cases the hexadecimal digits in [from, to); false at the first other character.
bool LowerHexRun(std::u16string& text, size_t from, size_t to);
// Steps over one or more decimal digits; false (position unchanged) when there is none.
bool SkipDigits(const std::u16string& text, size_t& position);
// Overwrites the first characters of text with those of with (as many as both have).
void OverwritePrefix(std::u16string& text, std::u16string_view with);

// Root length of a classified path (cut to its length); 0 for None or a device text
// without digits.
size_t RootLength(const NormalizedPath& path);
// root = the first RootLength characters, rest = what follows; false (outputs untouched)
// when the root would be empty.
bool SplitRoot(const NormalizedPath& path, std::u16string& root, std::u16string& rest);

// The conversions of one form into another; each expects its input form and gives None
// with an empty text otherwise or when the volume cannot be found.
NormalizedPath DosToDevicePath(const NormalizedPath& path);
NormalizedPath DeviceToDosPath(const NormalizedPath& path);
NormalizedPath DeviceToVolumeGuidPath(const NormalizedPath& path);
NormalizedPath DosToVolumeGuidPath(const NormalizedPath& path);
// Throws std::out_of_range for a text shorter than 48 characters.
NormalizedPath VolumeGuidToDevicePath(const NormalizedPath& path);
NormalizedPath VolumeGuidToDosPath(const NormalizedPath& path);
NormalizedPath NativeToDevicePath(const NormalizedPath& path);
NormalizedPath DeviceToNativePath(const NormalizedPath& path);

// True for a native path: "/" first.
inline bool IsNative(std::u16string_view path) { return !path.empty() && path[0] == u'/'; }

// folder, one separator unless folder already ends in one, then name. Windows rules: "\"
// ("C:\dir/" still gets one; an empty folder gives "\name"). Native folder: "/".
std::u16string Combine(std::u16string_view folder, std::u16string_view name);
// From the last "." after the last separator to the end, "." included; else empty.
std::u16string GetExtension(std::u16string_view path);
// After the last separator ("\" only in Windows form); the whole text when there is none.
std::u16string GetFileName(std::u16string_view path);
// Before the last separator ("\" or "/" in Windows form); empty when there is none. A
// native path whose only separator is the leading one gives "/".
std::u16string GetDirectoryName(std::u16string_view path);

}  // namespace Path
}  // namespace Kestrin::IO

// Two path operations of the engine's path family that only the service uses.
namespace Velnor::IO::Path {

// The part after the last "/", "\" or ":"; the whole text when there is none.
std::u16string GetFileName(std::u16string_view path);

// The full native path of the module (executable or shared library) holding this code;
// empty when it cannot be found. Throws std::runtime_error when the module cannot be
// identified at all.
std::u16string GetModulePath();

}  // namespace Velnor::IO::Path
