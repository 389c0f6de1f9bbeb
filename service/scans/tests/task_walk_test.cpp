// The walk of a scan task over a tree as a user sees it who may not open two of its entries,
// through a file system that refuses those and puts one folder on another mount: links are
// never followed, FIFOs never opened, what the owner cannot open is skipped and counted, the
// product's folder is not entered, a volume's walk stays on its mount (a custom scan's asks
// no folder's mount), and a custom scan's folder stands for its entries. Whether the
// listing gives types or not changes nothing.
// A custom scan's progress moves file by file inside the folders it walks (a file's share
// walked as it is handed over), never back, and ends at its whole.
#include "task_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <vector>

#include "platform/testing/temp_folder.h"
#include "platform/text.h"

namespace {

using namespace Velnor::Scans;
namespace fs = std::filesystem;

std::string NameOf(int fd) {
    std::error_code ignored;
    return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ignored).filename().string();
}

// The real file system with refusals and a mount of its own for named entries.
class TreeFiles final : public WalkFileSystem {
  public:
    std::set<std::string> refused;      // entry names the owner may not open
    std::set<std::string> otherMount;  // folder names on another mount
    bool typesUnknown = false;          // listings give no types

    platform::UniqueFd OpenFolder(int at, const char* name) override {
        if (Refused(name)) return {};
        return real_->OpenFolder(at, name);
    }
    platform::UniqueFd OpenFile(int at, const char* name, bool followLink) override {
        if (Refused(name)) return {};
        return real_->OpenFile(at, name, followLink);
    }
    std::optional<unsigned char> TypeOf(int at, const char* name) override {
        ++typesAsked;
        return real_->TypeOf(at, name);
    }
    std::optional<uint64_t> MountOf(int folder) override {
        ++mountsAsked;
        const std::optional<uint64_t> mount = real_->MountOf(folder);
        return mount && otherMount.contains(NameOf(folder)) ? std::optional<uint64_t>(*mount + 1) : mount;
    }
    std::unique_ptr<FolderEntries> List(platform::UniqueFd folder) override {
        return std::make_unique<Entries>(real_->List(std::move(folder)), typesUnknown);
    }
    std::optional<int64_t> UsedKb(const std::string&) override { return 100; }

    int typesAsked = 0;
    int mountsAsked = 0;

  private:
    class Entries final : public FolderEntries {
      public:
        Entries(std::unique_ptr<FolderEntries> real, bool unknown) : real_(std::move(real)), unknown_(unknown) {}
        bool Next(std::string_view& name, unsigned char& type) override {
            if (!real_->Next(name, type)) return false;
            if (unknown_) type = DT_UNKNOWN;
            return true;
        }
        int Descriptor() const override { return real_->Descriptor(); }

      private:
        std::unique_ptr<FolderEntries> real_;
        bool unknown_;
    };
    bool Refused(const char* name) const {
        if (!refused.contains(fs::path(name).filename().string())) return false;
        errno = EACCES;
        return true;
    }
    std::unique_ptr<WalkFileSystem> real_ = OwnerFileSystem({});
};

// What the walk handed over.
class Recorded final : public WalkSink {
  public:
    explicit Recorded(std::string product) : product_(std::move(product)) {}
    bool GoOn() override { return true; }
    void AddTotal(int64_t total) override { this->total += total; }
    void Advance(int64_t done) override {
        if (done <= 0) wentBack = true;
        this->done += done;
    }
    void Skipped(const std::string& path, bool failure) override {
        ++skipped;
        if (failure) failures.insert(path);
    }
    bool ProductFolder(int, const char*, const std::string& path) override { return path == product_; }
    void LeftOut(const std::string& path) override { leftOut.insert(path); }
    void File(platform::UniqueFd file, const std::string& path, bool countKb) override {
        EXPECT_TRUE(file);
        files.insert(path);
        doneAtFiles.push_back(done);
        kb = countKb;
    }

    std::set<std::string> files;
    std::set<std::string> failures;  // skipped paths the owner could not open or that are not there
    std::set<std::string> leftOut;   // named folders of the product's
    int64_t total = 0, done = 0, skipped = 0;
    std::vector<int64_t> doneAtFiles;  // the part walked as each file was handed over
    bool wentBack = false;             // an advance that was no step forward
    bool kb = false;

  private:
    std::string product_;
};

class TaskWalkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = dir_.Join("root");
        for (const char* name : {"a.txt", "secret.txt", "sub/c.txt", "product/b.txt", "mounted/d.txt", "closed/e.txt"})
            dir_.WriteFile(std::string("root/") + name, "bytes");
        fs::create_symlink(root_ + "/a.txt", root_ + "/link");
        fs::create_directory_symlink(root_ + "/sub", root_ + "/folder-link");
        ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0644), 0);
        files_.refused = {"secret.txt", "closed"};
        files_.otherMount = {"mounted"};
    }
    std::string In(const std::string& name) const { return root_ + "/" + name; }

    testing_support::TempFolder dir_;
    std::string root_;
    TreeFiles files_;
};

