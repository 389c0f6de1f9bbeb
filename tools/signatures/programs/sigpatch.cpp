// velnor-sigpatch: makes a database patch (patch.manifest and .diff files) that turns the
// database files of one folder into those of another.
//
//   velnor-sigpatch --from FOLDER --to FOLDER --out PATCH_FOLDER
//                   --from-version N --to-version M
#include <cstdio>
#include <stdexcept>
#include <string>

#include "velnor/signatures/patch_maker.h"
#include "velnor/signatures/tool_main.h"

namespace {

constexpr char kUsage[] =
    "Usage: velnor-sigpatch --from FOLDER --to FOLDER --out PATCH_FOLDER\n"
    "                       --from-version N --to-version M\n"
    "\n"
    "Makes a database patch: writes patch.manifest and one .diff file per changed database\n"
    "file into PATCH_FOLDER, turning the set in --from (version N) into the set in --to\n"
    "(version M).\n"
    "\n"
    "Exit status: 0 written; 1 an error (named on standard error).\n";

int Run(int argc, char** argv) {
    std::string from, to, out;
    uint32_t from_version = 0, to_version = 0;
    bool have_from_version = false, have_to_version = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
        const char* value = argv[++i];
        if (arg == "--from")
            from = value;
        else if (arg == "--to")
            to = value;
        else if (arg == "--out")
            out = value;
        else if (arg == "--from-version")
            from_version = Velnor::Signatures::ParseNumberArgument(value, UINT32_MAX),
            have_from_version = true;
        else if (arg == "--to-version")
            to_version = Velnor::Signatures::ParseNumberArgument(value, UINT32_MAX),
            have_to_version = true;
        else
            throw std::runtime_error("unknown option " + arg);
    }
    if (from.empty() || to.empty() || out.empty() || !have_from_version || !have_to_version)
        throw std::runtime_error(
            "--from, --to, --out, --from-version and --to-version are required");
    size_t count = Velnor::Signatures::MakePatch(from, to, out, from_version, to_version);
    std::printf("patch %u -> %u: %zu files\n", from_version, to_version, count);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return Velnor::Signatures::RunTool("velnor-sigpatch", kUsage, argc, argv, Run);
}
