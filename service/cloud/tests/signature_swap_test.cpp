// The signature folder swap: cut short after each step, then recovered as at start-up, it
// leaves exactly one complete set; a staged set never changes the files of the current one.
#include "velnor/cloud/signature_swap.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/testing/temp_folder.h"
#include "support/update_fixture.h"

namespace Velnor::Cloud {
namespace {

namespace fs = std::filesystem;
using Testing::ReadText;
using Testing::Snapshot;
using Testing::WriteText;

class SignatureSwapTest : public ::testing::Test {
  protected:
    void SetUp() override {
        folders = {temp.Join("data/Signatures"), temp.Join("data/Updates")};
        fs::create_directories(folders.updates);
        for (const char* name : {"gms.cdb", "gms0000.cdb", "gbs.cdb", "pes.cdb"})
            WriteText(folders.signatures + "/" + name, std::string("old ") + name);
        oldSet = Snapshot(folders.signatures);
    }

    // A new set staged from the current one: gms changed, gbs gone, uas added.
    void StageNewSet() {
        ASSERT_TRUE(StageCurrentSet(folders));
        const std::string output = temp.Join("output");
        WriteText(output + "/gms.cdb", "new gms.cdb");
        WriteText(output + "/uas.cdb", "new uas.cdb");
        ASSERT_TRUE(StageFile(folders, output + "/gms.cdb", "gms.cdb"));
        ASSERT_TRUE(StageFile(folders, output + "/uas.cdb", "uas.cdb"));
        fs::remove(folders.Staged() + "/gbs.cdb");
        newSet = Snapshot(folders.Staged());
    }

    void ExpectOneWholeSet(const char* which) {
        const auto now = Snapshot(folders.signatures);
        EXPECT_TRUE(now == oldSet || now == newSet) << which;
        for (const std::string& leftover :
             {folders.Staged(), folders.Previous(), folders.Journal()})
            EXPECT_FALSE(fs::exists(leftover)) << which << ": " << leftover;
    }

    testing_support::TempFolder temp;
    UpdateFolders folders;
    std::map<std::string, std::string> oldSet, newSet;
};

TEST_F(SignatureSwapTest, StagingNeverChangesTheCurrentSet) {
    StageNewSet();
    EXPECT_EQ(Snapshot(folders.signatures), oldSet);
    EXPECT_NE(newSet, oldSet);
    EXPECT_EQ(ReadText(folders.Staged() + "/pes.cdb"), "old pes.cdb");
}

TEST_F(SignatureSwapTest, ACompleteSwapBringsTheNewSetAfterTheEngineAndKeepsNothingElse) {
    StageNewSet();
    bool reloaded = false;
    ASSERT_TRUE(SwapSignatureFolders(folders, [&] {
        // The old set is still kept while the new engine is made.
        EXPECT_EQ(Snapshot(folders.Previous()), oldSet);
        EXPECT_EQ(Snapshot(folders.signatures), newSet);
        return reloaded = true;
    }));
    EXPECT_TRUE(reloaded);
    EXPECT_EQ(Snapshot(folders.signatures), newSet);
    ExpectOneWholeSet("complete");
}

TEST_F(SignatureSwapTest, AnEngineThatCannotLoadTheNewSetKeepsTheOldOne) {
    for (bool withoutExchange : {false, true}) {
        StageNewSet();
        EXPECT_FALSE(SwapSignatureFolders(folders, [] { return false; }, {6, withoutExchange}));
        EXPECT_EQ(Snapshot(folders.signatures), oldSet);
        ExpectOneWholeSet(withoutExchange ? "two renames" : "exchange");
    }
}

TEST_F(SignatureSwapTest, ASwapCutShortAtAnyStepIsRecoveredToOneWholeSet) {
    for (bool withoutExchange : {false, true}) {
        for (int lastStep = 0; lastStep <= 6; ++lastStep) {
            const std::string trace =
                std::string(withoutExchange ? "two renames" : "exchange") + ", cut after step " +
                std::to_string(lastStep);
            SCOPED_TRACE(trace);
            // Each round starts from the old set.
            RemoveTree(folders.signatures);
            for (const auto& [name, bytes] : oldSet)
                WriteText(folders.signatures + "/" + name, bytes);
            StageNewSet();
            SwapSignatureFolders(folders, [] { return true; }, {lastStep, withoutExchange});
            EXPECT_TRUE(RecoverSignatureSwap(folders));
            ExpectOneWholeSet(trace.c_str());
            // Once the old set has left its place the new one is taken; before, the old stays.
            EXPECT_EQ(Snapshot(folders.signatures), lastStep >= 2 ? newSet : oldSet);
        }
    }
}

}  // namespace
}  // namespace Velnor::Cloud
