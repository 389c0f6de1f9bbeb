// The 32-byte text key of the tables keyed by text (file paths on file systems without
// stable inodes, MD5 texts, domain names): 16 zero bytes, then the MD5 digest of the
// text's UTF-8 bytes, made by the engine's hash object from the engine library the caller
// lends. A case-insensitive key upper-cases the text first with the system default
// locale's linguistic mapping.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "velnor/engine/engine_library.h"

namespace Velnor::VerdictFiles {

using TextKey = std::array<uint8_t, 32>;

// The key of text; nothing for an empty text or when the engine's hash object is not
// available (no key is ever made up). Any thread.
std::optional<TextKey> HashCaseFoldedPath(Velnor::Engine::EngineLibrary& engine,
                                          std::u16string_view text, bool foldCase = true);
// The case-insensitive key of a text of 8-bit code units, each a char widened to one UTF-16
// code unit (as host names are handed to the engine): the same key as HashCaseFoldedPath
// of the widened text, made without widening it where the text is plain ASCII. Any thread.
std::optional<TextKey> HashCaseFoldedBytes(Velnor::Engine::EngineLibrary& engine,
                                           std::string_view text);
// The same over bytes that are already UTF-8 (native path text), never case-folded.
std::optional<TextKey> HashUtf8Text(Velnor::Engine::EngineLibrary& engine, std::string_view utf8);

}  // namespace Velnor::VerdictFiles
