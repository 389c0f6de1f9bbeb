// The file judge's stages over the real engine on the bundled signature set and a real scan
// cache (run as root: the kernel tells about writers through leases): a name rule holds only
// where the name reaches the very file, a restore pin only for its path holding its
// content, an allow by a name or an exclusion is never remembered, a clean record is kept
// and answers only while nobody but root can write the file, and a close scan or an
// on-demand scan never answers from the cache.
#include "velnor/judging/file_judge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/text.h"
#include "platform/unique_fd.h"
#include "support/scan_cloud_support.h"
#include "velnor/judging/exclusions.h"
#include "velnor/judging/file_open.h"
#include "velnor/engine/hash_algorithm.h"
#include "velnor/verdictfiles/cache_table.h"

using Velnor::Seams::ServiceSite;

namespace {

using namespace Velnor::Judging;
namespace fs = std::filesystem;

using scan_cloud_testing::Described;
using scan_cloud_testing::kTestFile;

const std::string kClean = "nothing to see here\n";

class FileJudgeTest : public scan_cloud_testing::EngineAndCachesTest {
  protected:
    FileJudgeTest() : EngineAndCachesTest("velnor-judge") {}

    void SetUp() override {
        EngineAndCachesTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (::geteuid() != 0) GTEST_SKIP() << "the judge asks about writers with root's leases";
        FileJudgeOptions options;
        options.engine = [this] {
            ++engineAsked_;
            return engine_;
        };
        options.databaseVersion = [] { return 7; };
        options.productFolders = {platform::FromUtf8(dir_.Join("program"))};
        options.exclusions = exclusions_;
        options.scanCache = &cache_;
        options.beingScannedWait = std::chrono::milliseconds(0);
        judge_ = std::make_unique<FileJudge>(ServiceSite{database_, paths_, events_, engine_testing::TestEngineLibrary(), {}, {}}, std::move(options));
    }

    // Judges the file at `path` under `name` (the path itself when none is given).
    Judgement Judge(const std::string& path, Occasion occasion = Occasion::Open,
                    const std::optional<std::string>& name = std::nullopt, const ScanOptions& settings = {}) {
        platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_TRUE(fd) << path;
        return judge_->Judge(Described(fd.Get(), name.value_or(path)), {occasion, 0, false}, settings);
    }
    // A real-time open judged for a caller that looks for writers after its answer.
    Judgement JudgeLookingAfter(int fd, const std::string& name) {
        Asker asker{Occasion::Open, 0, false};
        asker.looksForWritersAfter = true;
        return judge_->Judge(Described(fd, name), asker, {});
    }
    std::u16string Md5(const std::string& path) {
        return Velnor::Service::ComputeFileMd5(engine_testing::TestEngineLibrary(), platform::FromUtf8(path)).value_or(u"");
    }

