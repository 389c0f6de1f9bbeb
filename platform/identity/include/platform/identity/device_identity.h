// The computer's identity: the SMBIOS system-information structure (type 1) with its
// hardware UUID, the machine identity (/etc/machine-id, where Windows has its machine SID),
// the host names, and the rule that chooses the device unique id and keeps it.
//
// SmbiosInformation walks a raw SMBIOS structure table (as /sys/firmware/dmi/tables/DMI
// holds it) and never reads past its end: a header, formatted area or string set that
// would run past the end ends the walk, keeping what was read. Pure apart from the
// readers of the system's files; safe from any thread on separate objects.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform::identity {

struct SmbiosHeader {
    uint32_t type = 0;
    uint32_t length = 0;  // of the formatted area, header included
    uint16_t handle = 0;
};

// One SMBIOS structure.
class Structure {
  public:
    Structure() = default;
    Structure(SmbiosHeader header, std::vector<uint8_t> formatted,
              std::vector<std::u16string> strings)
        : header_(header), formatted_(std::move(formatted)), strings_(std::move(strings)) {}
    virtual ~Structure() = default;

    const SmbiosHeader& Header() const { return header_; }
    // String number `number` (1-based); empty for 0 or a number beyond the set.
    std::u16string StringAt(uint8_t number) const;
    // The byte at a structure offset (header included); 0 beyond the formatted area.
    uint8_t ByteAt(size_t offset) const;
    bool Covers(size_t offset, size_t size) const { return offset + size <= header_.length; }

  protected:
    SmbiosHeader header_;
    std::vector<uint8_t> formatted_;  // the bytes from offset 4 up to the length
    std::vector<std::u16string> strings_;
};

// SMBIOS type 1.
class SystemInformationStructure : public Structure {
  public:
    SystemInformationStructure() = default;
    SystemInformationStructure(SmbiosHeader header, std::vector<uint8_t> formatted,
                               std::vector<std::u16string> strings);

    std::u16string manufacturer, productName, version, serialNumber;
    std::array<uint8_t, 16> uuid{};  // in stored order
    uint8_t wakeUpType = 0;
    std::u16string skuNumber, family;
};

class SmbiosInformation {
  public:
    virtual ~SmbiosInformation() = default;

    // The raw structure table of this machine (/sys/firmware/dmi/tables/DMI; the copy
    // under VELNOR_ROOT when there is one), or an empty vector when it cannot be read.
    static std::vector<uint8_t> QueryRawTables();

    // Walks the table given (the machine's own by default), keeping the last type-1
    // structure.
    void Load();
    void Load(std::vector<uint8_t> table);

    const SystemInformationStructure& SystemInformation() const { return system_; }

  private:
    // The header at the cursor, the cursor then 4 further; false past the end.
    bool ReadStructureHeader(SmbiosHeader& header);

    std::vector<uint8_t> table_;
    size_t cursor_ = 0;
    SystemInformationStructure system_;
};

// {kind, value}: 1 SHA-256 of the UUID text, 2 SHA-256 of the machine identity, 3 the host
// name, 4 the fully qualified name.
struct DeviceIdentifier {
    int32_t kind = 0;
    std::u16string value;
};

// The machine identity: the text of /etc/machine-id (the copy under VELNOR_ROOT when
// there is one), without its line end; empty when it cannot be read.
std::u16string GetMachineSid();
// gethostname; empty on failure.
std::u16string GetComputerHostName();
// The canonical name getaddrinfo gives the host name; the host name when it gives none.
std::u16string GetComputerDnsName();

struct DeviceIdentityInputs {
    std::u16string stored;  // SystemInfo.DeviceUniqueId
    std::vector<uint8_t> smbiosTable;
    std::u16string machineSid;
    std::u16string hostName;
    std::u16string dnsName;
    // Upper-case hexadecimal SHA-256 of the text's UTF-16LE units; empty when unavailable.
    std::function<std::u16string(std::u16string_view)> sha256;
};

struct DeviceIdentity {
    std::u16string deviceUniqueId;  // to be stored back, also when unchanged
    std::vector<DeviceIdentifier> identifiers;
};

// The stored id stays; an empty or all-zero GUID id is replaced by the SMBIOS UUID text
// (8-4-4-4-12, lower case, the first three groups byte-swapped), else by the machine
// identity.
DeviceIdentity ComputeDeviceIdentity(const DeviceIdentityInputs& inputs);

}  // namespace platform::identity
