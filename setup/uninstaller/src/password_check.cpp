#include <chrono>
#include <cstring>

#include "ipc/kinds.h"
#include "ipc/pipe.h"
#include "setup/uninstaller.h"

namespace Uninstaller {
namespace {

const std::u16string kRequestPipe = u"\\\\.\\pipe\\velnor";
// The service's settings-password check: the uninstall password is the settings password.
constexpr int32_t kVerifyPasswordRequest = static_cast<int32_t>(ServiceRequestKind::VerifySettingsPassword);
constexpr int32_t kVerifyPasswordResponse = static_cast<int32_t>(ServiceResponseKind::VerifySettingsPassword);
// A busy or restarting service is given this long to take the connection.
constexpr auto kConnectLimit = std::chrono::seconds(5);
constexpr int kReplyLimitMs = 30000;

void PutInt32(std::vector<uint8_t>& bytes, int32_t value) {
    auto u = static_cast<uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(u >> shift));
}

}  // namespace

std::vector<uint8_t> VerifyPasswordMessage(const std::u16string& password) {
    std::vector<uint8_t> bytes;
    PutInt32(bytes, kVerifyPasswordRequest);
    PutInt32(bytes, static_cast<int32_t>(password.size()));
    for (char16_t unit : password) {
        bytes.push_back(static_cast<uint8_t>(unit & 0xff));
        bytes.push_back(static_cast<uint8_t>(unit >> 8));
    }
    return bytes;
}

std::optional<bool> ReadVerifyPasswordReply(const uint8_t* data, size_t size) {
    if (data == nullptr || size < 5) return std::nullopt;
    uint32_t kind = 0;
    for (int i = 3; i >= 0; --i) kind = (kind << 8) | data[i];
    if (static_cast<int32_t>(kind) != kVerifyPasswordResponse) return std::nullopt;
    return data[4] != 0;
}

PasswordCheck VerifyPassword(const std::u16string& password, bool& fromService) {
    Kestrin::Pipe pipe(kRequestPipe, Kestrin::Pipe::ClientEnd, 3);
    if (!Kestrin::ConnectWithin(pipe, kConnectLimit)) return PasswordCheck::NoAnswer;
    pipe.SetIdleTimeout(kReplyLimitMs);
    std::vector<uint8_t> message = VerifyPasswordMessage(password);
    SerializedObject request(message.data(), message.size());
    std::memset(message.data(), 0, message.size());
    if (!pipe.WriteMessage(request)) return PasswordCheck::NoAnswer;
    SerializedObject reply = pipe.ReadMessage();
    pipe.Close();
    std::optional<bool> valid = ReadVerifyPasswordReply(reply.Data(), static_cast<size_t>(reply.Length()));
    if (!valid) return PasswordCheck::NoAnswer;
    fromService = *valid;
    return *valid ? PasswordCheck::Accepted : PasswordCheck::Refused;
}

}  // namespace Uninstaller
