// A program that links only the message library must not load the service's heavy
// libraries: the console tool, the UI, the tray and the plug-ins link it, and none of them
// should need SQLite, ICU, libblkid or OpenSSL to start. ldd lists what the dynamic loader
// would map for the program, its libraries' own dependencies included.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The loaded libraries' names (the part before " => "), one per ldd line.
std::vector<std::string> LoadedLibraries(const std::string& program, std::string& failure) {
    std::vector<std::string> names;
    const std::string command = "ldd '" + program + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        failure = "ldd could not be started";
        return names;
    }
    char line[4096];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string text(line);
        const size_t begin = text.find_first_not_of(" \t");
        if (begin == std::string::npos) continue;
        const size_t end = text.find_first_of(" \t\n", begin);
        names.push_back(text.substr(begin, end - begin));
    }
    const int status = ::pclose(pipe);
    if (status != 0) failure = "ldd failed on " + program;
    return names;
}

bool IsHeavy(const std::string& name) {
    // Library file names, with or without a folder in front.
    const std::string base = name.substr(name.find_last_of('/') + 1);
    for (const char* prefix : {"libsqlite3", "libicu", "libblkid", "libssl", "libcrypto"}) {
        if (base.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

void ExpectLight(const std::string& program) {
    std::string failure;
    const std::vector<std::string> names = LoadedLibraries(program, failure);
    ASSERT_TRUE(failure.empty()) << failure;
    // The list is real only if it shows what every C++ program loads.
    bool sawLibc = false;
    for (const std::string& name : names) {
        if (name.rfind("libc.so", 0) == 0) sawLibc = true;
        EXPECT_FALSE(IsHeavy(name)) << program << " loads " << name;
    }
    EXPECT_TRUE(sawLibc) << "ldd gave no library list for " << program;
}

TEST(LinkDependenciesTest, NamesTheHeavyLibrariesOnly) {
    for (const char* heavy : {"libsqlite3.so.0", "libicuuc.so.72", "libicui18n.so.72",
                              "libicudata.so.72", "libblkid.so.1", "libssl.so.3",
                              "libcrypto.so.3", "/usr/lib/x86_64-linux-gnu/libcrypto.so.3"}) {
        EXPECT_TRUE(IsHeavy(heavy)) << heavy;
    }
    for (const char* light : {"libc.so.6", "libstdc++.so.6", "libasan.so.8", "libubsan.so.1",
                              "libvelnor_rwlock.so", "linux-vdso.so.1", "libm.so.6"}) {
        EXPECT_FALSE(IsHeavy(light)) << light;
    }
}

TEST(LinkDependenciesTest, ProgramOverTheMessageLibraryLoadsNoHeavyLibrary) {
    ExpectLight(VELNOR_IPC_PROBE);
}

#ifdef VELNOR_SERVICE_CLIENT
TEST(LinkDependenciesTest, ServiceClientLoadsNoHeavyLibrary) { ExpectLight(VELNOR_SERVICE_CLIENT); }
#endif

}  // namespace
