#include "velnor/signatures/tool_main.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace Velnor::Signatures {

uint32_t ParseNumberArgument(const char* text, uint64_t max) {
    uint64_t v = 0;
    const char* end = text + std::strlen(text);
    auto r = std::from_chars(text, end, v);
    if (r.ec != std::errc() || r.ptr != end || v > max || v > UINT32_MAX)
        throw std::runtime_error(std::string("not a valid number: ") + text);
    return static_cast<uint32_t>(v);
}

int RunTool(const char* name, const char* usage, int argc, char** argv,
            int (*run)(int, char**)) {
    if (argc < 2) {
        std::fputs(usage, stderr);
        return 1;
    }
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fputs(usage, stdout);
        return 0;
    }
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n(%s --help shows the usage)\n", name, e.what(), name);
        return 1;
    }
}

}  // namespace Velnor::Signatures
