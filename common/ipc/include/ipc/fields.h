// Field lists: each message class and row record names its fields once, in wire order, and
// writing, reading, equality and printing all come from that one list.
//
//   struct ScanLog {
//       std::u16string Id;
//       int64_t TaskId = 0;
//       ...
//       VELNOR_WIRE(ScanLog, TaskId, StartDate, ...)     // the fields that travel, in order
//       VELNOR_KEPT(ScanLog, Id, IsSentToRemote)         // fields that never travel
//   };
//
// A record that travels in a shorter or reordered form inside some message declares that
// form by name (VELNOR_WIRE_FORM) and the message holds its items as wire::ListAs<T, Form>.
//
// Fields added to a wire form that stays as it was travel in the message's tail
// (VELNOR_TAIL), after all of its own fields: see WriteTail below.
// Message classes derive from wire::Message<Self, IServiceCommandArgument or
// IServiceEventArgument>, which turns the list into the two ISerializable operations.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ipc/wire.h"

namespace wire {

// Items of a list written in a named form of T (T::Form::WireFields) instead of T's own.
template <class T, class Form>
class ListAs : public std::vector<T> {
  public:
    using WireForm = Form;
    using std::vector<T>::vector;
    ListAs() = default;
    ListAs(std::vector<T> items) : std::vector<T>(std::move(items)) {}  // NOLINT: a list is a list
};

template <class T>
concept Described = requires {
    T::WireFields([](const char*, auto) {});
};

template <class T>
struct IsListAs : std::false_type {};
template <class T, class Form>
struct IsListAs<ListAs<T, Form>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
void Write(BinaryWriter& writer, const T& value);
template <class T>
void Read(BinaryReader& reader, T& value);

// Writes or reads the fields that `Fields` (a class with WireFields) lists.
template <class Fields, class T>
void WriteFields(BinaryWriter& writer, const T& object) {
    Fields::WireFields([&](const char*, auto member) { Write(writer, object.*member); });
}
template <class Fields, class T>
void ReadFields(BinaryReader& reader, T& object) {
    Fields::WireFields([&](const char*, auto member) { Read(reader, object.*member); });
}

// The fewest bytes an item can take on the wire: the size of a default-made one, whose
// strings and lists are empty. Bounds a list count before anything is allocated.
template <class Fields, class T>
uint64_t MinWireSize() {
    static const uint64_t size = [] {
        BinaryWriter writer;
        WriteFields<Fields>(writer, T{});
        return writer.Size();
    }();
    return size;
}

template <class Fields, class T, class List>
void WriteList(BinaryWriter& writer, const List& items) {
    writer.WriteInt32(static_cast<int32_t>(items.size()));
    for (const T& item : items) {
        if constexpr (Described<T>) {
            WriteFields<Fields>(writer, item);
        } else {
            Write(writer, item);
        }
    }
}

template <class Fields, class T, class List>
void ReadList(BinaryReader& reader, List& items) {
    items.clear();
    uint64_t min_size;
    if constexpr (Described<T>) {
        min_size = MinWireSize<Fields, T>();
    } else {
        BinaryWriter writer;
        Write(writer, T{});
        min_size = writer.Size();
    }
    const int32_t count = reader.ReadCount(min_size);
    items.reserve(count);
    for (int32_t i = 0; i < count; ++i) {
        T& item = items.emplace_back();
        if constexpr (Described<T>) {
            ReadFields<Fields>(reader, item);
        } else {
            Read(reader, item);
        }
    }
}

template <class T>
void Write(BinaryWriter& writer, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        writer.WriteBool(value);
    } else if constexpr (std::is_same_v<T, uint8_t>) {
        writer.WriteByte(value);
    } else if constexpr (std::is_same_v<T, int32_t>) {
        writer.WriteInt32(value);
    } else if constexpr (std::is_same_v<T, int64_t>) {
        writer.WriteInt64(value);
    } else if constexpr (std::is_same_v<T, std::u16string>) {
        writer.WriteWString(value);
    } else if constexpr (std::is_same_v<T, std::string>) {
        writer.WriteString(value);
    } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
        writer.WriteInt32(static_cast<int32_t>(value.size()));
        writer.WriteBytes(value.data(), value.size());
    } else if constexpr (IsListAs<T>::value) {
        using Item = typename T::value_type;
        WriteList<typename T::WireForm, Item>(writer, value);
    } else if constexpr (IsVector<T>::value) {
        using Item = typename T::value_type;
        WriteList<Item, Item>(writer, value);
    } else if constexpr (Described<T>) {
        WriteFields<T>(writer, value);
    } else {
        static_assert(sizeof(T) == 0, "no wire form for this field type");
    }
}

