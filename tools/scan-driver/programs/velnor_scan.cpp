// velnor-scan: scans files and folders with the engine library and prints one line per
// file: path, level, threat name and MD5, separated by tabs ("-" for none).
//
//   velnor-scan [--db FOLDER] [--library PATH] [--flags N] [--threads N|all] PATH...
//
// Without --db it scans with the installed signature set: the service's own (the one
// updates replace) when the user may read it, else the bundled set beside the program.
// Levels: 0 not scanned (missing, unreadable, failed, or no regular file: a FIFO, a device
// or a socket named on the command line, which is never read), 1 clean, 2 infected, 3
// suspicious, 4 trusted. Flags (default 7):
// 1 known-threat rules, 2 suspicious-file heuristics, 4 archives. A file not wholly scanned
// (an archive whose members were not all scanned: a bound reached, a member refused, an
// archive that could not be opened or extracted; a program whose section table names more
// than is looked up) is named on standard error with the reason, and so is a file or
// folder that could not be read or scanned. The exit status is 0 when everything was
// scanned and nothing detected, 1 when something was detected, 2 on an error (a path
// missing, or one that could not be read or scanned, and nothing detected), 3 when nothing
// was detected but a file was not wholly scanned.
//
// Files named on the command line are spread over the threads, and so are the files of a
// folder walk. Archive members are extracted in memory: a scan writes no file.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "velnor/scan_driver/engine_client.h"

