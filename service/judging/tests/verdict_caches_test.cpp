// The hash verdict cache over the real engine library (its keys are the engine's MD5 of the
// upper-cased text): exact table files, case, and what is never stored.
#include "velnor/judging/verdict_caches.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/testing/temp_folder.h"
#include "platform/text.h"
#include "support/cache_folder_test.h"
#include "support/fixture_bytes.h"
#include "velnor/engine/engine_library.h"

namespace Velnor::Judging {
namespace {

using namespace VerdictFiles::fixture;

using VerdictCaches = CacheFolderTest;

TEST_F(VerdictCaches, HashTableFileHasTheLayoutAndLoadsBack) {
    const std::string md5a = "d41d8cd98f00b204e9800998ecf8427e";
    const std::string md5b = "900150983CD24FB0D6963F7D28E17F72";
    {
        HashVerdictCache cache(engine_, clock_);
        cache.SetCacheFolder(Folder());
        EXPECT_FALSE(
            cache.Update(platform::FromUtf8(md5a), VerdictFiles::CachedVerdictCode::Infected));
        // Infected, then clean, for the same content: one record, clean; case is ignored.
        EXPECT_TRUE(cache.Update(platform::FromUtf8("D41D8CD98F00B204E9800998ECF8427E"),
                                 VerdictFiles::CachedVerdictCode::Clean));
        EXPECT_FALSE(
            cache.Update(platform::FromUtf8(md5b), VerdictFiles::CachedVerdictCode::Trusted));
        EXPECT_EQ(cache.SaveTables(false), 2u);
    }
    const std::string file = FileOf("231df7e0-5bcf-4fb9-808e-66f67e8b0f51");
    const std::string expected = "564c4e5343444201" "e0f71d23cf5bb94f808e66f67e8b0f51" "20"
                                 "02000000" "00000000" "03" + kStamp + "06" + kStamp +
                                 KeyHex(md5a) + "00000000" + KeyHex(md5b) + "01000000";
    EXPECT_EQ(ToHex(ReadFile(file)), expected);

    // The fixture, written by hand, is what a restarted service loads.
    WriteFile(file, FromHex(expected));
    HashVerdictCache restarted(engine_, clock_);
    restarted.SetCacheFolder(Folder());
    EXPECT_EQ(restarted.Record(platform::FromUtf8(md5a)).code,
              VerdictFiles::CachedVerdictCode::Clean);
    EXPECT_EQ(restarted.Record(u"900150983cd24fb0d6963f7d28e17f72").code,
              VerdictFiles::CachedVerdictCode::Trusted);
    EXPECT_EQ(restarted.Record(platform::FromUtf8(md5a)).stamp, -86400);
    EXPECT_EQ(restarted.Record(u"00000000000000000000000000000000").code,
              VerdictFiles::CachedVerdictCode::None);
}

TEST_F(VerdictCaches, HashCacheStoresOnlyCloudVerdictsForRealHashes) {
    HashVerdictCache cache(engine_, clock_);
    cache.SetCacheFolder(Folder());
    const std::u16string md5 = u"0cc175b9c0f1b6a831c399e269772661";
    for (VerdictFiles::CachedVerdictCode code :
         {VerdictFiles::CachedVerdictCode::None, VerdictFiles::CachedVerdictCode::ScannedNoVerdict,
          VerdictFiles::CachedVerdictCode::BeingScanned,
          VerdictFiles::CachedVerdictCode::AwaitingCloud}) {
        EXPECT_FALSE(cache.Update(md5, code));
        EXPECT_EQ(cache.Record(md5).code, VerdictFiles::CachedVerdictCode::None);
    }
    EXPECT_FALSE(cache.Update(u"", VerdictFiles::CachedVerdictCode::Infected));
    EXPECT_EQ(cache.Record(u"").code, VerdictFiles::CachedVerdictCode::None);
    EXPECT_EQ(cache.SaveTables(false), 0u);
}

TEST_F(VerdictCaches, ClearedHashesStayClearedAfterARestart) {
    const std::u16string md5 = u"0cc175b9c0f1b6a831c399e269772661";
    {
        HashVerdictCache cache(engine_, clock_);
        cache.SetCacheFolder(Folder());
        cache.Update(md5, VerdictFiles::CachedVerdictCode::Infected);
        cache.SaveTables(false);
        now_ += 60 * 10000000LL;  // one minute later: well inside the 30-minute rule
        cache.Clear();
        EXPECT_EQ(cache.Record(md5).code, VerdictFiles::CachedVerdictCode::None);
    }
    HashVerdictCache restarted(engine_, clock_);
    restarted.SetCacheFolder(Folder());
    EXPECT_EQ(restarted.Record(md5).code, VerdictFiles::CachedVerdictCode::None);
}

TEST_F(VerdictCaches, EveryOperationNeedsTheCacheFolder) {
    HashVerdictCache hashes(engine_, clock_);
    try {
        hashes.Record(u"0cc175b9c0f1b6a831c399e269772661");
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Cache path should be set.");
    }
    EXPECT_THROW(
        hashes.Update(u"0cc175b9c0f1b6a831c399e269772661", VerdictFiles::CachedVerdictCode::Clean),
        std::logic_error);
}

}  // namespace
}  // namespace Velnor::Judging
