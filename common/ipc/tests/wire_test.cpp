#include "ipc/wire.h"

#include <gtest/gtest.h>

#include "ipc/envelopes.h"
#include "ipc/messages.h"
#include "support/wire_bytes.h"

using namespace wire_bytes;

namespace {

class Written : public ISerializable {
  public:
    explicit Written(std::function<void(BinaryWriter&)> write) : write_(std::move(write)) {}
    void Serialize(BinaryWriter& writer) const override { write_(writer); }
    void Deserialize(BinaryReader&) override {}

  private:
    std::function<void(BinaryWriter&)> write_;
};

Bytes Write(std::function<void(BinaryWriter&)> write) {
    return Of(SerializeMessage(Written(std::move(write))));
}

TEST(WireTest, PrimitivesHaveTheirFixedForms) {
    EXPECT_EQ(Write([](auto& w) { w.WriteWString(u"abc"); }),
              Hex({0x03, 0, 0, 0, 0x61, 0, 0x62, 0, 0x63, 0}));
    EXPECT_EQ(Write([](auto& w) { w.WriteWString(u""); }), Hex({0, 0, 0, 0}));
    EXPECT_EQ(Write([](auto& w) { w.WriteInt32(-1); }), Hex({0xff, 0xff, 0xff, 0xff}));
    EXPECT_EQ(Write([](auto& w) { w.WriteInt64(1); }), Hex({1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Write([](auto& w) { w.WriteBool(true); }), Hex({1}));
    EXPECT_EQ(Write([](auto& w) { w.WriteString("a.b"); }), Hex({3, 0, 0, 0, 'a', '.', 'b'}));
}

TEST(WireTest, WriterGrowsToTheNextMultipleOf32) {
    BinaryWriter writer;
    writer.WriteInt32(0);
    EXPECT_EQ(writer.Capacity(), 32u);
    for (int i = 0; i < 28; ++i) writer.WriteBool(false);
    EXPECT_EQ(writer.Size(), 32u);
    EXPECT_EQ(writer.Capacity(), 32u);
    writer.WriteBool(true);
    EXPECT_EQ(writer.Capacity(), 64u);
    writer.Reserve(65);
    EXPECT_EQ(writer.Capacity(), 96u);
    writer.Reserve(96);
    EXPECT_EQ(writer.Capacity(), 96u);
    EXPECT_EQ(writer.Data()[32], 1);
    writer.Free();
    EXPECT_EQ(writer.Size(), 0u);
    EXPECT_EQ(writer.Capacity(), 0u);
    EXPECT_EQ(writer.Data(), nullptr);
}

TEST(WireTest, StringWithNulIsCutButFullyConsumed) {
    BinaryReader reader(Message(W(std::u16string(u"ab\0cd", 5)) + I32(7)));
    EXPECT_EQ(reader.ReadWString(), u"ab");
    EXPECT_EQ(reader.ReadInt32(), 7);

    BinaryReader narrow(Message(N(std::string("x\0y", 3)) + B(true)));
    EXPECT_EQ(narrow.ReadString(), "x");
    EXPECT_TRUE(narrow.ReadBool());
}

TEST(WireTest, ByteVectorKeepsNulBytes) {
    BinaryReader reader(Message(I32(3) + Hex({0, 1, 0})));
    EXPECT_EQ(reader.ReadByteVector(), (std::vector<uint8_t>{0, 1, 0}));
}

TEST(WireTest, BoolReadsAnyNonZeroByteAsTrue) {
    BinaryReader reader(Message(Hex({0, 1, 0x80})));
    EXPECT_FALSE(reader.ReadBool());
    EXPECT_TRUE(reader.ReadBool());
    EXPECT_TRUE(reader.ReadBool());
}

// Each malformed read raises the length error and reads nothing outside the message.
TEST(WireTest, MalformedReadsRaiseTheLengthError) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::function<void(BinaryReader&)> read;
    };
    const Case cases[] = {
        {"negative string count", Hex({0, 0, 0, 0x80}), [](auto& r) { r.ReadWString(); }},
        {"negative narrow count", I32(-1), [](auto& r) { r.ReadString(); }},
        {"negative byte vector", I32(-5), [](auto& r) { r.ReadByteVector(); }},
        {"string past the end", I32(3) + Hex({'a', 0}), [](auto& r) { r.ReadWString(); }},
        {"odd bytes for units", I32(1) + Hex({'a'}), [](auto& r) { r.ReadWString(); }},
        {"narrow past the end", I32(4) + "abc", [](auto& r) { r.ReadString(); }},
        {"huge count", I32(0x7fffffff), [](auto& r) { r.ReadWString(); }},
        {"short int32", Hex({1, 2, 3}), [](auto& r) { r.ReadInt32(); }},
        {"short int64", Hex({1, 2, 3, 4, 5, 6, 7}), [](auto& r) { r.ReadInt64(); }},
        {"empty bool", Bytes(), [](auto& r) { r.ReadBool(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BinaryReader reader(Message(c.bytes));
        EXPECT_THROW(c.read(reader), std::length_error);
        EXPECT_LE(reader.Position(), 4u);
    }
}

TEST(WireTest, ListCountLargerThanTheRestIsRefusedBeforeAllocation) {
    // 100 million announced drive records in a 4-byte message.
    BinaryReader reader(Message(I32(100'000'000)));
    ServiceGetLogicalDrivesResponse drives;
    EXPECT_THROW(drives.Deserialize(reader), MessageFormatError);
    EXPECT_TRUE(drives.Drives.empty());
}

TEST(WireTest, SerializeMessageIsExactSizeAndShared) {
    EXPECT_TRUE(SerializeMessage(Written([](auto&) {})).Empty());
    EXPECT_EQ(SerializeMessage(Written([](auto&) {})).Data(), nullptr);

    SerializedObject first = ServiceEvent::MakeSimple(ServiceEventKind{7});
    EXPECT_EQ(Of(first), I32(7));
    SerializedObject second = first;
    EXPECT_TRUE(second.SharesBytesWith(first));
    EXPECT_EQ(first.UseCount(), 2);
    first = SerializedObject();
    EXPECT_EQ(second.UseCount(), 1);
    EXPECT_EQ(Of(second), I32(7));
}

TEST(WireTest, SerializedObjectFromNullDataIsZeroed) {
    SerializedObject zeros(nullptr, 3);
    EXPECT_EQ(Of(zeros), Bytes(3, '\0'));
    EXPECT_EQ(SerializedObject(nullptr, 0).Data(), nullptr);
}

TEST(StoredValueTest, RecordIsTheWideStringAlone) {
    EXPECT_EQ(Of(SerializeMessage(ServiceEncrptionStruct(u"abc"))), W(u"abc"));
    EXPECT_EQ(Of(SerializeMessage(ServiceEncrptionStruct())), I32(0));

    const Bytes stored = W(std::u16string(u"pw\0\0", 4));
    ServiceEncrptionStruct record(stored.data(), stored.size());
    EXPECT_EQ(record.Value, u"pw");
    const Bytes bad = I32(-2);
    EXPECT_THROW(ServiceEncrptionStruct(bad.data(), bad.size()), MessageFormatError);
}

}  // namespace
