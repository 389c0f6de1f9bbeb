// The driver as a new user runs it: sets made by the generator, files on disk, one line
// per file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/registry.h"
#include "platform/testing/spawn.h"
#include "platform/testing/temp_folder.h"
#include "support/scan_setup.h"

namespace Velnor::ScanDriver {
namespace {

using Testing::EicarTestFile;
using Testing::Md5Hex;
using Testing::RunCommand;
using Testing::ScanFolder;

struct Line {
    int level = -1;
    std::string name, md5;
};

// Runs the driver on paths; its lines by path.
std::map<std::string, Line> Scan(const ScanFolder& folder, const std::string& paths,
                                 int* status = nullptr, const std::string& options = {}) {
    const std::string out = RunCommand(std::string(VELNOR_SCAN_PROGRAM) + " --db " +
                                           folder.Db().string() + " " + options + " " + paths,
                                       status);
    std::map<std::string, Line> lines;
    std::istringstream in(out);
    std::string text;
    while (std::getline(in, text)) {
        std::istringstream fields(text);
        std::string path, level;
        Line line;
        std::getline(fields, path, '\t');
        std::getline(fields, level, '\t');
        std::getline(fields, line.name, '\t');
        std::getline(fields, line.md5, '\t');
        line.level = std::stoi(level);
        lines[path] = line;
    }
    return lines;
}

TEST(ScanDriver, TestFileItsVariantsAndOrdinaryFiles) {
    ScanFolder folder;
    folder.MakeSets("");
    const std::string eicar = EicarTestFile();
    ASSERT_EQ(eicar.size(), 68u);
    // The same program behind three no-operation bytes, its "and" immediate raised by 3.
    std::string shifted = "\x90\x90\x90" + eicar;
    shifted[3 + 6] = static_cast<char>(shifted[3 + 6] + 3);

    struct Case {
        std::string file, bytes;
        int level;
        std::string name;
    } cases[] = {
        {"eicar.com", eicar, 2, "Not-A-Virus.DOS.EICAR-Test-File"},
        {"eicar-line.com", eicar + "\r\n", 2, "Not-A-Virus.DOS.EICAR-Test-File.Modified"},
        {"eicar-nops.com", shifted, 2, "Not-A-Virus.DOS.EICAR-Test-File.Modified"},
        {"eicar-cut.com", eicar.substr(0, 40), 1, "-"},
        {"letter.txt", "Dear reader,\nnothing to see here.\n", 1, "-"},
        {"program.exe", Testing::SmallPe(), 1, "-"},
    };
    std::string paths;
    for (const Case& c : cases) paths += " " + folder.Put(c.file, c.bytes).string();
    int status = 0;
    const auto lines = Scan(folder, paths + " /proc/self/exe /bin/sh", &status);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const Line& line = lines.at((folder.Path() / c.file).string());
        EXPECT_EQ(line.level, c.level);
        EXPECT_EQ(line.name, c.name);
        EXPECT_EQ(line.md5, Md5Hex(c.bytes));
    }
    EXPECT_EQ(lines.at("/bin/sh").level, 1);
    EXPECT_EQ(status, 1);  // something was detected
}

TEST(ScanDriver, EnteredHashesNameTheirFilesAndTrustedContentIsTrusted) {
    ScanFolder folder;
    const std::string harmless = "a harmless file entered by its MD5\n";
    std::string section;
    const std::string pe = Testing::SmallPe(&section);
    const std::string trusted = "a file everybody trusts\n";
    folder.MakeSets(
        Md5Hex(harmless) + " * Test.Entered.Name\n" + Md5Hex(trusted) + " * Test.Also.Listed.Bad\n",
        Md5Hex(trusted) + " " + std::to_string(trusted.size()) + " Trusted\n",
        Md5Hex(section) + " " + std::to_string(section.size()) + " Test.Section.Entered\n");
    const auto h = folder.Put("harmless.txt", harmless);
    const auto p = folder.Put("program.exe", pe);
    const auto t = folder.Put("trusted.txt", trusted);

    // Folder scans report the same as file arguments.
    for (const std::string& paths :
         {h.string() + " " + p.string() + " " + t.string(), folder.Path().string()}) {
        SCOPED_TRACE(paths);
        const auto lines = Scan(folder, paths);
        EXPECT_EQ(lines.at(h.string()).level, 2);
        EXPECT_EQ(lines.at(h.string()).name, "Test.Entered.Name");
        EXPECT_EQ(lines.at(p.string()).level, 2);
        EXPECT_EQ(lines.at(p.string()).name, "Test.Section.Entered");
        EXPECT_EQ(lines.at(p.string()).md5, Md5Hex(pe));
        EXPECT_EQ(lines.at(t.string()).level, 4);
        EXPECT_EQ(lines.at(t.string()).name, "-");
    }
}

// An archive's members follow its line, indented by depth and named inside the archive.
TEST(ScanDriver, ArchiveMembersAreListedUnderTheirArchive) {
    ScanFolder folder;
    folder.MakeSets("");
    const auto dir = folder.Path();
    folder.Put("eicar.com", EicarTestFile());
    const std::string pack = "cd " + dir.string() + " && 7z a -tzip inner.zip eicar.com >/dev/null" +
                             " && 7z a -t7z outer.7z inner.zip >/dev/null";
    ASSERT_EQ(std::system(pack.c_str()), 0);
    // Members are unpacked under the data folder's Temp: keep that inside the test.
    setenv("VELNOR_ROOT", (dir / "root").c_str(), 1);
    int status = 0;
    const auto lines = Scan(folder, (dir / "outer.7z").string(), &status);
    EXPECT_EQ(lines.at((dir / "outer.7z").string()).level, 2);
    EXPECT_EQ(lines.at("  inner.zip").level, 2);
    EXPECT_EQ(lines.at("    eicar.com").name, "Not-A-Virus.DOS.EICAR-Test-File");
    EXPECT_EQ(status, 1);

    // A member the archive password does not open leaves the scan incomplete, and the
    // driver says so on standard error.
    const std::string lock = "cd " + dir.string() +
                             " && 7z a -tzip -pother locked.zip eicar.com >/dev/null";
    ASSERT_EQ(std::system(lock.c_str()), 0);
    const std::string warning =
        RunCommand(std::string(VELNOR_SCAN_PROGRAM) + " --db " + folder.Db().string() + " " +
                       (dir / "locked.zip").string() + " 2>&1 >/dev/null",
                   &status);
    EXPECT_NE(warning.find((dir / "locked.zip").string() + ": not wholly scanned: "),
              std::string::npos)
        << warning;
    EXPECT_EQ(status, 3);  // nothing detected, not wholly scanned

    // The machine's setting bounds the nesting: the inner archive is judged whole.
    const std::string_view key = "Software\\VELNOR\\Granite\\Engine";
    ASSERT_EQ(platform::registry::CreateKey(key), 0);
    ASSERT_EQ(platform::registry::SetValue(key, "ArchiveMaxDepth", "1"), 0);
    const std::string bounded =
        RunCommand(std::string(VELNOR_SCAN_PROGRAM) + " --db " + folder.Db().string() + " " +
                       (dir / "outer.7z").string() + " 2>&1",
                   &status);
    EXPECT_NE(bounded.find("nested too deeply"), std::string::npos) << bounded;
    EXPECT_EQ(bounded.find("eicar.com"), std::string::npos) << bounded;
    EXPECT_EQ(status, 3);
    unsetenv("VELNOR_ROOT");
}

// Files built to be slow or large to judge, as small fixtures: a PE whose section headers
// each cover the whole file before a known-bad last section (judged, and the section
// found), a zip of 64 bzip2 bombs before the test file (one budget for the whole file: the
// bombs spend it, and what lies beyond is reported not scanned rather than extracted), and
// a zip of names 32,000 folders deep (refused, and said so).
TEST(ScanDriver, FilesBuiltToBeSlowAreJudgedWithinTheirBounds) {
    ScanFolder folder;
    const auto dir = folder.Path();
    folder.Put("eicar.com", EicarTestFile());
    folder.Put("make.py", R"PY(
import bz2, hashlib, struct, sys, zipfile
folder = sys.argv[1]
size, sections = 256 << 10, 2000
b = bytearray(bytes(i % 7 for i in range(4096)) * (size // 4096))
b[0:2] = b"MZ"; struct.pack_into("<I", b, 0x3C, 0x40); b[0x40:0x44] = b"PE\0\0"
struct.pack_into("<HHIIIHH", b, 0x44, 0x14C, sections, 0, 0, 0, 224, 0x0102)
o = 0x58
struct.pack_into("<H", b, o, 0x10B); struct.pack_into("<I", b, o + 16, 0x1000)
struct.pack_into("<I", b, o + 28, 0x400000); struct.pack_into("<II", b, o + 32, 0x1000, 0x200)
struct.pack_into("<H", b, o + 40, 4); struct.pack_into("<H", b, o + 48, 4)
struct.pack_into("<I", b, o + 56, size + 0x2000); struct.pack_into("<I", b, o + 60, 0x14000)
struct.pack_into("<H", b, o + 68, 2); struct.pack_into("<I", b, o + 92, 16)
bad = size - 0x1000
b[bad:bad + 0x200] = hashlib.sha512(b"bad").digest() * 8
for i in range(sections):
    last = i == sections - 1
    struct.pack_into("<8sIIII", b, o + 224 + 40 * i, b".text", 0x200 if last else size,
                     0x1000, 0x200 if last else size, bad if last else 0)
open(f"{folder}/sections.exe", "wb").write(b)
open(f"{folder}/pes.txt", "w").write(hashlib.md5(b[bad:bad + 0x200]).hexdigest() + " 512 Test.Bad.Section\n")
bomb = bz2.compress(bytes(16 << 20))
with zipfile.ZipFile(f"{folder}/bombs.zip", "w") as z:
    for i in range(64):
        z.writestr(f"b{i:02}.bz2", bomb)
    z.write(f"{folder}/eicar.com", "zz-eicar.com")
with zipfile.ZipFile(f"{folder}/names.zip", "w") as z:
    for leaf in ("one", "two"):
        z.writestr("a/" * 32000 + leaf, b"")
)PY");
    int status = 0;
    RunCommand("python3 " + (dir / "make.py").string() + " " + dir.string(), &status);
    ASSERT_EQ(status, 0);
    std::ifstream pes(dir / "pes.txt");
    std::string pesList((std::istreambuf_iterator<char>(pes)), std::istreambuf_iterator<char>());
    folder.MakeSets("", "", pesList);
    setenv("VELNOR_ROOT", (dir / "root").c_str(), 1);
    const std::string_view key = "Software\\VELNOR\\Granite\\Engine";
    ASSERT_EQ(platform::registry::CreateKey(key), 0);
    ASSERT_EQ(platform::registry::SetValue(key, "ArchiveMaxBytes", std::to_string(64 << 20)), 0);

    struct Case {
        const char* file;
        int status;
        const char* said;  // on standard output or errors
        const char* unsaid;
    };
    const Case cases[] = {
        {"sections.exe", 1, "Test.Bad.Section", "not wholly scanned"},
        {"bombs.zip", 3, "expands beyond", "EICAR"},
        {"names.zip", 3, "names too long", "a/a/a/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string said =
            RunCommand(std::string(VELNOR_SCAN_PROGRAM) + " --db " + folder.Db().string() + " " +
                           (dir / c.file).string() + " 2>&1",
                       &status);
        EXPECT_EQ(status, c.status) << said;
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_EQ(said.find(c.unsaid), std::string::npos) << said;
    }
    unsetenv("VELNOR_ROOT");
}

TEST(ScanDriver, ThreadsChangeNothingButSpeed) {
    ScanFolder folder;
    folder.MakeSets(Md5Hex("bad\n") + " * Test.Bad\n");
    for (int i = 0; i < 50; ++i) folder.Put("f" + std::to_string(i), i % 10 ? "ok\n" : "bad\n");
    const auto one = Scan(folder, folder.Path().string(), nullptr, "--threads 1");
    const auto all = Scan(folder, folder.Path().string(), nullptr, "--threads all");
    ASSERT_GE(one.size(), 50u);
    EXPECT_EQ(all.size(), one.size());
    for (const auto& [path, line] : one) EXPECT_EQ(all.at(path).name, line.name) << path;
}

// Whether process pid holds path open or mapped.
bool Holds(pid_t pid, const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::directory_iterator fd("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && fd != end; fd.increment(ec)) {
        std::error_code link;
        if (fs::read_symlink(fd->path(), link) == path) return true;
    }
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.size() >= path.native().size() && line.ends_with(path.native())) return true;
    }
    return false;
}

TEST(ScanDriver, FileCutShortDuringItsScanLeavesTheDriverAlive) {
    ScanFolder folder;
    folder.MakeSets("");
    // Sparse, so it is quick to make and still takes the scan a while to hash.
    const auto big = folder.Put("big", "");
    std::filesystem::resize_file(big, uint64_t{512} << 20);

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string db = folder.Db().string(), path = big.string();
    char* argv[] = {const_cast<char*>(VELNOR_SCAN_PROGRAM), const_cast<char*>("--db"),
                    const_cast<char*>(db.c_str()), const_cast<char*>(path.c_str()), nullptr};
    pid_t driver = -1;
    ASSERT_EQ(::posix_spawn(&driver, VELNOR_SCAN_PROGRAM, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);

    // Cut the file as soon as the driver holds it, while it reads.
    bool cut = false;
    int raw = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
        if (Holds(driver, big)) {
            std::filesystem::resize_file(big, 100);
            cut = true;
            break;
        }
        if (::waitpid(driver, &raw, WNOHANG) == driver) {
            driver = -1;  // done before it could be cut: the run says nothing
            break;
        }
        std::this_thread::yield();
    }
    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, n);
    ::close(out[0]);
    if (driver > 0) ASSERT_EQ(::waitpid(driver, &raw, 0), driver);
    ASSERT_TRUE(cut) << "the driver ended before it was seen holding the file";

    ASSERT_TRUE(WIFEXITED(raw)) << "ended by signal " << WTERMSIG(raw);
    ASSERT_EQ(output.rfind(path + "\t", 0), 0u) << output;
    // Exited by itself: clean, or not scanned (the file changed while it was read), which
    // is an error of the run and never passes for clean.
    const int level = std::stoi(output.substr(path.size() + 1));
    EXPECT_TRUE(level == 0 || level == 1) << level;
    EXPECT_EQ(WEXITSTATUS(raw), level == 1 ? 0 : 2);
}

// Without --db the service's own set is used where the user may read it, else the one
// installed beside the program (which a build's folder does not have).
TEST(ScanDriver, WithoutDbTheInstalledSetIsUsed) {
    ScanFolder folder;
    folder.MakeSets("");
    const std::string eicar = folder.Put("eicar.com", EicarTestFile()).string();
    const std::filesystem::path root = folder.Path() / "root";
    const std::filesystem::path data = root / "var/lib/VELNOR/Granite";
    std::filesystem::create_directories(data);
    std::filesystem::create_directory_symlink(folder.Db(), data / "Signatures");
    const std::string command = "VELNOR_ROOT=" + root.string() + " " + VELNOR_SCAN_PROGRAM + " " + eicar;
    int status = 0;
    EXPECT_NE(RunCommand(command, &status).find("\tNot-A-Virus.DOS.EICAR-Test-File\t"), std::string::npos);
    EXPECT_EQ(status, 1);
    std::filesystem::remove(data / "Signatures");
    EXPECT_EQ(RunCommand(command, &status), "");
    EXPECT_EQ(status, 2);
}

// A file or folder the user may not read, and a path that is not there, is no clean file:
// its line shows level 0, standard error names it with why, the summary counts it as not
// scanned, and the run ends with the error status even when the other files were scanned
// (and with 1 when one of them is a detection).
TEST(ScanDriver, WhatTheUserCannotReadOrIsNotThereIsAnError) {
    ScanFolder folder;
    folder.MakeSets(Md5Hex(EicarTestFile()) + " * Test.Found\n");
    const std::filesystem::path tree = folder.Path() / "tree";
    std::filesystem::create_directories(tree / "closed");
    const auto clean = folder.Put("tree/clean.txt", "nothing to see\n");
    const auto secret = folder.Put("tree/secret.txt", "root's alone\n");
    const auto inside = folder.Put("tree/closed/inside.txt", "not seen\n");
    const auto eicar = folder.Put("eicar.com", EicarTestFile());
    using std::filesystem::perms;
    const perms open = perms::owner_all | perms::group_read | perms::group_exec |
                       perms::others_read | perms::others_exec;
    std::filesystem::permissions(folder.Path(), open);
    std::filesystem::permissions(secret, perms::owner_read | perms::owner_write);
    std::filesystem::permissions(tree / "closed", perms::owner_all);
    // Root reads everything: the driver then runs as another user.
    testing_support::SpawnOptions asUser;
    if (::geteuid() == 0) {
        asUser.uid = 65534;
        asUser.gid = 65534;
    }
    const std::string closed = (tree / "closed").string();
    const std::string missing = (folder.Path() / "missing").string();
    const std::string denied = "cannot be read: Permission denied";
    const std::string absent = "no such file or folder";
    struct Case {
        std::vector<std::string> paths;
        std::vector<std::pair<std::string, std::string>> unscanned;  // each path with why
        int status;
    } cases[] = {
        {{secret.string()}, {{secret.string(), denied}}, 2},
        {{closed}, {{closed, denied}}, 2},
        {{clean.string(), secret.string()}, {{secret.string(), denied}}, 2},
        {{tree.string()}, {{secret.string(), denied}, {closed, denied}}, 2},
        {{eicar.string(), secret.string()}, {{secret.string(), denied}}, 1},
        {{missing}, {{missing, absent}}, 2},
        {{clean.string(), missing, secret.string()}, {{missing, absent}, {secret.string(), denied}}, 2},
        {{eicar.string(), missing}, {{missing, absent}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.paths.back());
        std::vector<std::string> argv = {VELNOR_SCAN_PROGRAM, "--db", folder.Db().string()};
        argv.insert(argv.end(), c.paths.begin(), c.paths.end());
        // The lines and what standard error says, together.
        const testing_support::RunResult run = testing_support::RunToEnd(argv, asUser);
        const std::string& said = run.output;
        EXPECT_EQ(run.status, c.status) << said;
        for (const auto& [path, why] : c.unscanned) {
            EXPECT_NE(said.find(path + "\t0\t-\t-\n"), std::string::npos) << said;
            EXPECT_NE(said.find("velnor-scan: " + path + ": " + why + "\n"), std::string::npos) << said;
        }
        EXPECT_NE(said.find(", " + std::to_string(c.unscanned.size()) + " not scanned, "), std::string::npos)
            << said;
        EXPECT_EQ(said.find(inside.string()), std::string::npos) << said;
    }
}

// A FIFO, a device or a socket has no content to scan: named, it gets level 0 and its
// reason, and is never read (a FIFO without a writer would hold the driver for ever, and
// /dev/null would read as a clean, empty file); a link to one is the same; a folder's walk
// passes such files by. The run is bounded, so a driver that waits fails the case.
TEST(ScanDriver, WhatIsNoRegularFileIsNamedNotScannedAndNeverRead) {
    ScanFolder folder;
    folder.MakeSets(Md5Hex(EicarTestFile()) + " * Test.Found\n");
    const std::filesystem::path tree = folder.Path() / "tree";
    std::filesystem::create_directories(tree);
    const std::string fifo = (tree / "pipe").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::string socket = (tree / "socket").string();
    const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket.c_str(), socket.size() + 1);
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string link = (folder.Path() / "to-pipe").string();
    std::filesystem::create_symlink(fifo, link);
    const std::string clean = folder.Put("tree/clean.txt", "nothing to see\n").string();
    const std::string eicar = folder.Put("eicar.com", EicarTestFile()).string();
    const std::string isFifo = "not scanned: a FIFO, not a regular file";
    struct Case {
        std::vector<std::string> paths;
        std::vector<std::pair<std::string, std::string>> unscanned;  // each path with why
        int status;
    } cases[] = {
        {{fifo}, {{fifo, isFifo}}, 2},
        {{link}, {{link, isFifo}}, 2},
        {{"/dev/null"}, {{"/dev/null", "not scanned: a character device, not a regular file"}}, 2},
        {{socket}, {{socket, "not scanned: a socket, not a regular file"}}, 2},
        {{clean, fifo}, {{fifo, isFifo}}, 2},
        {{eicar, fifo}, {{fifo, isFifo}}, 1},
        {{tree.string()}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.paths.back());
        std::vector<std::string> argv = {VELNOR_SCAN_PROGRAM, "--db", folder.Db().string(), "--threads", "2"};
        argv.insert(argv.end(), c.paths.begin(), c.paths.end());
        const testing_support::RunResult run = testing_support::RunToEnd(argv, {}, {}, std::chrono::seconds(60));
        const std::string& said = run.output;
        ASSERT_EQ(run.status, c.status) << said;
        for (const auto& [path, why] : c.unscanned) {
            EXPECT_NE(said.find(path + "\t0\t-\t-\n"), std::string::npos) << said;
            EXPECT_NE(said.find("velnor-scan: " + path + ": " + why + "\n"), std::string::npos) << said;
        }
        if (c.unscanned.empty()) {
            EXPECT_NE(said.find(clean + "\t1\t"), std::string::npos) << said;
            EXPECT_EQ(said.find(fifo), std::string::npos) << said;
            EXPECT_EQ(said.find(socket), std::string::npos) << said;
        } else {
            EXPECT_NE(said.find(", " + std::to_string(c.unscanned.size()) + " not scanned, "), std::string::npos)
                << said;
        }
    }
    ::close(listening);
}

TEST(ScanDriver, UserErrorsAreReportedNotScanned) {
    ScanFolder folder;
    int status = 0;
    // No sets in the folder.
    EXPECT_TRUE(Scan(folder, "/bin/sh", &status).empty());
    EXPECT_EQ(status, 2);
    folder.MakeSets("");
    EXPECT_TRUE(Scan(folder, "/bin/sh", &status, "--threads 0").empty());
    EXPECT_EQ(status, 2);
}

}  // namespace
}  // namespace Velnor::ScanDriver
