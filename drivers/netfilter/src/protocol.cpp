#include "netfilter/protocol.h"

#include <cerrno>
#include <cstring>

#include "platform/driver_daemon.h"

namespace netfilter {
namespace {

void Put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t Get64(const uint8_t* p) { return uint64_t(Get32(p)) | uint64_t(Get32(p + 4)) << 32; }

}  // namespace

std::string DevicePath() {
    return platform::drivers::DriverFolder() + "/" + kDaemonName + ".device";
}

int StatusErrno(Status status) {
    switch (status) {
        case Status::Success: return 0;
        case Status::InvalidParameter: return EINVAL;
        case Status::InvalidDeviceRequest: return ENOTTY;
        case Status::InsufficientResources: return ENOMEM;
        case Status::Cancelled: return ECANCELED;
        case Status::InvalidDeviceState: return EBADFD;
    }
    return EIO;
}

std::array<uint8_t, kHeaderSize> EncodeHeader(const IoctlHeader& header) {
    std::array<uint8_t, kHeaderSize> out{};
    Put16(&out[0], header.magic);
    out[2] = header.version;
    out[3] = header.selector;
    Put64(&out[4], header.argument);
    return out;
}

IoctlHeader DecodeHeader(std::span<const uint8_t, kHeaderSize> bytes) {
    return {Get16(&bytes[0]), bytes[2], bytes[3], Get64(&bytes[4])};
}

std::array<uint8_t, kAddressSize> EncodeAddress(const Address& address) {
    std::array<uint8_t, kAddressSize> out{};
    Put32(&out[0], address.interfaceIndex);
    Put32(&out[4], address.subInterfaceIndex);
    out[8] = address.direction;
    return out;
}

Address DecodeAddress(std::span<const uint8_t, kAddressSize> bytes) {
    return {Get32(&bytes[0]), Get32(&bytes[4]), bytes[8]};
}

std::vector<uint8_t> EncodeProgram(std::span<const Instruction> program) {
    std::vector<uint8_t> out(program.size() * kInstructionSize);
    uint8_t* p = out.data();
    for (const Instruction& in : program) {
        p[0] = in.field;
        p[1] = in.test;
        Put16(p + 2, in.success);
        Put16(p + 4, in.failure);
        for (int i = 0; i < 4; ++i) Put32(p + 6 + 4 * i, in.arg[i]);
        p += kInstructionSize;
    }
    return out;
}

std::optional<std::vector<Instruction>> DecodeProgram(std::span<const uint8_t> bytes) {
    if (bytes.size() % kInstructionSize != 0) return std::nullopt;
    std::vector<Instruction> program(bytes.size() / kInstructionSize);
    const uint8_t* p = bytes.data();
    for (Instruction& in : program) {
        in.field = p[0];
        in.test = p[1];
        in.success = Get16(p + 2);
        in.failure = Get16(p + 4);
        for (int i = 0; i < 4; ++i) in.arg[i] = Get32(p + 6 + 4 * i);
        p += kInstructionSize;
    }
    return program;
}

bool CarriesData(uint32_t code) {
    return code != uint32_t(ControlCode::Recv) && code != uint32_t(ControlCode::GetParam);
}

std::vector<uint8_t> EncodeRequest(uint32_t code, uint32_t id, uint32_t bufferLength,
                                   const std::array<uint8_t, kHeaderSize>& header,
                                   const std::array<uint8_t, kAddressSize>& address,
                                   std::span<const uint8_t> data) {
    std::vector<uint8_t> out(kRequestPrefix + data.size());
    Put32(&out[0], code);
    Put32(&out[4], id);
    Put32(&out[8], bufferLength);
    std::memcpy(&out[12], header.data(), kHeaderSize);
    std::memcpy(&out[24], address.data(), kAddressSize);
    if (!data.empty()) std::memcpy(&out[kRequestPrefix], data.data(), data.size());
    return out;
}

std::vector<uint8_t> EncodeRequest(const Request& request) {
    return EncodeRequest(request.code, request.id, request.bufferLength, request.header, request.address,
                         request.data);
}

std::optional<Request> DecodeRequest(std::span<const uint8_t> message) {
    if (message.size() < kRequestPrefix) return std::nullopt;
    Request request;
    request.code = Get32(&message[0]);
    request.id = Get32(&message[4]);
    request.bufferLength = Get32(&message[8]);
    std::memcpy(request.header.data(), &message[12], kHeaderSize);
    std::memcpy(request.address.data(), &message[24], kAddressSize);
    size_t dataLength = message.size() - kRequestPrefix;
    if (CarriesData(request.code)) {
        if (dataLength != request.bufferLength) return std::nullopt;
        request.data.assign(message.begin() + kRequestPrefix, message.end());
    } else if (dataLength != 0) {
        return std::nullopt;
    }
    return request;
}

std::vector<uint8_t> EncodeAnswer(uint32_t id, Status status, uint32_t byteCount,
                                  const std::array<uint8_t, kAddressSize>& address,
                                  std::span<const uint8_t> data) {
    std::vector<uint8_t> out(kAnswerPrefix + data.size());
    Put32(&out[0], id);
    Put32(&out[4], uint32_t(status));
    Put32(&out[8], byteCount);
    std::memcpy(&out[12], address.data(), kAddressSize);
    if (!data.empty()) std::memcpy(&out[kAnswerPrefix], data.data(), data.size());
    return out;
}

std::vector<uint8_t> EncodeAnswer(const Answer& answer) {
    return EncodeAnswer(answer.id, answer.status, answer.byteCount, answer.address, answer.data);
}

std::optional<Answer> DecodeAnswer(std::span<const uint8_t> message) {
    if (message.size() < kAnswerPrefix) return std::nullopt;
    Answer answer;
    answer.id = Get32(&message[0]);
    answer.status = Status(Get32(&message[4]));
    answer.byteCount = Get32(&message[8]);
    std::memcpy(answer.address.data(), &message[12], kAddressSize);
    answer.data.assign(message.begin() + kAnswerPrefix, message.end());
    if (answer.data.size() > kMaxPacket) return std::nullopt;
    return answer;
}

}  // namespace netfilter
