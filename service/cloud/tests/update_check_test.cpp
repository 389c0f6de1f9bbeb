// The check's request body, the reading of answers and the decision drawn from them.
#include "velnor/cloud/update_check.h"

#include <gtest/gtest.h>

#include "velnor/cloud/updater.h"

namespace Velnor::Cloud {
namespace {

TEST(UpdateCheckTest, BodiesCarryTheMembersInTheProtocolsOrder) {
    CheckRequestFacts facts{u"", 4, 2, 10, 11, 12, 13, 7};
    EXPECT_EQ(BuildCheckBody(facts, false),
              R"({"DeviceUniqueId":"undefined","OperatingSystem":4,"UpdateChannel":2,)"
              R"("Architecture":2,"AppType":2,"Language":"en","Apiversion":535,"GmsVersion":10,)"
              R"("GbsVersion":11,"PesVersion":12,"UasVersion":13,"Products":7,)"
              R"("VelnorVersion":"1.0.0.535"})");
    facts.deviceUniqueId = u"dev-\u00e9";
    EXPECT_EQ(BuildCheckBody(facts, true),
              "{\"DeviceUniqueId\":\"dev-\xc3\xa9\",\"OperatingSystem\":4,\"UpdateChannel\":2,"
              "\"Architecture\":2,\"AppType\":2,\"Language\":\"en\",\"Apiversion\":535,"
              "\"GmsVersion\":10,\"GbsVersion\":11,\"PesVersion\":12,\"UasVersion\":13,"
              "\"Products\":7}");
}

TEST(UpdateCheckTest, AnswersAreReadWithDefaultsAndBoundedVersionLists) {
    auto answer = ParseCheckAnswer(
        "\xef\xbb\xbf{\"ApiVersion\":\"536\",\"DatabaseVersion\":12,\"IsConsecutiveUpdate\":1,"
        "\"AttachmentId\":\"abc\",\"ClearCSNCache\":true,"
        "\"DatabaseVersions\":[11,\"12\",1.5,-3,0,4294967296,null,[13],14]}");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->apiVersion, 0);  // a text is not a number
    EXPECT_EQ(answer->databaseVersion, 12);
    EXPECT_FALSE(answer->consecutive);  // only the literal true
    EXPECT_EQ(answer->attachmentId, u"abc");
    EXPECT_TRUE(answer->clearCache);
    EXPECT_EQ(answer->databaseVersions, (std::vector<int64_t>{11, 14}));

    std::string many = "{\"DatabaseVersions\":[";
    for (int i = 1; i <= 100; ++i) many += std::to_string(i) + (i < 100 ? "," : "]}");
    EXPECT_EQ(ParseCheckAnswer(many)->databaseVersions.size(), kMaxDatabaseVersions);

    for (const char* bad : {"", "   ", "[1,2]", "{\"ApiVersion\":", "\xff\xfe{}", "null"})
        EXPECT_FALSE(ParseCheckAnswer(bad)) << bad;
}

TEST(UpdateCheckTest, DecisionsFollowTheVersions) {
    const struct {
        const char* answer;
        int32_t gms;
        bool program, database;
    } cases[] = {
        {R"({"ApiVersion":535,"DatabaseVersion":10})", 10, false, false},
        {R"({"ApiVersion":535,"DatabaseVersion":10})", 9, false, true},
        {R"({"ApiVersion":536})", 10, true, false},
        {R"({"DatabaseVersion":5,"GetFullDatabase":true})", 10, false, true},
        // Reachable only by patches, and none listed: nothing to do.
        {R"({"DatabaseVersion":12,"IsConsecutiveUpdate":true,"DatabaseVersions":[]})", 10, false,
         false},
        {R"({"DatabaseVersion":12,"IsConsecutiveUpdate":true,"DatabaseVersions":["x"]})", 10,
         false, false},
        {R"({"DatabaseVersion":12,"IsConsecutiveUpdate":true,"DatabaseVersions":[11,12]})", 10,
         false, true},
        {R"({"DatabaseVersion":12})", 10, false, true},  // one package of the whole version
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(one.answer);
        const UpdateCheckResult result = Decide(*ParseCheckAnswer(one.answer), one.gms);
        EXPECT_EQ(result.programUpdate, one.program);
        EXPECT_EQ(result.databaseUpdate, one.database);
        if (!result.Any()) EXPECT_EQ(result.databaseVersion, 0);
    }
    // The question without an engine: only a demanded complete database is an update.
    const UpdateCheckResult full = DecideFullDatabase(*ParseCheckAnswer(
        R"({"ApiVersion":536,"DatabaseVersion":12,"GetFullDatabase":true,"AttachmentId":"a",)"
        R"("ClearCSNCache":true,"DatabaseVersions":[12]})"));
    EXPECT_TRUE(full.databaseUpdate && full.fullDatabase);
    EXPECT_FALSE(full.programUpdate);
    EXPECT_EQ(full.attachmentId, u"a");
    EXPECT_FALSE(full.clearCache);
    EXPECT_TRUE(full.databaseVersions.empty());
    EXPECT_FALSE(DecideFullDatabase(*ParseCheckAnswer(
                     R"({"ApiVersion":536,"DatabaseVersion":12,"DatabaseVersions":[11,12]})"))
                     .Any());
}

TEST(UpdateCheckTest, UrlsAndNames) {
    EXPECT_EQ(SinglePackageUrl(u"https://u.example", 536, 2, 4, 3),
              "https://u.example/api/Services/V1/536/2/4/3?architecture=2&appType=2&lang=en");
    for (const char* name : {"gms.cdb", "uas0007.cdb", "pes.cdb", "gbs0000.cdb"})
        EXPECT_TRUE(IsSignatureFileName(name)) << name;
    for (const char* name : {"gms.cdb.diff", "../gms.cdb", "gms01.cdb", "xyz.cdb", "gms.CDB",
                             "patch.manifest", "gmsabcd.cdb", ""})
        EXPECT_FALSE(IsSignatureFileName(name)) << name;
    EXPECT_TRUE(IsConnected(u"https://127.0.0.1:4443"));
    EXPECT_TRUE(IsConnected(u"https://[::1]:4443/x"));
}

}  // namespace
}  // namespace Velnor::Cloud
