// Path texts of the engine (wide strings), in two forms:
//   - native paths: POSIX paths, "/" the only separator ("\" and ":" are ordinary file-name
//     characters). Everything that reaches the file system is in this form.
//   - Windows-form texts: a path that starts with a drive ("C:"), or with "\" (UNC, "\\?\"
//     and "\Device\" forms). They keep the Windows rules ("\" and "/" both separate, runs of
//     separators collapse, roots of drives and shares) as pure text functions, so texts
//     from Windows peers and stored records are understood; they never touch the disk.
// A function chooses the rules by the form of its (first) argument. Results are new
// strings with trailing NULs removed; inputs are never changed. Pure; safe from any thread;
// nothing here raises except LastIndexOf's argument errors, noted where they can reach.
#pragma once

#include <string>
#include <string_view>

namespace Velnor::IO::Path {

// True for Windows-form texts (drive letter and ":" at the start, or a leading "\").
bool IsWindowsForm(std::u16string_view path);

// Native: runs of "/" become one. Windows form: every run of "\" or "/" becomes one "\",
// except that a leading run of two or more becomes exactly two.
std::u16string Normalize(std::u16string_view path);

// Length of the root part. Native: 1 for an absolute path, else 0. Windows form: "C:\" 3,
// "C:" 2, "\x" 1, "\\server\share" up to the separator after the share, "\\?\C:\" 7,
// "\\?\UNC\server\share" up to the separator after the share.
size_t GetRootLength(std::u16string_view path);

// The path up to (not including) its last separator after the root, or the root itself
// when no separator follows it; empty when there is no directory part ("/a" gives "/",
// "C:\dir\file" gives "C:\dir", "C:\" and bare names give "").
std::u16string GetDirectoryName(std::u16string_view path);

// The last name without its last "." and what follows. Separators: "/" (native), or "/",
// "\" and ":" (Windows form). A path that ends in a separator has no name; for a
// Windows-form text this throws std::invalid_argument "count argument is out of range",
// as the engine always did; a native one gives "".
std::u16string GetFileNameWithoutExtension(std::u16string_view path);

// From the last "." to the end, "." included, when that "." lies after the last separator
// ("/" native, "\" only in Windows form); else empty.
std::u16string GetExtension(std::u16string_view path);

// first, a separator unless first already ends in one ("/" native; "\" in Windows form,
// where a trailing "/" does not count), then second, normalised. An empty part gives the
// other unchanged. A rooted second part is appended like any other.
std::u16string Combine(std::u16string_view first, std::u16string_view second);

// The two texts joined with nothing between them.
std::u16string Concat(std::u16string_view first, std::u16string_view second);

}  // namespace Velnor::IO::Path
