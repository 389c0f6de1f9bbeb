// velnor-sigmake: builds one signature database set (main file and part files) from
// plain text lists.
//
//   velnor-sigmake --set gms|gbs|pes|uas --out FOLDER [--parts N] [--version V]
//                  [--created T|now] [--updated T|now] [--page-size S] [--lzma]
//                  [--key-width K] LIST...
//
// gms, gbs and pes read hash lists, uas reads URL lists (see lists.h for the formats).
// Without --parts a set gets one part per half million records, rounded up to a power of
// two. The lists are read a line at a time and each part is built on its own, so a set of
// any size takes the memory of one part.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "umbrane/data/format.h"
#include "velnor/signatures/database_writer.h"
#include "velnor/signatures/lists.h"
#include "velnor/signatures/tool_main.h"

namespace {

namespace F = Umbrane::Data::Format;
using namespace Velnor::Signatures;

constexpr char kUsage[] =
    "Usage: velnor-sigmake --set gms|gbs|pes|uas --out FOLDER [--parts N] [--version V]\n"
    "                      [--created T|now] [--updated T|now] [--page-size S] [--lzma]\n"
    "                      [--key-width K] LIST...\n"
    "\n"
    "Builds one signature database set (SET.cdb and its part files SET0000.cdb...) in FOLDER\n"
    "from plain text lists, one entry a line ('#' starts a comment line):\n"
    "  gms, gbs, pes:  MD5 (32 hex digits)  size in bytes or *  name\n"
    "  uas:            record type 1-7  lookup expression\n"
    "\n"
    "  --parts N       part files (default: one per 500,000 records, rounded up to a power\n"
    "                  of two, at most 256)\n"
    "  --version V     set version (default 1)\n"
    "  --created T, --updated T\n"
    "                  creation and update times stored in the header, in seconds since\n"
    "                  1970 (default 0: none); now: SOURCE_DATE_EPOCH when it is set (a\n"
    "                  reproducible build), else the present time\n"
    "  --page-size S   page size in bytes (default 4096)\n"
    "  --lzma          store pages LZMA-compressed\n"
    "  --key-width K   key bytes of a uas set (default 32; hash sets always 16)\n"
    "  --help          this text\n"
    "\n"
    "Exit status: 0 written; 1 an error (named on standard error).\n";

// A time of the header: seconds since 1970, or "now". A build that is to give the same
// bytes each time names its time in SOURCE_DATE_EPOCH, and "now" is then that time.
uint32_t ParseTimeArgument(const char* text) {
    if (std::string_view(text) != "now") return ParseNumberArgument(text, UINT32_MAX);
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch && *epoch)
        return ParseNumberArgument(epoch, UINT32_MAX);
    const std::time_t now = std::time(nullptr);
    if (now <= 0 || static_cast<uint64_t>(now) > UINT32_MAX)
        throw std::runtime_error("the present time does not fit the header");
    return static_cast<uint32_t>(now);
}

int Run(int argc, char** argv) {
    std::string set, out;
    std::optional<uint32_t> parts;
    DatabaseOptions options;
    bool key_width_given = false;
    std::vector<std::string> lists;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--set")
            set = value();
        else if (arg == "--out")
            out = value();
        else if (arg == "--parts")
            parts = ParseNumberArgument(value(), 9999);
        else if (arg == "--version")
            options.version = ParseNumberArgument(value(), UINT32_MAX);
        else if (arg == "--created")
            options.creation_time = ParseTimeArgument(value());
        else if (arg == "--updated")
            options.update_time = ParseTimeArgument(value());
        else if (arg == "--page-size")
            options.page_size = static_cast<uint16_t>(ParseNumberArgument(value(), 0xFFFF));
        else if (arg == "--lzma")
            options.method = PageMethod::kLzma;
        else if (arg == "--key-width") {
            options.key_width = static_cast<uint16_t>(ParseNumberArgument(value(), 32));
            key_width_given = true;
        } else if (arg.starts_with("--"))
            throw std::runtime_error("unknown option " + arg);
        else
            lists.push_back(arg);
    }
    if (out.empty()) throw std::runtime_error("--out is required");

    std::function<void(const std::string&, const RecordSink&)> read;
    if (set == "gms" || set == "gbs" || set == "pes") {
        options.type_tag = set == "gms" ? F::kTagGms : set == "gbs" ? F::kTagGbs : F::kTagPes;
        if (key_width_given && options.key_width != 16)
            throw std::runtime_error("hash sets have 16-byte keys");
        options.key_width = 16;
        read = [](const std::string& list, const RecordSink& sink) { ReadHashListFile(list, sink); };
    } else if (set == "uas") {
        options.type_tag = F::kTagUas;
        if (!key_width_given) options.key_width = 32;
        const uint16_t width = options.key_width;
        read = [width](const std::string& list, const RecordSink& sink) {
            ReadUrlListFile(list, width, sink);
        };
    } else {
        throw std::runtime_error("--set must be gms, gbs, pes or uas");
    }
    if (!parts) {
        uint64_t entries = 0;
        for (const auto& list : lists) entries += CountListEntries(list);
        parts = DefaultPartCount(entries);
    }
    DatabaseSetWriter writer(out, set, options, *parts);
    for (const auto& list : lists) read(list, [&](const Record& r) { writer.Add(r); });
    writer.Finish();
    std::printf("%s: %llu records in %u parts\n", set.c_str(),
                static_cast<unsigned long long>(writer.Count()), *parts);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return Velnor::Signatures::RunTool("velnor-sigmake", kUsage, argc, argv, Run);
}
