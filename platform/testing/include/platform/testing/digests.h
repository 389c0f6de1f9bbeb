// Digests of test bytes, as the suite's hash lists and scan results write them.
#pragma once

#include <string>
#include <string_view>

namespace testing_support {

// The MD5 of bytes as 32 upper-case hexadecimal digits.
std::string Md5Hex(std::string_view bytes);

}  // namespace testing_support
