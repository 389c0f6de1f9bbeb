// The ground of the verdict caches' tests over the real engine library (engine_, lent to the
// caches): a cache folder of the test's own, a clock the test moves, and the keys the
// engine makes of a text.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/testing/temp_folder.h"
#include "platform/text.h"
#include "velnor/engine/engine_library.h"

namespace Velnor::VerdictFiles::fixture {

constexpr int64_t kOneDayAfter1970 = 116444736000000000 + 864000000000;
inline const std::string kStamp = "80aefeff";  // -86400

// The key of a text by the system's md5sum: 16 zero bytes, then MD5 of the upper-cased text.
inline std::string KeyHex(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string sum = testing_support::RunCommand("printf '%s' '" + text + "' | md5sum");
    return std::string(32, '0') + sum.substr(0, 32);
}

class CacheFolderTest : public ::testing::Test {
  protected:
    std::u16string Folder() const { return platform::FromUtf8(dir_.Join("Cache")); }
    std::string FileOf(const char* guid) const { return dir_.Join("Cache/") + guid + ".vxc"; }

    Velnor::Engine::EngineLibrary engine_{UMBRANE_LIBRARY_PATH};
    testing_support::TempFolder dir_;
    int64_t now_ = kOneDayAfter1970;
    std::function<int64_t()> clock_ = [this] { return now_; };
};

}  // namespace Velnor::VerdictFiles::fixture