template <class T>
void Read(BinaryReader& reader, T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        value = reader.ReadBool();
    } else if constexpr (std::is_same_v<T, uint8_t>) {
        value = reader.ReadByte();
    } else if constexpr (std::is_same_v<T, int32_t>) {
        value = reader.ReadInt32();
    } else if constexpr (std::is_same_v<T, int64_t>) {
        value = reader.ReadInt64();
    } else if constexpr (std::is_same_v<T, std::u16string>) {
        value = reader.ReadWString();
    } else if constexpr (std::is_same_v<T, std::string>) {
        value = reader.ReadString();
    } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
        value = reader.ReadByteVector();
    } else if constexpr (IsListAs<T>::value) {
        using Item = typename T::value_type;
        ReadList<typename T::WireForm, Item>(reader, value);
    } else if constexpr (IsVector<T>::value) {
        using Item = typename T::value_type;
        ReadList<Item, Item>(reader, value);
    } else if constexpr (Described<T>) {
        ReadFields<T>(reader, value);
    } else {
        static_assert(sizeof(T) == 0, "no wire form for this field type");
    }
}

// Every declared field: those that travel, those of the tail, then those kept locally.
template <class T, class Visit>
void VisitAll(Visit&& visit) {
    T::WireFields(visit);
    if constexpr (requires { T::TailFields(visit); }) T::TailFields(visit);
    if constexpr (requires { T::KeptFields(visit); }) T::KeptFields(visit);
}

// ---- Tails ----------------------------------------------------------------------------------
//
// A message's tail follows all of its own fields: the message's own tail fields, then, in
// the order of its wire fields, for each list of records that have tail fields an int32
// count (the list's) and each record's tail fields, and for each nested record that has
// tail fields those fields. The tail is written only when one of its fields is not its
// default, so a message with nothing to tell there keeps its bytes exactly. A reader takes
// the tail only when bytes follow the message's own fields; one that knows no tail ignores
// them, as it ignores any bytes after an argument, and a tail that does not fit (a count
// other than its list's, too few bytes) is ignored the same way, its fields left at their
// defaults.

template <class T>
concept Tailed = requires { T::TailFields([](const char*, auto) {}); };

struct TailOfRecord {};
struct TailOfList {};

// visit(TailOfRecord, record) for the message itself and each nested record with a tail,
// visit(TailOfList, list) for each list of such records.
template <class Self, class Visit>
void VisitTailParts(Self& message, Visit&& visit) {
    using Plain = std::remove_const_t<Self>;
    if constexpr (Tailed<Plain>) visit(TailOfRecord{}, message);
    Plain::WireFields([&](const char*, auto member) {
        auto& field = message.*member;
        using Field = std::remove_cvref_t<decltype(field)>;
        if constexpr (IsVector<Field>::value) {
            if constexpr (Tailed<typename Field::value_type>) visit(TailOfList{}, field);
        } else if constexpr (Tailed<Field>) {
            visit(TailOfRecord{}, field);
        }
    });
}

template <class T, class Visit>
void VisitTailOf(T& record, Visit&& visit) {
    std::remove_const_t<T>::TailFields([&](const char*, auto member) { visit(record.*member); });
}

template <class Self>
void WriteTail(BinaryWriter& writer, const Self& message) {
    bool told = false;
    const auto tells = [&](const auto& record) {
        VisitTailOf(record, [&](const auto& field) {
            told = told || !(field == std::remove_cvref_t<decltype(field)>{});
        });
    };
    VisitTailParts(message, [&](auto part, const auto& value) {
        if constexpr (std::is_same_v<decltype(part), TailOfList>) {
            for (const auto& record : value) tells(record);
        } else {
            tells(value);
        }
    });
    if (!told) return;
    const auto write = [&](const auto& record) {
        VisitTailOf(record, [&](const auto& field) { Write(writer, field); });
    };
    VisitTailParts(message, [&](auto part, const auto& value) {
        if constexpr (std::is_same_v<decltype(part), TailOfList>) {
            writer.WriteInt32(static_cast<int32_t>(value.size()));
            for (const auto& record : value) write(record);
        } else {
            write(value);
        }
    });
}

