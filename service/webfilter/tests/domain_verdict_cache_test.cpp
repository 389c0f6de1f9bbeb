// The domain verdict cache over the real engine library (its keys are the engine's MD5 of
// the upper-cased text): the exact table file, case, batches of clean answers, and what is
// never stored.
#include "velnor/webfilter/domain_verdict_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "platform/testing/temp_folder.h"
#include "platform/text.h"
#include "support/cache_folder_test.h"
#include "support/fixture_bytes.h"
#include "velnor/engine/engine_library.h"

namespace Velnor::WebFilter {
namespace {

using namespace VerdictFiles::fixture;

using DomainVerdictCacheTest = CacheFolderTest;

TEST_F(DomainVerdictCacheTest, DomainTableFileHasTheLayoutAndLoadsBack) {
    const int64_t checked = now_;
    {
        DomainVerdictCache cache(engine_, clock_);
        cache.SetCacheFolder(Folder());
        EXPECT_FALSE(cache.Update(u"Example.COM", 41));
        EXPECT_EQ(cache.Lookup(u"example.com").databaseVersion, 41);
        EXPECT_EQ(cache.Lookup(u"other.example").code, VerdictFiles::CachedVerdictCode::None);
        // The lookup after the table was made has written it already.
        EXPECT_EQ(cache.SaveTables(), 0u);
        // Saved just now: the periodic save leaves it alone for 15 minutes.
        now_ += 14 * 60 * 10000000LL;
        EXPECT_TRUE(cache.Update(u"example.com", 42));
        EXPECT_EQ(cache.SaveTables(), 0u);
    }
    const std::string file = FileOf("581cad4d-476e-42bc-9aad-d3b3098557cf");
    const std::string expected = "564c4e5343444201" "4dad1c586e47bc429aadd3b3098557cf" "20"
                                 "01000000" "00000000" "03" + kStamp + LeHex(checked, 8) +
                                 "29000000" + KeyHex("example.com") + "00000000";
    EXPECT_EQ(ToHex(ReadFile(file)), expected);

    WriteFile(file, FromHex(expected));
    DomainVerdictCache restarted(engine_, clock_);
    restarted.SetCacheFolder(Folder());
    const ScanCacheShortEntry entry = restarted.Lookup(u"EXAMPLE.com");
    EXPECT_EQ(entry.code, VerdictFiles::CachedVerdictCode::Clean);
    EXPECT_EQ(entry.checkTime, checked);
    EXPECT_EQ(entry.databaseVersion, 41);
    EXPECT_EQ(restarted.Lookup(u"").code, VerdictFiles::CachedVerdictCode::None);
    EXPECT_FALSE(restarted.Update(u"", 41));
    // A key made once serves the look-up and the update, whatever the letter case.
    const DomainVerdictCache::Key key = restarted.KeyOf(u"Example.COM");
    EXPECT_EQ(restarted.Lookup(key).databaseVersion, 41);
    EXPECT_TRUE(restarted.Update(key, 42));
    EXPECT_EQ(restarted.Lookup(u"example.com").databaseVersion, 42);
    EXPECT_FALSE(restarted.KeyOf(u"").bytes);
    EXPECT_FALSE(restarted.Update(restarted.KeyOf(u""), 42));
    // A batch of clean answers, each under its own version; a key that could not be made
    // stores nothing.
    now_ += 10000000;
    const DomainVerdictCache::CleanKey batch[] = {{key, 43},
                                                  {restarted.KeyOf(u"b.example"), 7},
                                                  {restarted.KeyOf(u""), 9}};
    restarted.Update(batch);
    EXPECT_EQ(restarted.Lookup(u"example.com").databaseVersion, 43);
    EXPECT_EQ(restarted.Lookup(u"B.example").databaseVersion, 7);
    EXPECT_EQ(restarted.Lookup(u"b.example").checkTime, now_);
}

// The web filter makes a name's key from its bytes: the same key as from the text the engine
// is handed (each byte widened to a code unit), whatever the bytes.
TEST_F(DomainVerdictCacheTest, KeyOfBytesIsTheKeyOfTheWidenedText) {
    const DomainVerdictCache domains(engine_, clock_);
    const std::string names[] = {"Example.COM", "istanbul.test", "xn--bcher-kva.example", std::string("ab\0cd", 5),
                                 std::string("\0ab", 3), "caf\xc3\xa9.test", "\xff", ""};
    for (const std::string& name : names) {
        std::u16string wide(name.size(), u'\0');
        std::copy(name.begin(), name.end(), wide.begin());
        EXPECT_EQ(domains.KeyOf(name).bytes, domains.KeyOf(wide).bytes) << name;
    }
    EXPECT_TRUE(domains.KeyOf(std::string_view("a.test")).bytes.has_value());
    EXPECT_FALSE(domains.KeyOf(std::string_view("")).bytes.has_value());
}

TEST_F(DomainVerdictCacheTest, EveryOperationNeedsTheCacheFolder) {
    DomainVerdictCache domains(engine_, clock_);
    EXPECT_THROW(domains.Lookup(u"example.com"), std::logic_error);
    EXPECT_THROW(domains.Update(u"example.com", 1), std::logic_error);
    const DomainVerdictCache::CleanKey one[] = {{domains.KeyOf(u"example.com"), 1}};
    EXPECT_THROW(domains.Update(one), std::logic_error);
}

}  // namespace
}  // namespace Velnor::WebFilter
