// Other users of the running service, for the integration tests: a role is a test of the
// same program run again under another uid (Spawn), told the test's root and a folder of
// signals through its environment; the test and its roles take turns by the files they
// put in that folder.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "support/service_session.h"

namespace user_roles {

using namespace service_session;

// Set in the environment of a role: the test's root, and the folder of signals.
inline constexpr const char* kRootVariable = "VELNOR_ROLE_ROOT";
inline constexpr const char* kSignalsVariable = "VELNOR_ROLE_SIGNALS";

// Puts up the signal `name` (with a text) at once, whole.
inline void Signal(const std::string& folder, const std::string& name,
                   const std::string& text = "") {
    const std::string path = folder + "/" + name;
    std::ofstream(path + ".tmp") << text;
    fs::rename(path + ".tmp", path);
}

// The text of the signal `name` once it is up; nothing when it did not come within a minute.
inline std::optional<std::string> AwaitSignal(const std::string& folder, const std::string& name) {
    const std::string path = folder + "/" + name;
    if (!Eventually([&] { return fs::exists(path); }, std::chrono::seconds(60)))
        return std::nullopt;
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A folder or file under root, made with its owner and mode, for a test's users to meet.
inline void Own(const std::string& root, const std::string& name, uid_t uid, gid_t gid,
                mode_t mode) {
    const std::string path = root + "/" + name;
    ASSERT_EQ(::chown(path.c_str(), uid, gid), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}
inline void MakeFolder(const std::string& root, const std::string& name, uid_t uid, gid_t gid,
                       mode_t mode) {
    fs::create_directories(root + "/" + name);
    Own(root, name, uid, gid, mode);
}
inline void MakeFile(const std::string& root, const std::string& name, const std::string& content,
                     uid_t uid, gid_t gid, mode_t mode) {
    std::ofstream(root + "/" + name, std::ios::binary) << content;
    Own(root, name, uid, gid, mode);
}

// The task an event of a scan names, or 0.
inline int64_t TaskOf(const ServiceEvent& event) {
    switch (event.Kind) {
        case EK::TaskBegin:
            return event.ArgumentAs<ServiceTaskBeginEventArgument>()->TaskId;
        case EK::TaskEnd:
            return event.ArgumentAs<ServiceScanTaskEndArgument>()->TaskId;
        case EK::FileBegin:
            return event.ArgumentAs<ServiceFileBeginEventArgument>()->TaskId;
        case EK::FileEnd:
            return event.ArgumentAs<ServiceFileEndEventArgument>()->TaskId;
        default:
            return 0;
    }
}

// Runs the test `test` ("Suite.Name") of this program as uid and gid with the environment
// given besides; its pid.
inline pid_t StartRole(const std::string& test, uid_t uid, gid_t gid,
                       std::map<std::string, std::string> environment) {
    testing_support::SpawnOptions options;
    options.environment = std::move(environment);
    options.uid = uid;
    options.gid = gid;
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    return testing_support::Spawn({self, "--gtest_filter=" + test}, options).Release();
}

// The role's exit status (128 when it did not exit by itself).
inline int WaitRole(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

}  // namespace user_roles
