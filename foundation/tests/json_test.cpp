#include "kestrin/json.h"

#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>

namespace {

using namespace Kestrin::Json;

TEST(JsonTest, ByteOrderMarkAndItsPartsAreSkipped) {
    for (std::string prefix : {"\xEF\xBB\xBF", "\xEF", "\xEF\xBB", "\xBB", "\xBF", ""}) {
        const Document doc = Parse(prefix + R"({"name":"caf\u00e9"})");
        ASSERT_TRUE(doc.Ok()) << prefix.size();
        EXPECT_EQ(GetString(doc.View(), "name"), u"caf\u00e9");
    }
    EXPECT_FALSE(Parse("\xBB\xEF{}").Ok());
    EXPECT_FALSE(Parse("\xEF\xBB\xBF\xEF\xBB\xBF{}").Ok());  // one mark only
}

TEST(JsonTest, TypedReadsFallBackToEmptyValues) {
    const Document doc = Parse(R"({"half":3.5,"big":4294967296,"small":-7,"t":true,"f":false,
        "st":"true","nul":"ab\u0000cd","arr":[1],"obj":{"inner":5},"dup":1,"dup":2})");
    ASSERT_TRUE(doc.Ok());
    const ReaderView view = doc.View();
    EXPECT_EQ(GetInt32(view, "half"), 0);
    EXPECT_EQ(GetInt64(view, "half"), 0);
    EXPECT_EQ(GetInt32(view, "big"), 0);
    EXPECT_EQ(GetInt64(view, "big"), 4294967296);
    EXPECT_EQ(GetInt32(view, "small"), -7);
    EXPECT_TRUE(GetBool(view, "t"));
    EXPECT_FALSE(GetBool(view, "f"));
    EXPECT_FALSE(GetBool(view, "st"));
    EXPECT_EQ(GetString(view, "nul"), u"ab");
    EXPECT_EQ(GetString(view, "arr"), u"");
    EXPECT_EQ(GetString(view, "missing"), u"");
    EXPECT_EQ(GetInt32(view, "dup"), 1);  // first match
    EXPECT_EQ(GetInt32(doc.ViewOf(doc.Root()["obj"]), "inner"), 5);
    EXPECT_EQ(GetInt32(doc.ViewOf(doc.Root()["arr"]), "inner"), 0);  // not an object
    EXPECT_EQ(GetInt32(ReaderView{&doc.Root(), nullptr}, "x"), 0);
}

TEST(JsonTest, ReadsOfABrokenTextThrow) {
    const Document doc = Parse(R"({"a":)");
    EXPECT_FALSE(doc.Ok());
    EXPECT_NE(doc.ParseError(), rapidjson::kParseErrorNone);
    for (auto read : {+[](const ReaderView& v) { GetString(v, "nothing"); },
                      +[](const ReaderView& v) { GetInt32(v, "a"); },
                      +[](const ReaderView& v) { GetBool(v, "a"); }}) {
        try {
            read(doc.View());
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid JSON data.");
        }
    }
    EXPECT_THROW(GetInt64(ReaderView{}, "a"), std::runtime_error);
}

TEST(JsonTest, DeepNestingDoesNotExhaustTheStack) {
    const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
    EXPECT_TRUE(Parse(deep).Ok());
    EXPECT_FALSE(Parse(std::string(1000000, '[')).Ok());
}

TEST(JsonTest, WriteIntPlacesKeyAndNumber) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    WriteInt(writer, "a", -1);
    WriteInt(writer, "b", 2147483647);
    writer.EndObject();
    EXPECT_STREQ(buffer.GetString(), R"({"a":-1,"b":2147483647})");
}

}  // namespace
