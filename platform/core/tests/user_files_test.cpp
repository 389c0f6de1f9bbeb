#include "platform/user_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

constexpr uid_t kNobody = 65534;

TEST(UserFilesTest, AUserOpensOnlyWhatItsOwnRightsAllow) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching file-system ids needs root";
    char pattern[] = "/tmp/user-files-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;
    ::chmod(dir.c_str(), 0755);
    const std::string open = (dir / "open").string(), secret = (dir / "secret").string();
    std::ofstream(open) << "for everyone\n";
    std::ofstream(secret) << "for root\n";
    ::chmod(open.c_str(), 0644);
    ::chmod(secret.c_str(), 0600);

    const platform::UserIdentity nobody = platform::IdentityOfUser(kNobody, kNobody);
    EXPECT_TRUE(platform::OpenAsUser(open, O_RDONLY, nobody));
    errno = 0;
    EXPECT_FALSE(platform::OpenAsUser(secret, O_RDONLY, nobody));
    EXPECT_EQ(errno, EACCES);
    // Root opens both, and the calling thread kept root's rights.
    EXPECT_TRUE(platform::OpenAsUser(secret, O_RDONLY, platform::IdentityOfUser(0, 0)));
    const int own = ::open(secret.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(own, 0);
    ::close(own);
    // A group the user is given opens what the group may read.
    ::chown(secret.c_str(), 0, 4242);
    ::chmod(secret.c_str(), 0640);
    platform::UserIdentity member = nobody;
    member.groups.push_back(4242);
    EXPECT_TRUE(platform::OpenAsUser(secret, O_RDONLY, member));
    EXPECT_FALSE(platform::OpenAsUser(secret, O_RDONLY, nobody));

    // Without links: a folder on the way that is a link is refused, for root too.
    std::filesystem::create_directory_symlink(dir, dir / "back");
    const std::string through = (dir / "back" / "open").string();
    EXPECT_TRUE(platform::OpenAsUser(through, O_RDONLY, nobody));
    EXPECT_TRUE(platform::OpenAsUserWithoutLinks(open, O_RDONLY, nobody));
    for (const platform::UserIdentity& who : {nobody, platform::IdentityOfUser(0, 0)}) {
        errno = 0;
        EXPECT_FALSE(platform::OpenAsUserWithoutLinks(through, O_RDONLY, who));
        EXPECT_EQ(errno, ELOOP);
    }
    EXPECT_FALSE(platform::OpenAsUserWithoutLinks(secret, O_RDONLY, nobody));
    std::filesystem::remove_all(dir);
}

// What a user could read itself, asked for a whole list at once: the permission bits and
// the folders on the way decide, a link anywhere on the way or at the end reads false, as
// does anything but a file or a folder.
TEST(UserFilesTest, ReadableByUserAsksTheUsersOwnRightsForEachPath) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching file-system ids needs root";
    char pattern[] = "/tmp/user-files-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;
    ::chmod(dir.c_str(), 0755);
    const auto file = [&](const char* name, mode_t mode) {
        const std::string path = (dir / name).string();
        std::ofstream(path) << "x\n";
        ::chmod(path.c_str(), mode);
        return path;
    };
    const std::string open = file("open", 0644), secret = file("secret", 0600);
    std::filesystem::create_directory(dir / "listed");
    std::filesystem::create_directory(dir / "closed");
    ::chmod((dir / "closed").c_str(), 0700);
    const std::string inClosed = (dir / "closed" / "inside").string();
    std::ofstream(inClosed) << "x\n";
    ::chmod(inClosed.c_str(), 0644);
    std::filesystem::create_symlink(open, dir / "link");
    std::filesystem::create_directory_symlink(dir, dir / "back");
    ::mkfifo((dir / "fifo").c_str(), 0666);

    struct Case {
        std::string path;
        bool nobody, root;
    } cases[] = {
        {open, true, true},
        {secret, false, true},
        {(dir / "listed").string() + "/", true, true},
        {(dir / "closed").string(), false, true},
        {inClosed, false, true},  // readable itself, behind a folder the user cannot search
        {(dir / "link").string(), false, false},
        {(dir / "back" / "open").string(), false, false},
        {(dir / "fifo").string(), false, false},
        {(dir / "missing").string(), false, false},
        {"", false, false},
    };
    std::vector<std::string> paths;
    for (const Case& c : cases) paths.push_back(c.path);
    const std::vector<bool> byNobody =
        platform::ReadableByUser(paths, platform::IdentityOfUser(kNobody, kNobody));
    const std::vector<bool> byRoot = platform::ReadableByUser(paths, platform::IdentityOfUid(0));
    ASSERT_EQ(byNobody.size(), paths.size());
    ASSERT_EQ(byRoot.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(byNobody[i], cases[i].nobody) << paths[i];
        EXPECT_EQ(byRoot[i], cases[i].root) << paths[i];
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
