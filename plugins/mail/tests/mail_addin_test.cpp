#include "velnor/mail/mail_addin.h"

#include <gtest/gtest.h>

namespace Velnor::Mail {
namespace {

TEST(MailAddinCommandLine, Cases) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::string maildir;
        bool cur, watch;
        std::vector<std::string> messages;
    } cases[] = {
        {{"--maildir", "/m"}, true, "/m", false, false, {}},
        {{"--maildir", "/m", "--cur", "--watch"}, true, "/m", true, true, {}},
        {{"/m/new/a", "/m/cur/b:2,S"}, true, "", false, false, {"/m/new/a", "/m/cur/b:2,S"}},
        {{"--", "--watch"}, true, "", false, false, {"--watch"}},
        {{"--maildir"}, false},
        {{"--maildir", ""}, false},
        {{"--watch"}, true, "", false, true, {}},
        {{"--cur", "/m/new/a"}, false},
        {{"--cur", "--watch"}, true, "", true, true, {}},
        {{"--bogus", "/m"}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        AddinOptions options;
        std::string error;
        ASSERT_EQ(ParseAddinCommandLine(c.args, options, &error), c.ok) << testing::PrintToString(c.args);
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(options.maildir, c.maildir);
        EXPECT_EQ(options.cur, c.cur);
        EXPECT_EQ(options.watch, c.watch);
        EXPECT_EQ(options.messages, c.messages);
    }
}

TEST(MailAddinCommandLine, MessagePaths) {
    struct Case {
        std::string path;
        bool ok;
        std::string maildir, sub, name;
    } cases[] = {
        {"/home/u/Maildir/new/1.M2.host", true, "/home/u/Maildir", "new", "1.M2.host"},
        {"/home/u/Maildir/.Work/cur/1.M2.host:2,S", true, "/home/u/Maildir/.Work", "cur",
         "1.M2.host:2,S"},
        {"Maildir/new/x", true, "Maildir", "new", "x"},
        {"new/x", true, ".", "new", "x"},
        {"/new/x", true, "/", "new", "x"},
        {"/home/u/Maildir/tmp/x", false},
        {"/home/u/Maildir/new/", false},
        {"x", false},
    };
    for (const Case& c : cases) {
        std::string maildir, sub, name;
        ASSERT_EQ(SplitMessagePath(c.path, maildir, sub, name), c.ok) << c.path;
        if (!c.ok) continue;
        EXPECT_EQ(maildir, c.maildir) << c.path;
        EXPECT_EQ(sub, c.sub) << c.path;
        EXPECT_EQ(name, c.name) << c.path;
    }
}

}  // namespace
}  // namespace Velnor::Mail
