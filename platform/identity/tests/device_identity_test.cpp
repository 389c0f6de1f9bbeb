#include "platform/identity/device_identity.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace {

using namespace platform::identity;

using Bytes = std::vector<uint8_t>;

// One SMBIOS structure: header, formatted bytes after it, then the string set.
Bytes StructureBytes(uint8_t type, const Bytes& formatted,
                     const std::vector<std::string>& strings) {
    Bytes out{type, static_cast<uint8_t>(4 + formatted.size()), 0x01, 0x00};
    out.insert(out.end(), formatted.begin(), formatted.end());
    if (strings.empty()) {
        out.insert(out.end(), {0, 0});
    } else {
        for (const std::string& text : strings) {
            out.insert(out.end(), text.begin(), text.end());
            out.push_back(0);
        }
        out.push_back(0);
    }
    return out;
}

// A type-1 structure of the full length (27) unless cut shorter.
Bytes SystemStructure(const Bytes& uuid, size_t length = 27) {
    Bytes formatted{1, 2, 3, 4};  // manufacturer, product, version, serial
    formatted.insert(formatted.end(), uuid.begin(), uuid.end());
    formatted.insert(formatted.end(), {6, 5, 6});  // wake-up type, SKU, family
    formatted.resize(length - 4);
    return StructureBytes(1, formatted, {"Maker", "Model", "1.0", "SN42", "SKU-7", "Family"});
}

const Bytes kUuid{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                  0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

Bytes Table(std::initializer_list<Bytes> structures) {
    Bytes table;
    for (const Bytes& s : structures) table.insert(table.end(), s.begin(), s.end());
    Bytes end = StructureBytes(127, {}, {});
    table.insert(table.end(), end.begin(), end.end());
    return table;
}

TEST(SmbiosTest, ReadsTheSystemStructureAmongOthers) {
    SmbiosInformation smbios;
    smbios.Load(Table({StructureBytes(0, {1, 2}, {"BIOS"}), SystemStructure(kUuid)}));
    const auto& system = smbios.SystemInformation();
    EXPECT_EQ(system.manufacturer, u"Maker");
    EXPECT_EQ(system.serialNumber, u"SN42");
    EXPECT_EQ(system.uuid[0], 0x00);
    EXPECT_EQ(system.uuid[15], 0xFF);
    EXPECT_EQ(system.wakeUpType, 6);
    EXPECT_EQ(system.skuNumber, u"SKU-7");
    EXPECT_EQ(system.family, u"Family");
}

TEST(SmbiosTest, ShortStructureAndBadStringNumbersGiveEmptyFields) {
    SmbiosInformation smbios;
    smbios.Load(Table({SystemStructure(kUuid, 25)}));
    EXPECT_EQ(smbios.SystemInformation().skuNumber, u"");
    EXPECT_EQ(smbios.SystemInformation().family, u"");
    EXPECT_EQ(smbios.SystemInformation().wakeUpType, 6);

    Bytes formatted(23, 0);
    formatted[0] = 0;  // string number 0
    formatted[1] = 9;  // beyond the set
    SmbiosInformation odd;
    odd.Load(Table({StructureBytes(1, formatted, {"only"})}));
    EXPECT_EQ(odd.SystemInformation().manufacturer, u"");
    EXPECT_EQ(odd.SystemInformation().productName, u"");
}

TEST(SmbiosTest, TruncatedTablesEndTheWalkWithoutReadingPastTheEnd) {
    Bytes full = Table({SystemStructure(kUuid)});
    for (size_t cut = 0; cut < full.size(); ++cut) {
        SmbiosInformation smbios;
        smbios.Load(Bytes(full.begin(), full.begin() + cut));  // ASan catches any overread
    }
    SmbiosInformation smbios;
    smbios.Load(Bytes(full.begin(), full.end() - 4));  // end marker gone: the walk still keeps it
    EXPECT_EQ(smbios.SystemInformation().manufacturer, u"Maker");
}

TEST(SmbiosTest, MachineTableFixture) {
    std::ifstream in(VELNOR_TEST_DATA_DIR "/dmi-table.bin", std::ios::binary);
    Bytes table{std::istreambuf_iterator<char>(in), {}};
    ASSERT_FALSE(table.empty());
    SmbiosInformation smbios;
    smbios.Load(table);
    DeviceIdentityInputs inputs;
    inputs.smbiosTable = table;
    EXPECT_EQ(ComputeDeviceIdentity(inputs).deviceUniqueId,
              u"33221100-5544-7766-8899-aabbccddeeff");
    EXPECT_EQ(smbios.SystemInformation().productName, u"Model");
}

std::u16string FakeHash(std::u16string_view text) { return u"H(" + std::u16string(text) + u")"; }

TEST(DeviceIdentityTest, ChoosesAndKeepsTheId) {
    struct Case {
        std::u16string stored;
        Bytes uuid;
        std::u16string sid;
        std::u16string expected;
    };
    const Bytes zero(16, 0);
    const Case cases[] = {
        {u"ABC", kUuid, u"m1", u"ABC"},
        {u"{00000000-0000-0000-0000-000000000000}", kUuid, u"m1",
         u"33221100-5544-7766-8899-aabbccddeeff"},
        {u"00000000000000000000000000000000", zero, u"m1", u"m1"},
        {u"", kUuid, u"m1", u"33221100-5544-7766-8899-aabbccddeeff"},
        {u"", zero, u"m1", u"m1"},
    };
    for (const Case& c : cases) {
        DeviceIdentityInputs inputs{
            c.stored, Table({SystemStructure(c.uuid)}), c.sid, u"host", u"host.example", FakeHash};
        DeviceIdentity identity = ComputeDeviceIdentity(inputs);
        EXPECT_EQ(identity.deviceUniqueId, c.expected);
        ASSERT_EQ(identity.identifiers.size(), 4u);
        bool hasUuid = c.uuid != zero;
        EXPECT_EQ(identity.identifiers[0].value,
                  hasUuid ? u"H(33221100-5544-7766-8899-aabbccddeeff)" : u"");
        EXPECT_EQ(identity.identifiers[1].value, u"H(" + c.sid + u")");
        EXPECT_EQ(identity.identifiers[2].value, u"host");
        EXPECT_EQ(identity.identifiers[3].kind, 4);
        EXPECT_EQ(identity.identifiers[3].value, u"host.example");
    }
}

}  // namespace
