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

}  // namespace
