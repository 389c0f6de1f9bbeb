// The sender check over the real pipes to a scripted service, on Maildirs in a private
// folder: which verdicts move a message, what a move writes, and what is never touched.
#include "velnor/mail/sender_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "kestrin/concurrency/wait_handle.h"
#include "ui/testing/scripted_service.h"
#include "support/mail_files.h"
#include "velnor/mail/message_headers.h"

namespace Velnor::Mail {
namespace {

namespace fs = std::filesystem;
using mail_test::Names;
using mail_test::ReadFile;
using namespace std::chrono_literals;



class SenderCheckTest : public ::testing::Test {
  protected:
    SenderCheckTest() {
        // Verdicts by sender; a sender not listed gets the empty reply.
        service_.Answer(ServiceRequestKind::ScanEmailSender, [this](const ServiceRequest& r) {
            const auto arg = r.ArgumentAs<ServiceScanEmailSenderRequest>();
            const auto it = verdicts_.find(arg->SenderAddress);
            if (it == verdicts_.end()) return SerializedObject();
            ServiceScanEmailSenderResponse verdict;
            verdict.Verdict = it->second;
            return ServiceResponse::MakeScanEmailSender(verdict);
        });
        connector_.Start();
        maildir_ = fs::path(root_.Path()) / "Maildir";
        for (const char* sub : {"tmp", "new", "cur"}) fs::create_directories(maildir_ / sub);
    }

    CheckOutcome Check(const std::string& name, Subfolder sub = Subfolder::New) {
        std::string error;
        auto box = Maildir::Open(maildir_.string(), &error);
        EXPECT_TRUE(box) << error;
        return ScanMailItem(*box, sub, name, context_);
    }
    void Put(const std::string& name, const std::string& bytes) {
        std::ofstream(maildir_ / "new" / name, std::ios::binary) << bytes;
    }