template <class Self>
void ReadTail(BinaryReader& reader, Self& message) {
    if (reader.Remaining() == 0) return;
    const auto read = [&](auto& record) {
        VisitTailOf(record, [&](auto& field) { Read(reader, field); });
    };
    try {
        VisitTailParts(message, [&](auto part, auto& value) {
            if constexpr (std::is_same_v<decltype(part), TailOfList>) {
                const int32_t count = reader.ReadInt32();
                if (count < 0 || static_cast<size_t>(count) != value.size()) {
                    throw MessageFormatError("Tail of a list counts other records than the list.");
                }
                for (auto& record : value) read(record);
            } else {
                read(value);
            }
        });
    } catch (const MessageFormatError&) {
        const auto reset = [](auto& record) {
            VisitTailOf(record, [](auto& field) { field = std::remove_cvref_t<decltype(field)>{}; });
        };
        VisitTailParts(message, [&](auto part, auto& value) {
            if constexpr (std::is_same_v<decltype(part), TailOfList>) {
                for (auto& record : value) reset(record);
            } else {
                reset(value);
            }
        });
    }
}

template <class T>
bool Equal(const T& a, const T& b) {
    bool equal = true;
    VisitAll<T>([&](const char*, auto member) { equal = equal && a.*member == b.*member; });
    return equal;
}

void PrintValue(std::ostream& out, bool value);
void PrintValue(std::ostream& out, uint8_t value);
void PrintValue(std::ostream& out, int32_t value);
void PrintValue(std::ostream& out, int64_t value);
void PrintValue(std::ostream& out, const std::u16string& value);
void PrintValue(std::ostream& out, const std::string& value);
void PrintValue(std::ostream& out, const std::vector<uint8_t>& value);

template <class T>
void PrintValue(std::ostream& out, const T& value) {
    if constexpr (IsVector<T>::value || IsListAs<T>::value) {
        out << '[';
        const char* separator = "";
        for (const auto& item : value) {
            out << separator;
            PrintValue(out, item);
            separator = ", ";
        }
        out << ']';
    } else {
        out << '{';
        const char* separator = "";
        VisitAll<T>([&](const char* name, auto member) {
            out << separator << name << ": ";
            PrintValue(out, value.*member);
            separator = ", ";
        });
        out << '}';
    }
}

}  // namespace wire

// Serialize and Deserialize of a message class from its field list. Deserialize starts
// from a default-made object, so lists are emptied and unsent fields are defaults.
namespace wire {
template <class Self, class Base>
class Message : public Base {
  public:
    void Serialize(BinaryWriter& writer) const override {
        const Self& self = static_cast<const Self&>(*this);
        WriteFields<Self>(writer, self);
        WriteTail(writer, self);
    }
    void Deserialize(BinaryReader& reader) override {
        Self& self = static_cast<Self&>(*this);
        self = Self();
        ReadFields<Self>(reader, self);
        ReadTail(reader, self);
    }
};
}  // namespace wire

#define VELNOR_WIRE_EXPAND_(x) x
#define VELNOR_WIRE_N_(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, _17, \
                       _18, _19, _20, N, ...)                                                      \
    N
#define VELNOR_WIRE_COUNT_(...)                                                                    \
    VELNOR_WIRE_EXPAND_(VELNOR_WIRE_N_(__VA_ARGS__, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, \
                                       8, 7, 6, 5, 4, 3, 2, 1, 0))
