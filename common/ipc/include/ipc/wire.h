// The byte encoding of every message between the service and the user-side programs.
//
// A message is one object written field after field into a BinaryWriter: little-endian,
// no header, no tags, no padding. bool is 1 byte, int32 4, int64 8; a wide string is an
// int32 count of UTF-16 units and the units; a narrow string or byte vector an int32 byte
// count and the bytes; a list an int32 item count and the items. The finished bytes are a
// SerializedObject: exact-size, immutable and shared, so one event can be queued on every
// client at once without a copy.
//
// Reading is bounded: every read and every count is checked against the bytes that remain
// before anything is read or allocated; a message that breaks this raises
// MessageFormatError and nothing outside the message is touched.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

class BinaryWriter;
class BinaryReader;

// A message that does not fit its own layout: a negative count, a count larger than the
// bytes that remain, or a read past the end. Derives from std::length_error, the error a
// negative string count has always raised, so callers catch one type for every malformed
// message.
class MessageFormatError : public std::length_error {
  public:
    using std::length_error::length_error;
};

// Base of every message and message argument. Serialize appends the fields in wire order;
// Deserialize replaces the contents with fields read in the same order (MessageFormatError
// on a malformed message, the object then partly read).
class ISerializable {
  public:
    virtual void Serialize(BinaryWriter& writer) const = 0;
    virtual void Deserialize(BinaryReader& reader) = 0;
    virtual ~ISerializable() = default;
};

// Arguments of requests and responses.
class IServiceCommandArgument : public ISerializable {};
// Arguments of events.
class IServiceEventArgument : public ISerializable {};

// One serialised message: shared, immutable bytes and their length. Copies share the bytes,
// which live until the last copy goes; safe to read from several threads at once.
class SerializedObject {
  public:
    SerializedObject() = default;
    // Copies length bytes from data; a null data makes zero-filled bytes of that length.
    // Length 0 allocates nothing. Throws std::bad_alloc when memory runs out.
    SerializedObject(const void* data, uint64_t length);
    // Takes over bytes already made for this object.
    SerializedObject(std::shared_ptr<const uint8_t[]> data, uint64_t length) noexcept
        : data_(std::move(data)), length_(data_ ? length : 0) {}

    const uint8_t* Data() const noexcept { return data_.get(); }
    uint64_t Length() const noexcept { return length_; }
    bool Empty() const noexcept { return length_ == 0; }
    std::span<const uint8_t> Bytes() const noexcept { return {data_.get(), length_}; }
    // True when both refer to the very same bytes (not merely equal bytes).
    bool SharesBytesWith(const SerializedObject& other) const noexcept {
        return data_ == other.data_;
    }
    long UseCount() const noexcept { return data_.use_count(); }

  private:
    std::shared_ptr<const uint8_t[]> data_;
    uint64_t length_ = 0;
};

// The growable buffer one message is written into. Grows to exactly what is needed, rounded
// up to the next multiple of 32 bytes: messages are small (lists travel in pages), and one
// exact-size copy is made at the end. Used by one thread; not copyable.
class BinaryWriter {
  public:
    BinaryWriter() = default;
    BinaryWriter(const BinaryWriter&) = delete;
    BinaryWriter& operator=(const BinaryWriter&) = delete;

    // Makes the capacity at least n. std::bad_alloc leaves the buffer as it was.
    void Reserve(uint64_t n);

    void WriteBool(bool value);
    void WriteByte(uint8_t value);
    void WriteInt32(int32_t value);
    void WriteInt64(int64_t value);
    // The int32 unit count, then the units (UTF-16LE).
    void WriteWString(const std::u16string& value);
    // The units only, no count.
    void WriteUtf16(const char16_t* units, uint64_t count);
    // The int32 byte count, then the bytes.
    void WriteString(const std::string& value);
    // The bytes only, no count.
    void WriteBytes(const void* bytes, uint64_t count);
    // Frees the buffer; size and capacity become 0.
    void Free() noexcept;

    const uint8_t* Data() const noexcept { return data_.get(); }
    uint64_t Size() const noexcept { return size_; }
    uint64_t Capacity() const noexcept { return capacity_; }

  private:
    uint8_t* Append(uint64_t count);

    std::unique_ptr<uint8_t[]> data_;
    uint64_t size_ = 0;
    uint64_t capacity_ = 0;
};

// A read cursor over one message; keeps the bytes alive through its SerializedObject. Every
// read throws MessageFormatError (the position unchanged) rather than read past the end.
class BinaryReader {
  public:
    explicit BinaryReader(SerializedObject source) noexcept : source_(std::move(source)) {}

    bool ReadBool();
    uint8_t ReadByte();
    int32_t ReadInt32();
    int64_t ReadInt64();
    // The text up to its first NUL unit; all counted units are consumed.
    std::u16string ReadWString();
    // The bytes up to the first NUL byte; all counted bytes are consumed.
    std::string ReadString();
    // An int32 count, then that many bytes, kept whole.
    std::vector<uint8_t> ReadByteVector();
    // An int32 item count, checked so that count items of at least min_item_size bytes fit
    // in what remains; the caller then reads the items.
    int32_t ReadCount(uint64_t min_item_size);

    uint64_t Position() const noexcept { return position_; }
    uint64_t Remaining() const noexcept { return source_.Length() - position_; }
    const SerializedObject& Source() const noexcept { return source_; }

  private:
    const uint8_t* Take(uint64_t count);

    uint64_t position_ = 0;
    SerializedObject source_;
};

// The exact bytes that message.Serialize writes, in a new exact-size shared array (an empty
// object when it writes nothing). Throws std::bad_alloc when memory runs out.
SerializedObject SerializeMessage(const ISerializable& message);
