// The watch of a folder that does not exist yet: it sits on the nearest folder above,
// moves down as the folders below come, tells of what is made in the folder itself, and
// moves up again when the folder goes.
#include "platform/nearest_folder_watch.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// True once the watch's descriptor is readable within a second and an event was of the
// folder watched.
bool Told(platform::NearestFolderWatch& watch) {
    pollfd ready{watch.Descriptor(), POLLIN, 0};
    return ::poll(&ready, 1, 1000) > 0 && watch.Changed();
}

TEST(NearestFolderWatchTest, FollowsTheFolderDownAsItComesAndUpAsItGoes) {
    char pattern[] = "/tmp/velnor-nearest-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    const fs::path target = root / "a" / "b";
    platform::NearestFolderWatch watch(target.string(), IN_CREATE | IN_MOVED_TO);
    ASSERT_TRUE(watch.Rewatch());

    fs::create_directory(root / "a");
    ASSERT_TRUE(Told(watch));
    ASSERT_TRUE(watch.Rewatch());
    fs::create_directory(target);
    ASSERT_TRUE(Told(watch));
    ASSERT_TRUE(watch.Rewatch());
    std::ofstream(target / "socket") << "";
    EXPECT_TRUE(Told(watch));

    // The folder gone: the watch goes back to the one above, and tells of it made again.
    fs::remove_all(target);
    EXPECT_TRUE(Told(watch));
    ASSERT_TRUE(watch.Rewatch());
    fs::create_directory(target);
    EXPECT_TRUE(Told(watch));
    fs::remove_all(root);
}

TEST(NearestFolderWatchTest, NoFolderNoWatch) {
    platform::NearestFolderWatch watch("", IN_CREATE);
    EXPECT_FALSE(watch.Rewatch());
    EXPECT_FALSE(watch.Watching());
}

}  // namespace