#define VELNOR_WIRE_CAT_(a, b) VELNOR_WIRE_CAT2_(a, b)
#define VELNOR_WIRE_CAT2_(a, b) a##b
#define VELNOR_WIRE_F_(C, f) visit(#f, &C::f);
#define VELNOR_WIRE_1(C, f) VELNOR_WIRE_F_(C, f)
#define VELNOR_WIRE_2(C, f, ...) VELNOR_WIRE_F_(C, f) VELNOR_WIRE_1(C, __VA_ARGS__)
#define VELNOR_WIRE_3(C, f, ...) VELNOR_WIRE_F_(C, f) VELNOR_WIRE_2(C, __VA_ARGS__)
#define VELNOR_WIRE_4(C, f, ...) VELNOR_WIRE_F_(C, f) VELNOR_WIRE_3(C, __VA_ARGS__)
#define VELNOR_WIRE_5(C, f, ...) VELNOR_WIRE_F_(C, f) VELNOR_WIRE_4(C, __VA_ARGS__)
#define VELNOR_WIRE_6(C, f, ...) VELNOR_WIRE_F_(C, f) VELNOR_WIRE_5(C, __VA_ARGS__)
#define VELNOR_WIRE_7(C, f, ...) VELNOR_WIRE_F_(C, f) VELNOR_WIRE_6(C, __VA_ARGS__)
#define VELNOR_WIRE_8(C, f, ...) VELNOR_WIRE_F_(C, f) VELNOR_WIRE_7(C, __VA_ARGS__)
#define VELNOR_WIRE_9(C, f, ...) VELNOR_WIRE_F_(C, f) VELNOR_WIRE_8(C, __VA_ARGS__)
#define VELNOR_WIRE_10(C, f, ...) VELNOR_WIRE_F_(C, f) VELNOR_WIRE_9(C, __VA_ARGS__)
#define VELNOR_WIRE_11(C, f, ...) VELNOR_WIRE_F_(C, f) VELNOR_WIRE_10(C, __VA_ARGS__)
#define VELNOR_WIRE_12(C, f, ...) VELNOR_WIRE_F_(C, f) VELNOR_WIRE_11(C, __VA_ARGS__)
#define VELNOR_WIRE_13(C, f, ...) VELNOR_WIRE_F_(C, f) VELNOR_WIRE_12(C, __VA_ARGS__)
#define VELNOR_WIRE_14(C, f, ...) VELNOR_WIRE_F_(C, f) VELNOR_WIRE_13(C, __VA_ARGS__)
#define VELNOR_WIRE_15(C, f, ...) VELNOR_WIRE_F_(C, f) VELNOR_WIRE_14(C, __VA_ARGS__)
#define VELNOR_WIRE_16(C, f, ...) VELNOR_WIRE_F_(C, f) VELNOR_WIRE_15(C, __VA_ARGS__)
#define VELNOR_WIRE_17(C, f, ...) VELNOR_WIRE_F_(C, f) VELNOR_WIRE_16(C, __VA_ARGS__)
#define VELNOR_WIRE_18(C, f, ...) VELNOR_WIRE_F_(C, f) VELNOR_WIRE_17(C, __VA_ARGS__)
#define VELNOR_WIRE_19(C, f, ...) VELNOR_WIRE_F_(C, f) VELNOR_WIRE_18(C, __VA_ARGS__)
#define VELNOR_WIRE_20(C, f, ...) VELNOR_WIRE_F_(C, f) VELNOR_WIRE_19(C, __VA_ARGS__)
#define VELNOR_WIRE_VISITS_(C, ...) \
    VELNOR_WIRE_EXPAND_(            \
        VELNOR_WIRE_CAT_(VELNOR_WIRE_, VELNOR_WIRE_COUNT_(__VA_ARGS__))(C, __VA_ARGS__))

// The fields of class C that travel, in wire order; also gives C its == and <<.
#define VELNOR_WIRE(C, ...)                                                        \
    template <class Visit>                                                         \
    static void WireFields(Visit&& visit) {                                        \
        VELNOR_WIRE_VISITS_(C, __VA_ARGS__)                                        \
    }                                                                              \
    friend bool operator==(const C& a, const C& b) { return ::wire::Equal(a, b); } \
    friend std::ostream& operator<<(std::ostream& out, const C& value) {           \
        ::wire::PrintValue(out, value);                                            \
        return out;                                                                \
    }

// Fields of class C that never travel (kept in a database row or in memory only).
#define VELNOR_KEPT(C, ...)                 \
    template <class Visit>                  \
    static void KeptFields(Visit&& visit) { \
        VELNOR_WIRE_VISITS_(C, __VA_ARGS__) \
    }

// Fields of class C that travel in the tail of the message that carries C (see WriteTail):
// added to a wire form that stays as it was.
#define VELNOR_TAIL(C, ...)                 \
    template <class Visit>                  \
    static void TailFields(Visit&& visit) { \
        VELNOR_WIRE_VISITS_(C, __VA_ARGS__) \
    }

// A named shorter or reordered wire form of class C, used through wire::ListAs<C, C::Form>.
#define VELNOR_WIRE_FORM(C, Form, ...)          \
    struct Form {                               \
        template <class Visit>                  \
        static void WireFields(Visit&& visit) { \
            VELNOR_WIRE_VISITS_(C, __VA_ARGS__) \
        }                                       \
    }