namespace {

using Velnor::ScanDriver::EngineClient;
using Velnor::ScanDriver::Verdict;

constexpr char kUsage[] =
    "Usage: velnor-scan [--db FOLDER] [--library PATH] [--flags N] [--threads N|all] PATH...\n";

constexpr char kHelp[] =
    "\n"
    "Scans files and folders (recursively) with the engine library on a signature set.\n"
    "\n"
    "  --db FOLDER       the signature set (gms, gbs, pes and optionally uas .cdb files);\n"
    "                    without it, the service's own set, which updates replace, when\n"
    "                    this user may read it (root):\n"
    "                      %s\n"
    "                    else the set installed with the program:\n"
    "                      %s\n"
    "  --library PATH    the engine library (default: libumbrane.so beside this program)\n"
    "  --flags N         what to look for, a sum of: 1 known-threat rules, 2 suspicious-file\n"
    "                    heuristics, 4 archive members (default 7: all)\n"
    "  --threads N|all   scanning threads (default 1; all: one per processor)\n"
    "  --help            this text\n"
    "\n"
    "Output: one line per file, columns separated by tabs (\"-\" for none):\n"
    "  PATH   LEVEL   THREAT-NAME   MD5\n"
    "LEVEL is 0 not scanned (missing, unreadable, failed, or not a regular file), 1 clean,\n"
    "2 infected (a signature or known-threat rule matched; THREAT-NAME names it), 3\n"
    "suspicious (a heuristic matched), 4 trusted (listed as known good). An archive's\n"
    "members follow its line, indented two spaces per level and named by their path inside\n"
    "it. A file not wholly scanned (an archive whose members were not all scanned, a program\n"
    "whose section table names more than is looked up) is named on standard error with the\n"
    "reason, and so is a path that does not exist or could not be read (one whose open the\n"
    "suite's on-access protection refused, as it refuses a file it detected, is named so),\n"
    "and a FIFO, device or socket named as a path, which is never read (its line shows level\n"
    "0); a summary line ends the run there, counting those as not scanned. A folder's FIFOs,\n"
    "devices, sockets and symbolic links are passed by.\n"
    "\n"
    "Exit status:\n"
    "  0  everything was scanned and nothing detected\n"
    "  1  something was infected or suspicious\n"
    "  2  an error: bad arguments, no engine or signature set, a path that does not exist,\n"
    "     or a file or folder that could not be read or scanned (also when the other files\n"
    "     were scanned), and nothing detected\n"
    "  3  nothing detected, but a file could not be wholly scanned\n";

unsigned long ParseNumber(const std::string& text, unsigned long max) {
    size_t used = 0;
    unsigned long value = 0;
    try {
        value = std::stoul(text, &used, 0);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || text.empty() || text[0] == '-' || value > max)
        throw std::invalid_argument("not a number in range: " + text);
    return value;
}

const char* OrDash(const std::string& text) { return text.empty() ? "-" : text.c_str(); }

// Says on standard error why a path has no verdict: it is no regular file, its open was
// refused although the user may read it (the suite's real-time protection refuses the opens
// of a file it detects, to root as to anyone: a refusal, named as one), the user may not read
// it, or its scan failed (it changed while it was read, a read error).
void SayUnscanned(const Verdict& v) {
    const std::string& path = v.path;
    if (!v.reason.empty()) {
        std::fprintf(stderr, "velnor-scan: %s: not scanned: %s\n", path.c_str(), v.reason.c_str());
    } else if (v.openError == EPERM) {
        std::fprintf(stderr,
                     "velnor-scan: %s: refused by on-access protection (it refuses the opens of a file it "
                     "detected; the protection service's log names the threat)\n",
                     path.c_str());
    } else if (::access(path.c_str(), R_OK) != 0 && errno != ENOENT) {
        std::fprintf(stderr, "velnor-scan: %s: cannot be read: %s\n", path.c_str(),
                     std::strerror(errno));
    } else {
        std::fprintf(stderr, "velnor-scan: %s: could not be scanned\n", path.c_str());
    }
}

// One line per scanned object; an archive's members follow it, indented by their depth
// and named by their path inside the archive.
void PrintVerdict(const Verdict& v, int depth) {
    std::printf("%*s%s\t%d\t%s\t%s\n", depth * 2, "", v.path.c_str(), v.level,
                OrDash(v.threatName), OrDash(v.md5));
    if (!v.incomplete.empty()) {
        std::fprintf(stderr, "velnor-scan: %s: not wholly scanned: %s\n", v.path.c_str(),
                     v.incomplete.c_str());
    }
    for (const Verdict& member : v.inner) PrintVerdict(member, depth + 1);
}

int Run(int argc, char** argv) {
    std::string database, library = Velnor::ScanDriver::DefaultLibraryPath();
    uint32_t flags = 7;
    unsigned threads = 1;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--db") {
            database = value();
        } else if (arg == "--library") {
            library = value();
        } else if (arg == "--flags") {
            flags = static_cast<uint32_t>(ParseNumber(value(), UINT32_MAX));
        } else if (arg == "--threads") {
            const std::string n = value();
            threads = n == "all" ? std::max(1u, std::thread::hardware_concurrency())
                                 : static_cast<unsigned>(ParseNumber(n, 1024));
            if (threads == 0) throw std::invalid_argument("--threads must be at least 1");
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::printf(kHelp, Velnor::ScanDriver::ServiceDatabaseFolder().c_str(),
                        Velnor::ScanDriver::BundledDatabaseFolder().c_str());
            return 0;
        } else if (arg.size() > 1 && arg[0] == '-') {
            throw std::invalid_argument("unknown option " + arg);
        } else {
            paths.push_back(arg);
        }
    }
    if (paths.empty()) throw std::invalid_argument("a path to scan is needed");
    if (database.empty()) database = Velnor::ScanDriver::DefaultDatabaseFolder();

    EngineClient engine;
    if (std::string error = engine.Open(library); !error.empty()) {
        std::fprintf(stderr, "velnor-scan: %s\n", error.c_str());
        return 2;
    }
    if (std::string error = engine.Initialize(database); !error.empty()) {
        std::fprintf(stderr, "velnor-scan: %s\n", error.c_str());
        return 2;
    }

    uint64_t files = 0, detected = 0, incomplete = 0, unscanned = 0;
    const auto start = std::chrono::steady_clock::now();
    engine.Scan(
        paths, flags, threads,
        [&](const Verdict& v) {
            PrintVerdict(v, 0);
            // A file or folder without a verdict was not scanned: an error, never a clean file.
            if (v.level == 0) {
                ++unscanned;
                SayUnscanned(v);
                return;
            }
            ++files;
            if (v.level == 2 || v.level == 3) ++detected;
            // A member's gap is its archive's too: the top result carries it.
            if (!v.incomplete.empty()) ++incomplete;
        },
        [&](const std::string& path) {
            // Not there: not scanned, its line and its count like an unreadable file's.
            Verdict absent;
            absent.path = path;
            PrintVerdict(absent, 0);
            ++unscanned;
            std::fprintf(stderr, "velnor-scan: %s: no such file or folder\n", path.c_str());
        });
    std::fflush(stdout);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "velnor-scan: %llu files, %llu detected", static_cast<unsigned long long>(files),
                 static_cast<unsigned long long>(detected));
    if (incomplete > 0) {
        std::fprintf(stderr, ", %llu not wholly scanned", static_cast<unsigned long long>(incomplete));
    }
    if (unscanned > 0) {
        std::fprintf(stderr, ", %llu not scanned", static_cast<unsigned long long>(unscanned));
    }
    std::fprintf(stderr, ", %.3f s on %u thread%s\n", seconds, threads, threads == 1 ? "" : "s");
    if (detected > 0) return 1;
    if (unscanned > 0) return 2;
    return incomplete > 0 ? 3 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "velnor-scan: %s\n%s(--help explains the options and the output)\n",
                     e.what(), kUsage);
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velnor-scan: %s\n", e.what());
        return 2;
    }
}
