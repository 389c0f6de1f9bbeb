#include "ipc/wire.h"

#include <algorithm>
#include <bit>
#include <cstring>

static_assert(std::endian::native == std::endian::little,
              "the wire is little-endian and is copied as it lies in memory");

SerializedObject::SerializedObject(const void* data, uint64_t length) : length_(length) {
    if (length == 0) return;
    std::shared_ptr<uint8_t[]> bytes(new uint8_t[length]);
    if (data != nullptr) {
        std::memcpy(bytes.get(), data, length);
    } else {
        std::memset(bytes.get(), 0, length);
    }
    data_ = std::move(bytes);
}

void BinaryWriter::Reserve(uint64_t n) {
    if (n <= capacity_) return;
    const uint64_t capacity = (n + 31) & ~uint64_t{31};
    std::unique_ptr<uint8_t[]> grown(new uint8_t[capacity]);
    if (size_ != 0) std::memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    capacity_ = capacity;
}

uint8_t* BinaryWriter::Append(uint64_t count) {
    Reserve(size_ + count);
    uint8_t* at = data_.get() + size_;
    size_ += count;
    return at;
}

void BinaryWriter::WriteBool(bool value) { *Append(1) = value ? 1 : 0; }
void BinaryWriter::WriteByte(uint8_t value) { *Append(1) = value; }
void BinaryWriter::WriteInt32(int32_t value) { std::memcpy(Append(4), &value, 4); }
void BinaryWriter::WriteInt64(int64_t value) { std::memcpy(Append(8), &value, 8); }

void BinaryWriter::WriteUtf16(const char16_t* units, uint64_t count) {
    WriteBytes(units, count * 2);
}

void BinaryWriter::WriteBytes(const void* bytes, uint64_t count) {
    if (count == 0) return;
    std::memcpy(Append(count), bytes, count);
}

void BinaryWriter::WriteWString(const std::u16string& value) {
    WriteInt32(static_cast<int32_t>(value.size()));
    WriteUtf16(value.data(), value.size());
}

void BinaryWriter::WriteString(const std::string& value) {
    WriteInt32(static_cast<int32_t>(value.size()));
    WriteBytes(value.data(), value.size());
}

void BinaryWriter::Free() noexcept {
    data_.reset();
    size_ = 0;
    capacity_ = 0;
}

const uint8_t* BinaryReader::Take(uint64_t count) {
    if (count > Remaining()) {
        throw MessageFormatError("Message ends before the value it announces.");
    }
    const uint8_t* at = source_.Data() + position_;
    position_ += count;
    return at;
}

bool BinaryReader::ReadBool() { return *Take(1) != 0; }
uint8_t BinaryReader::ReadByte() { return *Take(1); }

int32_t BinaryReader::ReadInt32() {
    int32_t value;
    std::memcpy(&value, Take(4), 4);
    return value;
}

int64_t BinaryReader::ReadInt64() {
    int64_t value;
    std::memcpy(&value, Take(8), 8);
    return value;
}

int32_t BinaryReader::ReadCount(uint64_t min_item_size) {
    const int32_t count = ReadInt32();
    if (count < 0) throw MessageFormatError("Negative count in message.");
    if (static_cast<uint64_t>(count) > Remaining() / std::max<uint64_t>(min_item_size, 1)) {
        throw MessageFormatError("Count in message exceeds the bytes that remain.");
    }
    return count;
}

std::u16string BinaryReader::ReadWString() {
    const int32_t count = ReadCount(2);
    const uint8_t* units = Take(uint64_t(count) * 2);
    std::u16string text(count, u'\0');
    std::memcpy(text.data(), units, uint64_t(count) * 2);
    text.resize(std::char_traits<char16_t>::length(text.c_str()));
    return text;
}

std::string BinaryReader::ReadString() {
    const int32_t count = ReadCount(1);
    const char* bytes = reinterpret_cast<const char*>(Take(count));
    return std::string(bytes, ::strnlen(bytes, count));
}

std::vector<uint8_t> BinaryReader::ReadByteVector() {
    const int32_t count = ReadCount(1);
    const uint8_t* bytes = Take(count);
    return std::vector<uint8_t>(bytes, bytes + count);
}

SerializedObject SerializeMessage(const ISerializable& message) {
    BinaryWriter writer;
    message.Serialize(writer);
    return SerializedObject(writer.Data(), writer.Size());
}
