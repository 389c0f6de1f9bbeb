#include "umbrane/url/url_lookup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "support/database_fixture.h"
#include "support/scan_fixture.h"
#include "umbrane/data/database.h"
#include "umbrane/engine.h"
#include "velnor/signatures/database_writer.h"
#include "velnor/signatures/lists.h"

namespace Umbrane::Url {
namespace {

namespace Sig = Velnor::Signatures;

std::u16string Text(int i) {
    const std::string digits = std::to_string(i);
    return std::u16string(digits.begin(), digits.end());
}

// A uas set made the way the generator makes one: a list of lookup expressions with
// their record types, keyed by SHA-256 of each expression as written.
class UrlLookup : public ::testing::Test {
  protected:
    void Build(const std::string& list, uint16_t keyWidth = 32,
               std::vector<Sig::Record> extra = {}) {
        std::vector<Sig::Record> records = Sig::ParseUrlList(list, keyWidth);
        records.insert(records.end(), extra.begin(), extra.end());
        Sig::DatabaseOptions options;
        options.key_width = keyWidth;
        Sig::WriteDatabaseSet(folder_.Path(), "uas", records, options, 3);
        ASSERT_TRUE(uas_.Open(folder_.Wide("uas.cdb")));
    }
    int32_t Verdict(const std::u16string& url) const { return LookupVerdict(uas_, url); }

    Testing::TempFolder folder_;
    Data::DatabaseSet uas_;
};

TEST_F(UrlLookup, VerdictsFromAGeneratedSet) {
    Build(R"(
4 block.test/bad/page.html
3 evil.test/
7 127.0.0.1/
6 xn--bcher-kva.test/
# allow anywhere in key order wins over block records
3 mixed.test/
1 mixed.test/a/b
1 first.test/
3 first.test/x
# among block records the first in key order decides
5 order.test/
2 order.test/p/
2 reverse.test/
5 reverse.test/p/
)",
          32, {{HashExpression("odd.test/"), {9}}, {HashExpression("empty.test/"), {}}});

    struct Case {
        std::u16string url;
        int32_t verdict;
    } cases[] = {
        {u"http://Block.TEST/bad/page.html?x=1", 5},
        {u"http://block.test/%62ad/./page.html", 5},
        {u"http://block.test/bad/", 1},
        {u"http://www.sub.evil.test/any/where", 4},
        {u"evil.test", 4},
        {u"http://0x7f.1/a", 8},
        {u"http://b\u00FCcher.test/", 7},
        {u"http://mixed.test/a/b", 2},
        {u"http://first.test/x", 2},
        {u"http://order.test/p/q", 6},
        {u"http://reverse.test/p/q", 3},
        {u"http://odd.test/", 1},    // unknown record type
        {u"http://empty.test/", 1},  // record without a type
        {u"http://clean.test/", 1},
        {u"s:x", 0},
        {u"", 0},
        {u"http://@/", 0},  // parses, but no host gives no keys
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Verdict(c.url), c.verdict) << std::string(c.url.begin(), c.url.end());
    }
}

// Records take effect only where the index stores the whole digest.
TEST_F(UrlLookup, ShortKeysNeverMatch) {
    Build("3 evil.test/\n", 16);
    std::vector<uint8_t> digest = HashExpression("evil.test/");
    EXPECT_EQ(uas_.FindUrlSignatures(std::span(digest).first(16)).size(), 1u);
    EXPECT_EQ(Verdict(u"http://evil.test/"), 1);
}

// The engine's URL entry point answers from the uas of its signature folder.
TEST_F(UrlLookup, EngineAnswersFromItsFolder) {
    Build("3 evil.test/\n1 good.evil.test/\n");
    Testing::WriteHashSets(folder_.Path(), "");
    Engine engine;
    ASSERT_TRUE(engine.Initialize(folder_.Wide("")));
    std::future<UrlLookupResult> evil = engine.ScanUrlAsync(u"http://www.evil.test/x");
    std::future<UrlLookupResult> good = engine.ScanUrlAsync(u"http://good.evil.test/x");
    UrlLookupResult result = evil.get();
    EXPECT_EQ(result.url, u"http://www.evil.test/x");
    EXPECT_EQ(result.verdict, 4);
    EXPECT_EQ(good.get().verdict, 2);
    EXPECT_EQ(engine.LookupUrl(u"s:x").verdict, 0);
}

// A lookup is answered by the time it is handed out, each with its own URL's verdict, and
// the answers outlive the engine.
TEST_F(UrlLookup, LookupsAreAnsweredWhenHandedOut) {
    Build("3 evil.test/\n");
    Testing::WriteHashSets(folder_.Path(), "");
    auto url = [](int i) {
        return i % 2 ? u"http://evil.test/" + Text(i) : u"http://good" + Text(i) + u".test/";
    };
    std::vector<std::future<UrlLookupResult>> pending;
    {
        Engine engine;
        ASSERT_TRUE(engine.Initialize(folder_.Wide("")));
        for (int i = 0; i < 200; ++i) pending.push_back(engine.ScanUrlAsync(url(i)));
    }
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(pending[i].wait_for(std::chrono::seconds(0)), std::future_status::ready);
        const UrlLookupResult result = pending[i].get();
        EXPECT_EQ(result.url, url(i));
        EXPECT_EQ(result.verdict, i % 2 ? 4 : 1) << i;
    }
}

TEST(UrlLookupWithoutSet, EveryParsableUrlIsNotFound) {
    Data::DatabaseSet empty;
    EXPECT_EQ(LookupVerdict(empty, u"http://evil.test/"), 1);
    EXPECT_EQ(LookupVerdict(empty, u"s:x"), 0);
}

}  // namespace
}  // namespace Umbrane::Url
