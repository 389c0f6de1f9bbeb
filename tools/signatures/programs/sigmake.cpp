// velnor-sigmake: builds one signature database set (main file and part files) from
// plain text lists.
//
//   velnor-sigmake --set gms|gbs|pes|uas --out FOLDER [--parts N] [--version V]
//                  [--created T] [--updated T] [--page-size S] [--lzma] [--key-width K]
//                  LIST...
//
// gms, gbs and pes read hash lists, uas reads URL lists (see lists.h for the formats).
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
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
    "                      [--created T] [--updated T] [--page-size S] [--lzma]\n"
    "                      [--key-width K] LIST...\n"
    "\n"
    "Builds one signature database set (SET.cdb and its part files SET0000.cdb...) in FOLDER\n"
    "from plain text lists, one entry a line ('#' starts a comment line):\n"
    "  gms, gbs, pes:  MD5 (32 hex digits)  size in bytes or *  name\n"
    "  uas:            record type 1-7  lookup expression\n"
    "\n"
    "  --parts N       part files (default 1)\n"
    "  --version V     set version (default 1)\n"
    "  --created T, --updated T\n"
    "                  creation and update times stored in the header (default 0)\n"
    "  --page-size S   page size in bytes (default 4096)\n"
    "  --lzma          store pages LZMA-compressed\n"
    "  --key-width K   key bytes of a uas set (default 32; hash sets always 16)\n"
    "  --help          this text\n"
    "\n"
    "Exit status: 0 written; 1 an error (named on standard error).\n";

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int Run(int argc, char** argv) {
    std::string set, out;
    uint32_t parts = 1;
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
            options.creation_time = ParseNumberArgument(value(), UINT32_MAX);
        else if (arg == "--updated")
            options.update_time = ParseNumberArgument(value(), UINT32_MAX);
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

    std::vector<Record> records;
    auto add = [&](std::vector<Record> more) {
        for (Record& r : more) records.push_back(std::move(r));
    };
    if (set == "gms" || set == "gbs" || set == "pes") {
        options.type_tag = set == "gms" ? F::kTagGms : set == "gbs" ? F::kTagGbs : F::kTagPes;
        if (key_width_given && options.key_width != 16)
            throw std::runtime_error("hash sets have 16-byte keys");
        options.key_width = 16;
        for (const auto& list : lists) add(ParseHashList(ReadText(list)));
    } else if (set == "uas") {
        options.type_tag = F::kTagUas;
        if (!key_width_given) options.key_width = 32;
        for (const auto& list : lists) add(ParseUrlList(ReadText(list), options.key_width));
    } else {
        throw std::runtime_error("--set must be gms, gbs, pes or uas");
    }
    WriteDatabaseSet(out, set, records, options, parts);
    std::printf("%s: %zu records in %u parts\n", set.c_str(), records.size(), parts);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return Velnor::Signatures::RunTool("velnor-sigmake", kUsage, argc, argv, Run);
}