    ui_testing::ScopedRoot root_;
    ui_testing::ScriptedService service_;
    std::map<std::u16string, int32_t> verdicts_;
    ServiceConnector connector_;
    OutlookAddinContext context_{connector_, {std::chrono::seconds(20), std::chrono::seconds(20)}};
    fs::path maildir_;
};

TEST_F(SenderCheckTest, VerdictsFromThreeOnMoveWithTheirTag) {
    struct Case {
        int32_t verdict;  // 100: the empty reply
        bool moved;
        std::string tag;
    } cases[] = {
        {0, false, {}},
        {1, false, {}},
        {2, false, {}},
        {100, false, {}},
        {3, true, std::string(GetVerdictTag(3))},
        {4, true, "[Başka bir websiteyi taklid ederek kişisel bilgilerinizi çalabilir]"},
        {5, true, std::string(GetVerdictTag(5))},
        {6, true, "[Spam gönderilmesini kolaylaştırmak için kullanılabilir]"},
        {7, true, "[Organize bir siber saldırının parçası olabilir]"},
        {8, true, "[Şüpheli]"},
        {9, true, {}},
        {-1, true, {}},
    };
    for (const Case& c : cases) {
        const std::string sender = "s" + std::to_string(c.verdict) + "@x.test";
        if (c.verdict != 100) verdicts_[std::u16string(sender.begin(), sender.end())] = c.verdict;
        const std::string name = "m" + std::to_string(c.verdict);
        const std::string bytes = "From: '" + sender + "'\nSubject: Hi\n\nbody " + name + "\n";
        Put(name, bytes);
        const CheckOutcome outcome = Check(name);
        if (!c.moved) {
            EXPECT_EQ(outcome.result, c.verdict == 100 ? CheckResult::NoVerdict : CheckResult::Clean)
                << c.verdict;
            EXPECT_EQ(ReadFile(maildir_ / "new" / name), bytes) << c.verdict;
            continue;
        }
        ASSERT_EQ(outcome.result, CheckResult::Moved) << c.verdict << " " << outcome.detail;
        EXPECT_EQ(outcome.detail, (maildir_ / ".INFECTED/new" / name).string());
        EXPECT_FALSE(fs::exists(maildir_ / "new" / name));
        const std::string tagged = c.tag.empty() ? "" : EncodeWords(c.tag);
        EXPECT_EQ(ReadFile(maildir_ / ".INFECTED/new" / name),
                  "From: '" + sender + "'\nSubject: Hi " + tagged + "\n\nbody " + name + "\n")
            << c.verdict;
    }
    EXPECT_TRUE(Names(maildir_ / ".INFECTED/tmp").empty());
    EXPECT_TRUE(fs::is_directory(maildir_ / ".INFECTED/cur"));
    // The apostrophes never reached the service.
    for (const ServiceRequest& r : service_.Requests(ServiceRequestKind::ScanEmailSender)) {
        EXPECT_EQ(r.ArgumentAs<ServiceScanEmailSenderRequest>()->SenderAddress.find(u'\''),
                  std::u16string::npos);
    }
}

TEST_F(SenderCheckTest, MovesKeepEveryByteAndNeverFollowLinks) {
    verdicts_[u"bad@x.test"] = 3;
    // A body far beyond what is read for the header block arrives whole.
    std::string body;
    for (size_t i = 0; body.size() < 3 * kMaxHeaderBytes; ++i) body += static_cast<char>(i * 7);
    const std::string head = "From: bad@x.test\r\nSubject: Big\r\n\r\n";
    Put("big", head + body);
    // A name already taken in .INFECTED/new: the copy gets a fresh name, nothing is replaced.
    fs::create_directories(maildir_ / ".INFECTED/new");
    std::ofstream(maildir_ / ".INFECTED/new/big") << "older";
    const CheckOutcome outcome = Check("big");
    ASSERT_EQ(outcome.result, CheckResult::Moved) << outcome.detail;
    EXPECT_NE(outcome.detail, (maildir_ / ".INFECTED/new/big").string());
    EXPECT_EQ(ReadFile(maildir_ / ".INFECTED/new/big"), "older");
    const std::string moved = ReadFile(outcome.detail);
    EXPECT_EQ(moved.substr(moved.find("\r\n\r\n") + 4), body);
    EXPECT_FALSE(fs::exists(maildir_ / "new/big"));

    // A message that is a link is not read; an .INFECTED that is a link is not written.
    const fs::path outside = fs::path(root_.Path()) / "outside";
    fs::create_directories(outside / "new");
    std::ofstream(outside / "target") << "From: bad@x.test\nSubject: x\n\nsecret\n";
    fs::create_symlink(outside / "target", maildir_ / "new/link");
    EXPECT_EQ(Check("link").result, CheckResult::Refused);
    EXPECT_TRUE(fs::is_symlink(maildir_ / "new/link"));

    fs::rename(maildir_ / ".INFECTED", fs::path(root_.Path()) / "old-infected");
    fs::create_directory_symlink(outside, maildir_ / ".INFECTED");
    const std::string bytes = "From: bad@x.test\nSubject: x\n\nbody\n";
    Put("kept", bytes);
    EXPECT_EQ(Check("kept").result, CheckResult::Failed);
    EXPECT_EQ(ReadFile(maildir_ / "new/kept"), bytes);
    EXPECT_TRUE(Names(outside / "new").empty());
    EXPECT_FALSE(fs::exists(outside / "tmp"));

    // A Maildir whose new/ is a link is refused.
    const fs::path linked = fs::path(root_.Path()) / "linked";
    fs::create_directories(linked / "cur");
    fs::create_directory_symlink(outside / "new", linked / "new");
    std::string error;
    EXPECT_FALSE(Maildir::Open(linked.string(), &error));
    EXPECT_NE(error.find("no Maildir"), std::string::npos);
}

// A flagged message carries one tag: judged again, in .INFECTED or back outside it, its
// subject stays; one in .INFECTED without its tag gets it there and stays.
TEST_F(SenderCheckTest, AFlaggedMessageCarriesOneTag) {
    verdicts_[u"bad@x.test"] = 3;
    verdicts_[u"odd@x.test"] = 9;  // a verdict without a tag text
    const std::string tag(GetVerdictTag(3));
    const fs::path infected = maildir_ / ".INFECTED";
    for (const char* sub : {"tmp", "new", "cur"}) fs::create_directories(infected / sub);
    struct Case {
        std::string name;
        bool inInfected;
        Subfolder sub;
        std::string subject;
        std::string sender = "bad@x.test";
        CheckResult result;
        std::string expectedSubject;  // of the file the check leaves
    } cases[] = {
        {"untagged", true, Subfolder::New, "Hi", "bad@x.test", CheckResult::TaggedInPlace,
         "Hi " + EncodeWords(tag)},
        {"encoded:2,S", true, Subfolder::Cur, "Hi " + EncodeWords(tag), "bad@x.test",
         CheckResult::AlreadyTagged, "Hi " + EncodeWords(tag)},
        {"plain", true, Subfolder::New, "Hi " + tag + "  ", "bad@x.test",
         CheckResult::AlreadyTagged, "Hi " + tag + "  "},
        {"no-tag-text", true, Subfolder::New, "Hi", "odd@x.test", CheckResult::AlreadyTagged, "Hi"},
        {"moved-back", false, Subfolder::New, "Hi\n " + EncodeWords(tag), "bad@x.test",
         CheckResult::Moved, "Hi\n " + EncodeWords(tag)},
        {"other-tag", false, Subfolder::New, "Hi " + EncodeWords(std::string(GetVerdictTag(4))),
         "bad@x.test", CheckResult::Moved,
         "Hi " + EncodeWords(std::string(GetVerdictTag(4))) + " " + EncodeWords(tag)},
    };
    for (const Case& c : cases) {
        const fs::path box = c.inInfected ? infected : maildir_;
        const fs::path folder = box / SubfolderName(c.sub);
        const std::string bytes =
            "From: " + c.sender + "\nSubject: " + c.subject + "\n\nbody " + c.name + "\n";
        std::ofstream(folder / c.name, std::ios::binary) << bytes;
        const std::vector<std::string> before = Names(folder);
        std::string error;
        auto opened = Maildir::Open(box.string(), &error);
        ASSERT_TRUE(opened) << error;
        const CheckOutcome outcome = ScanMailItem(*opened, c.sub, c.name, context_);
        ASSERT_EQ(outcome.result, c.result) << c.name << " " << outcome.detail;
        const std::string expected =
            "From: " + c.sender + "\nSubject: " + c.expectedSubject + "\n\nbody " + c.name + "\n";
        if (c.result == CheckResult::AlreadyTagged) {
            EXPECT_EQ(ReadFile(folder / c.name), bytes) << c.name;
            EXPECT_EQ(Names(folder), before) << c.name;
            continue;
        }
        EXPECT_FALSE(fs::exists(folder / c.name)) << c.name;
        EXPECT_EQ(ReadFile(outcome.detail), expected) << c.name;
        if (c.result == CheckResult::TaggedInPlace) {
            // A new message of the same folder: same number of files, a fresh name.
            EXPECT_EQ(fs::path(outcome.detail).parent_path(), folder);
            EXPECT_EQ(Names(folder).size(), before.size()) << c.name;
        } else {
            EXPECT_EQ(fs::path(outcome.detail), infected / SubfolderName(c.sub) / c.name);
        }
    }
    EXPECT_TRUE(Names(infected / "tmp").empty());
}

// The mail client reads the message (new/ to cur/, with flags) while the service is asked:
// it is moved from where it is then, under the name it has then, and nothing stays behind.
TEST_F(SenderCheckTest, AMessageReadWhileAskedMovesFromWhereItIsThen) {
    struct ReadMeanwhile final : SenderVerdictSource {
        fs::path from, to;
        SenderVerdictReply SenderVerdict(const std::u16string&) override {
            fs::rename(from, to);
            return {true, 3};
        }
    } source;
    source.from = maildir_ / "new/m";
    source.to = maildir_ / "cur/m:2,S";
    Put("m", "From: bad@x.test\nSubject: x\n\nbody\n");
    std::string error;
    auto box = Maildir::Open(maildir_.string(), &error);
    const CheckOutcome outcome = ScanMailItem(*box, Subfolder::New, "m", source);
    ASSERT_EQ(outcome.result, CheckResult::Moved) << outcome.detail;
    EXPECT_EQ(fs::path(outcome.detail), maildir_ / ".INFECTED/cur/m:2,S");
    EXPECT_TRUE(Names(maildir_ / "new").empty());
    EXPECT_TRUE(Names(maildir_ / "cur").empty());
}

TEST_F(SenderCheckTest, AServiceThatDoesNotAnswerLeavesTheMessage) {
    Kestrin::Concurrency::ManualResetEvent release;
    service_.Answer(ServiceRequestKind::ScanEmailSender, [&](const ServiceRequest&) {
        Kestrin::Concurrency::WaitHandle::WaitAny({release}, std::chrono::seconds(30));
        return SerializedObject();
    });
    OutlookAddinContext impatient(connector_, {std::chrono::seconds(20), 300ms});
    const std::string bytes = "From: bad@x.test\nSubject: x\n\nbody\n";
    Put("m", bytes);
    std::string error;
    auto box = Maildir::Open(maildir_.string(), &error);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ScanMailItem(*box, Subfolder::New, "m", impatient).result, CheckResult::NoAnswer);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    release.Set();
    EXPECT_EQ(ReadFile(maildir_ / "new/m"), bytes);
    EXPECT_FALSE(fs::exists(maildir_ / ".INFECTED"));
}

}  // namespace
}  // namespace Velnor::Mail
