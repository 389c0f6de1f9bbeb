#include "platform/identity/device_identity.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "platform/com/guid.h"
#include "platform/locations.h"
#include "platform/text.h"

namespace platform::identity {

namespace {

// A machine fact file: the copy under the root prefix when there is one (tests, and
// instances side by side that are given a machine of their own), else the system's.
std::string MachineFile(const std::string& path) {
    std::string prefixed = platform::UnderRoot(path);
    return ::access(prefixed.c_str(), F_OK) == 0 ? prefixed : path;
}

}  // namespace

std::u16string Structure::StringAt(uint8_t number) const {
    if (number == 0 || number > strings_.size()) return {};
    return strings_[number - 1];
}

uint8_t Structure::ByteAt(size_t offset) const {
    if (offset < 4 || offset - 4 >= formatted_.size()) return 0;
    return formatted_[offset - 4];
}

SystemInformationStructure::SystemInformationStructure(SmbiosHeader header,
                                                       std::vector<uint8_t> formatted,
                                                       std::vector<std::u16string> strings)
    : Structure(header, std::move(formatted), std::move(strings)) {
    auto text = [this](size_t offset) {
        return Covers(offset, 1) ? StringAt(ByteAt(offset)) : std::u16string();
    };
    manufacturer = text(4);
    productName = text(5);
    version = text(6);
    serialNumber = text(7);
    if (Covers(8, 16)) {
        for (size_t i = 0; i < 16; ++i) uuid[i] = ByteAt(8 + i);
    }
    if (Covers(24, 1)) wakeUpType = ByteAt(24);
    skuNumber = text(25);
    family = text(26);
}

std::vector<uint8_t> SmbiosInformation::QueryRawTables() {
    std::ifstream in(MachineFile("/sys/firmware/dmi/tables/DMI"), std::ios::binary);
    if (!in) return {};
    // The table is at most a few kilobytes; a bound keeps an odd file from being read whole.
    constexpr size_t kMaxTable = 1 << 20;
    std::vector<uint8_t> table;
    char buffer[4096];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        table.insert(table.end(), buffer, buffer + in.gcount());
        if (table.size() > kMaxTable) return {};
    }
    return table;
}

void SmbiosInformation::Load() { Load(QueryRawTables()); }

bool SmbiosInformation::ReadStructureHeader(SmbiosHeader& header) {
    if (table_.size() - cursor_ < 4) return false;
    header.type = table_[cursor_];
    header.length = table_[cursor_ + 1];
    header.handle = static_cast<uint16_t>(table_[cursor_ + 2] | (table_[cursor_ + 3] << 8));
    cursor_ += 4;
    return true;
}

void SmbiosInformation::Load(std::vector<uint8_t> table) {
    table_ = std::move(table);
    cursor_ = 0;
    while (cursor_ < table_.size()) {
        SmbiosHeader header;
        if (!ReadStructureHeader(header)) return;
        if (header.type == 127) return;
        size_t formattedSize = header.length >= 5 ? header.length - 4 : 0;
        if (table_.size() - cursor_ < formattedSize) return;
        std::vector<uint8_t> formatted(table_.begin() + cursor_,
                                       table_.begin() + cursor_ + formattedSize);
        cursor_ += formattedSize;

        // The string set ends with two NULs; an empty set is just the two NULs.
        std::vector<std::u16string> strings;
        if (table_.size() - cursor_ < 2) return;
        if (table_[cursor_] == 0 && table_[cursor_ + 1] == 0) {
            cursor_ += 2;
        } else {
            if (table_[cursor_] == 0) ++cursor_;
            for (;;) {
                auto end = std::find(table_.begin() + cursor_, table_.end(), uint8_t{0});
                if (end == table_.end()) return;
                std::u16string text;
                for (auto it = table_.begin() + cursor_; it != end; ++it) text.push_back(*it);
                strings.push_back(std::move(text));
                cursor_ = static_cast<size_t>(end - table_.begin()) + 1;
                if (cursor_ >= table_.size()) return;
                if (table_[cursor_] == 0) {
                    ++cursor_;
                    break;
                }
            }
        }
        if (header.type == 1) {
            system_ = SystemInformationStructure(header, std::move(formatted), std::move(strings));
        }
    }
}

std::u16string GetMachineSid() {
    std::ifstream in(MachineFile("/etc/machine-id"));
    std::string line;
    if (!std::getline(in, line)) return {};
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return platform::FromUtf8(line);
}

std::u16string GetComputerHostName() {
    char name[1024] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return platform::FromUtf8(name);
}

std::u16string GetComputerDnsName() {
    char name[1024] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    addrinfo* found = nullptr;
    std::u16string result = platform::FromUtf8(name);
    if (::getaddrinfo(name, nullptr, &hints, &found) == 0) {
        if (found != nullptr && found->ai_canonname != nullptr) {
            result = platform::FromUtf8(found->ai_canonname);
        }
        ::freeaddrinfo(found);
    }
    return result;
}

DeviceIdentity ComputeDeviceIdentity(const DeviceIdentityInputs& inputs) {
    std::u16string stored = inputs.stored;
    GUID parsed{};
    bool storedIsNil = platform::com::ParseGuid(stored, parsed) && parsed == GUID{};

    SmbiosInformation smbios;
    smbios.Load(inputs.smbiosTable);
    const auto& uuid = smbios.SystemInformation().uuid;
    std::u16string uuidText;
    if (std::any_of(uuid.begin(), uuid.end(), [](uint8_t b) { return b != 0; })) {
        // The SMBIOS UUID keeps its first three fields little-endian, as a GUID does.
        GUID guid{};
        static_assert(sizeof guid == 16);
        std::copy(uuid.begin(), uuid.end(), reinterpret_cast<uint8_t*>(&guid));
        uuidText = platform::com::GuidText<char16_t>(guid);
    }
    if (stored.empty() || storedIsNil) stored = uuidText.empty() ? inputs.machineSid : uuidText;

    auto hashOf = [&](const std::u16string& text) {
        return text.empty() || !inputs.sha256 ? std::u16string() : inputs.sha256(text);
    };
    DeviceIdentity identity;
    identity.deviceUniqueId = stored;
    identity.identifiers = {{1, hashOf(uuidText)},
                            {2, hashOf(inputs.machineSid)},
                            {3, inputs.hostName},
                            {4, inputs.dnsName}};
    return identity;
}

}  // namespace platform::identity
