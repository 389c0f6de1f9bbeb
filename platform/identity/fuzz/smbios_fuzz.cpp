// Walks the input as a raw SMBIOS structure table (as /sys/firmware/dmi/tables/DMI holds
// it) and reads the system-information fields the device identity is made of. The walk
// must never read past the table (ASan) and must keep what it read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/identity/device_identity.h"

using namespace platform::identity;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SmbiosInformation smbios;
    smbios.Load(std::vector<uint8_t>(data, data + size));
    const SystemInformationStructure& system = smbios.SystemInformation();
    // Strings come from the table: none can be longer than it.
    for (const auto* text : {&system.manufacturer, &system.productName, &system.version,
                             &system.serialNumber, &system.skuNumber, &system.family}) {
        if (text->size() > size) std::abort();
    }
    for (size_t offset = 0; offset < 0x20; ++offset) system.ByteAt(offset);
    for (int number = 0; number < 256; ++number) system.StringAt(static_cast<uint8_t>(number));

    DeviceIdentityInputs inputs;
    inputs.smbiosTable.assign(data, data + size);
    inputs.machineSid = u"m";
    if (ComputeDeviceIdentity(inputs).deviceUniqueId.empty()) std::abort();
    return 0;
}
