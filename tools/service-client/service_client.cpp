// velnor-service-client [--wait SECONDS] [--request KIND]
//
// A small client of the protection service: connects to its request pipe (retrying every
// 300 ms for up to SECONDS, 10 by default), sends one request without argument (36,
// GetSystemInfo, by default) and prints the reply. Exit status 0 when a reply came, 1
// otherwise. Used to show a running service answering.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "ipc/envelopes.h"
#include "ipc/pipe.h"
#include "platform/text.h"

namespace {

void PrintSystemInfo(const ServiceSystemInfoResponse& info) {
    auto text = [](const std::u16string& value) { return platform::ToUtf8(value); };
    std::printf("ProgramVersion: %d\n", info.ProgramVersion);
    std::printf("DatabaseVersion: %d\n", info.DatabaseVersion);
    std::printf("EngineDatabaseDate: %lld\n", static_cast<long long>(info.ReservedDate1));
    std::printf("DatabaseDate: %lld\n", static_cast<long long>(info.DatabaseDate));
    std::printf("NotificationsDisabled: %d\n", info.NotificationsDisabled);
    std::printf("ComputerProtection: %d\n", info.ComputerProtection);
    std::printf("WebProtection: %d\n", info.WebProtection);
    std::printf("MailProtection: %d\n", info.ProtectionSwitch3);
    std::printf("RemovableDeviceProtection: %d\n", info.RemovableDeviceProtection);
    std::printf("RealTimeStartTime: %lld\n", static_cast<long long>(info.RealTimeStartTime));
    std::printf("DeviceUniqueId: %s\n", text(info.DeviceUniqueId).c_str());
    std::printf("AlertTimeoutCount: %d\n", info.AlertTimeoutCount);
    std::printf("SettingsPasswordSent: %d\n", !info.SettingsPassword.empty());
}

}  // namespace

int main(int argc, char** argv) {
    int waitSeconds = 10;
    int kind = static_cast<int>(ServiceRequestKind::GetSystemInfo);
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--wait") == 0) waitSeconds = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--request") == 0) kind = std::atoi(argv[i + 1]);
    }

    Kestrin::Pipe pipe(u"\\\\.\\pipe\\velnor", Kestrin::Pipe::ClientEnd, 3);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
    while (!pipe.Connect()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            std::fprintf(stderr, "The service does not answer on its pipe.\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    if (!pipe.WriteMessage(ServiceRequest::MakeSimple(static_cast<ServiceRequestKind>(kind)))) {
        std::fprintf(stderr, "The request could not be sent.\n");
        return 1;
    }
    SerializedObject reply = pipe.ReadMessage();
    if (pipe.GetState() != Kestrin::Pipe::Connected && reply.Empty()) {
        std::fprintf(stderr, "No reply.\n");
        return 1;
    }
    if (reply.Empty()) {
        std::printf("Empty reply (no response for kind %d)\n", kind);
        return 0;
    }
    try {
        ServiceResponse response;
        BinaryReader reader(reply);
        response.Deserialize(reader);
        std::printf("Response kind %d\n", static_cast<int>(response.Kind));
        if (auto info = response.ArgumentAs<ServiceSystemInfoResponse>()) PrintSystemInfo(*info);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Malformed reply: %s\n", error.what());
        return 1;
    }
    return 0;
}