    scan_cloud_testing::NoEvents events_;
    std::shared_ptr<ExclusionList> exclusions_ = std::make_shared<ExclusionList>();
    std::unique_ptr<FileJudge> judge_;
    std::atomic<int> engineAsked_{0};
};

// Each row writes its own files, judges one of them for an opener, and says what the judge
// must find, whether the engine was asked, and what is remembered.
TEST_F(FileJudgeTest, NamesDecideOnlyWhereTheyReachTheFileAndAllowsAreNeverRemembered) {
    const std::string data = platform::ToUtf8(paths_.dataFolder);
    // A restore's pin names its path with the size and MD5 of what came back; another pin
    // names a path with a content that is not there now.
    const std::string pinned = Write("restored/pinned.com", kTestFile);
    const std::string repinned = Write("restored/rewritten.com", kTestFile);
    const std::string otherContent = Write("restored/original.bin", std::string(kTestFile.size(), 'x'));
    exclusions_->Replace({
        {platform::FromUtf8(dir_.Join("excluded") + "/"), 0, u"", ExclusionKind::Path},
        {platform::FromUtf8(pinned), int64_t(kTestFile.size()), Md5(pinned), ExclusionKind::RestoredFile},
        {platform::FromUtf8(repinned), int64_t(kTestFile.size()), Md5(otherContent), ExclusionKind::RestoredFile},
    });
    fs::create_directories(dir_.Join("elsewhere"));
    fs::create_directory_symlink(dir_.Join("elsewhere"), data + "/outward");

    struct Case {
        const char* name;
        std::function<std::string()> file;  // writes the file; the path judged
        std::optional<std::string> judgedAs;  // the name given (the path when none)
        FileVerdict verdict;
        DecidedBy decidedBy;
        bool engineAsked;
        bool mayRemember;
    } cases[] = {
        {"the data folder's own file", [&] { return Write("data/Granite/own.com", kTestFile); }, {},
         FileVerdict::Excluded, DecidedBy::ProductFolder, false, false},
        {"a program folder's own file", [&] { return Write("program/tool.com", kTestFile); }, {},
         FileVerdict::Excluded, DecidedBy::ProductFolder, false, false},
        // What a user's own mount namespace shows under the data folder's name.
        {"the data folder's name for a file that is not there",
         [&] { return Write("elsewhere/bound.com", kTestFile); }, data + "/Granite/bound.com",
         FileVerdict::Infected, DecidedBy::Engine, true, false},
        {"the data folder's name of another file",
         [&] {
             Write("data/Granite/twin.com", kClean);
             return Write("elsewhere/twin.com", kTestFile);
         },
         data + "/Granite/twin.com", FileVerdict::Infected, DecidedBy::Engine, true, false},
        {"a name under the data folder through a link",
         [&] { return Write("elsewhere/through.com", kTestFile); }, data + "/outward/through.com",
         FileVerdict::Infected, DecidedBy::Engine, true, false},
        {"no name", [&] { return Write("elsewhere/nameless.com", kTestFile); }, "",
         FileVerdict::Infected, DecidedBy::Engine, true, false},
        {"an excluded folder's file", [&] { return Write("excluded/tool.com", kTestFile); }, {},
         FileVerdict::Excluded, DecidedBy::PathExclusion, false, false},
        {"an excluded folder's name for a file elsewhere",
         [&] { return Write("elsewhere/excluded.com", kTestFile); }, dir_.Join("excluded/excluded.com"),
         FileVerdict::Infected, DecidedBy::Engine, true, false},
        {"a restored file holding its content", [&] { return pinned; }, {}, FileVerdict::Excluded,
         DecidedBy::RestorePin, false, false},
        {"other content at a restored path", [&] { return repinned; }, {}, FileVerdict::Infected,
         DecidedBy::Engine, true, false},
        {"a copy of restored content elsewhere", [&] { return Write("copies/pinned.com", kTestFile); }, {},
         FileVerdict::Infected, DecidedBy::Engine, true, false},
        {"a clean file", [&] { return Write("home/clean.txt", kClean); }, {}, FileVerdict::Clean,
         DecidedBy::Engine, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.file();
        const int before = engineAsked_;
        const Judgement judgement = Judge(path, Occasion::Open, c.judgedAs);
        EXPECT_EQ(judgement.verdict, c.verdict);
        EXPECT_EQ(judgement.decidedBy, c.decidedBy);
        EXPECT_EQ(engineAsked_ > before, c.engineAsked);
        EXPECT_EQ(judgement.mayRemember, c.mayRemember);
        // Only a clean content's verdict leaves a record; an allow leaves none, not even the
        // mark of a scan.
        EXPECT_EQ(CacheCode(path), c.mayRemember ? Velnor::VerdictFiles::CachedVerdictCode::Clean
                                                 : Velnor::VerdictFiles::CachedVerdictCode::None);
    }
}

TEST_F(FileJudgeTest, SettingsThatReadTheNameOrLeaveAFileUnscannedAreNotRemembered) {
    ScanOptions textOnly;
    textOnly.fileTypes = std::make_shared<const std::vector<std::u16string>>(std::vector<std::u16string>{u"TXT"});
    const Judgement byType = Judge(Write("home/test.com", kTestFile), Occasion::Open, {}, textOnly);
    EXPECT_EQ(byType.verdict, FileVerdict::NotScanned);
    EXPECT_EQ(byType.decidedBy, DecidedBy::FileType);
    EXPECT_FALSE(byType.mayRemember);
    // A program is scanned whatever its name.
    EXPECT_EQ(Judge(Write("home/test.txt", kTestFile), Occasion::Open, {}, textOnly).verdict, FileVerdict::Infected);

    ScanOptions small;
    small.maxFileSizeKb = 1;
    const std::string large = Write("home/large.bin", std::string(2048, 'x'));
    const Judgement bySize = Judge(large, Occasion::Open, {}, small);
    EXPECT_EQ(bySize.decidedBy, DecidedBy::SizeLimit);
    EXPECT_FALSE(bySize.mayRemember);
    EXPECT_EQ(CacheCode(large), Velnor::VerdictFiles::CachedVerdictCode::None);
    EXPECT_EQ(engineAsked_, 1);
}

// A clean record is kept only for a file nobody but root can write, with nobody holding it
// open for writing or mapped writable just after the verdict.
TEST_F(FileJudgeTest, ACleanRecordIsKeptOnlyWhileNobodyElseCanWriteTheFile) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> prepare;
        bool recorded;
    } cases[] = {
        {"root's own, read-only to others", [](const std::string&) {}, true},
        {"another user's", [](const std::string& path) { ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0); }, false},
        {"root's, writable by its group", [](const std::string& path) { ::chmod(path.c_str(), 0664); }, false},
        {"root's, writable by everyone", [](const std::string& path) { ::chmod(path.c_str(), 0646); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write(std::string("owners/") + c.name, kClean);
        c.prepare(path);
        const Judgement judgement = Judge(path);
        EXPECT_EQ(judgement.verdict, FileVerdict::Clean);
        EXPECT_TRUE(judgement.mayRemember);
        EXPECT_EQ(judgement.recorded, c.recorded);
        EXPECT_EQ(CacheCode(path), c.recorded ? Velnor::VerdictFiles::CachedVerdictCode::Clean
                                              : Velnor::VerdictFiles::CachedVerdictCode::None);
    }

    // A writer's descriptor, and a writable mapping that outlives its descriptor.
    const std::string written = Write("writers/open.txt", kClean);
    {
        platform::UniqueFd writer(::open(written.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(writer);
        EXPECT_FALSE(Judge(written).recorded);
    }
    const std::string mapped = Write("writers/mapped.txt", kClean);
    void* map = nullptr;
    {
        platform::UniqueFd writer(::open(mapped.c_str(), O_RDWR | O_CLOEXEC));
        map = ::mmap(nullptr, kClean.size(), PROT_READ | PROT_WRITE, MAP_SHARED, writer.Get(), 0);
        ASSERT_NE(map, MAP_FAILED);
    }
    EXPECT_FALSE(Judge(mapped).recorded);
    ::munmap(map, kClean.size());
    EXPECT_TRUE(Judge(mapped).recorded);
}

// The file filter's reader looks for writers itself after answering (its clean mark's
// look): the record is kept before that look and stands only on what it found.
TEST_F(FileJudgeTest, ARecordKeptBeforeTheCallersLookStandsOnlyOnWhatThatLookFound) {
    struct Case {
        const char* name;
        std::optional<bool> unwritten;  // the caller's look; none: the judge's own
        bool writer;                    // a writer holds the file at the look
        bool descriptor;                // the judged descriptor is still open
        bool kept;
    } cases[] = {
        {"the look found nobody", true, false, true, true},
        {"the look found a writer", false, false, true, false},
        {"no look, nobody writes", std::nullopt, false, true, true},
        {"no look, a writer", std::nullopt, true, true, false},
        {"no look, no descriptor left", std::nullopt, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write(std::string("confirm/") + c.name, kClean);
        platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        const Judgement judgement = JudgeLookingAfter(fd.Get(), path);
        ASSERT_TRUE(judgement.recorded);
        ASSERT_TRUE(judgement.toConfirm);
        platform::UniqueFd writer;
        if (c.writer) writer.Reset(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
        judgement.toConfirm->Confirm(c.unwritten, c.descriptor ? fd.Get() : -1);
        EXPECT_EQ(CacheCode(path), c.kept ? Velnor::VerdictFiles::CachedVerdictCode::Clean
                                          : Velnor::VerdictFiles::CachedVerdictCode::None);
    }
    // Another user's file keeps no record, whoever looks.
    const std::string theirs = Write("confirm/theirs.txt", kClean);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    platform::UniqueFd fd(::open(theirs.c_str(), O_RDONLY | O_CLOEXEC));
    const Judgement judgement = JudgeLookingAfter(fd.Get(), theirs);
    EXPECT_FALSE(judgement.recorded);
    EXPECT_FALSE(judgement.toConfirm);
}

TEST_F(FileJudgeTest, ARecordAnswersOnlyRealTimeOpensAndOnlyWhileNobodyElseCanWrite) {
    const std::string path = Write("home/kept.txt", kClean);
    ASSERT_TRUE(Judge(path).recorded);
    ASSERT_EQ(engineAsked_, 1);
    // The next open and a process image take the record.
    const Judgement again = Judge(path);
    EXPECT_EQ(again.decidedBy, DecidedBy::ScanCache);
    EXPECT_EQ(again.verdict, FileVerdict::Clean);
    EXPECT_EQ(Judge(path, Occasion::ProcessImage).decidedBy, DecidedBy::ScanCache);
    EXPECT_EQ(engineAsked_, 1);
    // The close of a written file and an on-demand scan scan anyway.
    EXPECT_EQ(Judge(path, Occasion::WrittenClose).decidedBy, DecidedBy::Engine);
    EXPECT_EQ(Judge(path, Occasion::OnDemand).decidedBy, DecidedBy::Engine);
    EXPECT_EQ(engineAsked_, 3);
    // While somebody may write it, the record answers nothing: the open is scanned.
    {
        platform::UniqueFd writer(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(writer);
        EXPECT_EQ(Judge(path).decidedBy, DecidedBy::Engine);
    }
    EXPECT_EQ(engineAsked_, 4);
    // An infected verdict takes the record at once.
    Write("home/kept.txt", kTestFile);
    EXPECT_EQ(Judge(path, Occasion::WrittenClose).verdict, FileVerdict::Infected);
    EXPECT_EQ(CacheCode(path), Velnor::VerdictFiles::CachedVerdictCode::None);
}

}  // namespace
