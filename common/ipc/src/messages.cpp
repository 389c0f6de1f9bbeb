#include "ipc/messages.h"

#include <iomanip>

#include "kestrin/string_util.h"
#include "platform/text.h"

namespace wire {

void PrintValue(std::ostream& out, bool value) { out << (value ? "true" : "false"); }
void PrintValue(std::ostream& out, uint8_t value) { out << int(value); }
void PrintValue(std::ostream& out, int32_t value) { out << value; }
void PrintValue(std::ostream& out, int64_t value) { out << value; }
void PrintValue(std::ostream& out, const std::u16string& value) {
    out << std::quoted(platform::ToUtf8(value));
}
void PrintValue(std::ostream& out, const std::string& value) { out << std::quoted(value); }
void PrintValue(std::ostream& out, const std::vector<uint8_t>& value) {
    const auto flags = out.flags();
    out << std::hex << std::setfill('0');
    for (uint8_t byte : value) out << std::setw(2) << int(byte);
    out.flags(flags);
}

}  // namespace wire

ServiceEncrptionStruct::ServiceEncrptionStruct(const void* bytes, uint64_t length) {
    BinaryReader reader(SerializedObject(bytes, length));
    Deserialize(reader);
}

void ServiceEncrptionStruct::Serialize(BinaryWriter& writer) const {
    wire::WriteFields<ServiceEncrptionStruct>(writer, *this);
}

void ServiceEncrptionStruct::Deserialize(BinaryReader& reader) {
    Value.clear();
    wire::ReadFields<ServiceEncrptionStruct>(reader, *this);
    Kestrin::StringUtil::TrimTrailingNulls(Value);
}
