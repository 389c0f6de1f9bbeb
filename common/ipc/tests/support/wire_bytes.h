// Little-endian byte builders for writing wire fixtures in tests, independent of the codec
// under test.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "ipc/wire.h"

namespace wire_bytes {

using Bytes = std::string;

inline Bytes I32(int32_t v) { return Bytes(reinterpret_cast<const char*>(&v), 4); }
inline Bytes I64(int64_t v) { return Bytes(reinterpret_cast<const char*>(&v), 8); }
inline Bytes B(bool v) { return Bytes(1, v ? '\1' : '\0'); }
inline Bytes W(const std::u16string& s) {
    return I32(int32_t(s.size())) + Bytes(reinterpret_cast<const char*>(s.data()), s.size() * 2);
}
inline Bytes N(const std::string& s) { return I32(int32_t(s.size())) + s; }
inline Bytes Hex(std::initializer_list<int> bytes) {
    Bytes out;
    for (int b : bytes) out.push_back(char(b));
    return out;
}
inline SerializedObject Message(const Bytes& bytes) {
    return SerializedObject(bytes.data(), bytes.size());
}
inline Bytes Of(const SerializedObject& message) {
    return Bytes(reinterpret_cast<const char*>(message.Data()), message.Length());
}
std::string ToHex(const Bytes& bytes);

}  // namespace wire_bytes