TEST_F(TaskWalkTest, AVolumeWalkOpensOnlyWhatItMayAndStaysOnItsMount) {
    for (bool typesUnknown : {false, true}) {
        SCOPED_TRACE(typesUnknown ? "listing without types" : "listing with types");
        files_.typesUnknown = typesUnknown;
        files_.typesAsked = 0;
        Recorded sink(In("product"));
        TaskWalk(files_, sink).Volumes({platform::FromUtf8(root_)});
        EXPECT_EQ(sink.files, (std::set<std::string>{In("a.txt"), In("sub/c.txt")}));
        // The file and the folder the owner may not open; links and the FIFO pass unopened.
        EXPECT_EQ(sink.skipped, 2);
        EXPECT_EQ(sink.failures, (std::set<std::string>{In("secret.txt"), In("closed")}));
        EXPECT_EQ(sink.total, 100);
        EXPECT_TRUE(sink.kb);
        EXPECT_EQ(files_.typesAsked > 0, typesUnknown);
    }
    EXPECT_GT(files_.mountsAsked, 0);
}

TEST_F(TaskWalkTest, ACustomScansFolderStandsForItsEntriesAndANamedLinkIsNotFollowed) {
    Recorded sink(In("product"));
    TaskWalk(files_, sink).Custom({platform::FromUtf8(root_), platform::FromUtf8(In("missing.txt")),
                                   platform::FromUtf8(In("link")), platform::FromUtf8(In("folder-link")),
                                   platform::FromUtf8(In("product"))});
    // A custom scan walks into folders mounted below what it names.
    EXPECT_EQ(sink.files, (std::set<std::string>{In("a.txt"), In("sub/c.txt"), In("mounted/d.txt")}));
    // The product's folder is walked past where the named folder holds it, and handed back
    // where it is named itself: neither is entered.
    EXPECT_EQ(sink.leftOut, (std::set<std::string>{In("product")}));
    EXPECT_EQ(sink.total, TaskWalk::kListWhole);
    EXPECT_EQ(sink.done, TaskWalk::kListWhole);
    // Listed: the two links, the FIFO, the refused file and folder; named: the missing file
    // and both links again. Only what could not be opened or is not there is a failure.
    EXPECT_EQ(sink.skipped, 8);
    EXPECT_EQ(sink.failures, (std::set<std::string>{In("missing.txt"), In("secret.txt"), In("closed")}));
    EXPECT_FALSE(sink.kb);
    // Nothing is asked of a folder's mount where no mount bounds the walk.
    EXPECT_EQ(files_.mountsAsked, 0);
}

TEST_F(TaskWalkTest, ACustomScansProgressMovesFileByFileAndEndsAtTheWhole) {
    constexpr int64_t kWhole = TaskWalk::kListWhole;
    struct Case {
        const char* name;
        std::vector<std::string> files;    // under the case's folder
        std::vector<std::string> folders;  // empty ones
        std::vector<std::string> named;    // what the scan names, in the case's folder
        // Where each file handed over finds the walk, its own share walked, as parts of the
        // whole, in any order (listings have none); empty: every file is handed over, each
        // further on.
        std::multiset<int64_t> doneAtFiles;
    };
    const Case cases[] = {
        {"a named file", {"one.txt"}, {}, {"one.txt"}, {kWhole}},
        {"a folder of five files, the one entry of the named folder",
         {"top/big/0", "top/big/1", "top/big/2", "top/big/3", "top/big/4"},
         {},
         {"top"},
         {kWhole / 5, kWhole * 2 / 5, kWhole * 3 / 5, kWhole * 4 / 5, kWhole}},
        {"a named file beside a named folder's three files",
         {"one.txt", "big/0", "big/1", "big/2"},
         {},
         {"one.txt", "big"},
         {kWhole / 4, kWhole / 2, kWhole * 3 / 4, kWhole}},
        {"nested folders",
         {"top/a/b/c/deep.txt", "top/a/b/y.txt", "top/a/x.txt", "top/z.txt", "top/a/b/c/d/e"},
         {"top/a/b/hollow", "top/a/closed"},
         {"top"},
         {}},
        // A missing name and a refused file take their shares; a named folder that cannot
        // be listed has no entries to stand for it.
        {"skipped paths",
         {"top/secret.txt", "top/closed/e.txt", "top/in/f.txt", "top/in/g.txt"},
         {},
         {"missing.txt", "top/secret.txt", "top/closed", "top/in"},
         {kWhole * 3 / 4, kWhole}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string relative = std::string("progress/") + test.name;
        for (const std::string& file : test.files) dir_.WriteFile(relative + "/" + file, "bytes");
        for (const std::string& folder : test.folders) fs::create_directories(dir_.Join(relative + "/" + folder));
        std::vector<std::u16string> named;
        for (const std::string& path : test.named) named.push_back(platform::FromUtf8(dir_.Join(relative + "/" + path)));
        Recorded sink(In("product"));
        TaskWalk(files_, sink).Custom(named);
        EXPECT_FALSE(sink.wentBack);
        EXPECT_EQ(sink.total, kWhole);
        EXPECT_EQ(sink.done, kWhole);
        const std::vector<int64_t>& at = sink.doneAtFiles;
        EXPECT_EQ(std::adjacent_find(at.begin(), at.end(), std::greater_equal<>()), at.end());
        if (test.doneAtFiles.empty()) {
            EXPECT_EQ(at.size(), test.files.size());
        } else {
            EXPECT_EQ(std::multiset<int64_t>(at.begin(), at.end()), test.doneAtFiles);
        }
    }
}

}  // namespace
