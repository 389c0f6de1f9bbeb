// Update runs against a fake update server on 127.0.0.1, with signature sets and patches
// made by the suite's tools, packed by its 7-Zip wrapper and loaded by the real engine.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/sevenzip/archive.h"
#include "platform/testing/temp_folder.h"
#include "platform/text.h"
#include "platform/testing/wait_until.h"
#include "support/update_fixture.h"
#include "velnor/cloud/updater.h"

namespace Velnor::Cloud {
namespace {

namespace fs = std::filesystem;
using namespace Testing;
using namespace std::chrono_literals;

std::string PackagePath(int64_t version, int kind) {
    return "/api/Services/V1/" + std::to_string(version) + "/" + std::to_string(kind) +
           "/4/3?architecture=2&appType=2&lang=en";
}

std::string ListEntry(const std::string& bytes, const std::string& name) {
    return Md5Hex(bytes) + " " + std::to_string(bytes.size()) + " " + name + "\n";
}

bool Contains(const std::vector<int>& events, int event) {
    return std::find(events.begin(), events.end(), event) != events.end();
}

constexpr char kChainAnswer[] =
    R"({"ApiVersion":535,"DatabaseVersion":12,"IsConsecutiveUpdate":true,"DatabaseDate":1700000000,)"
    R"("ProgramDate":1600000000,"DatabaseVersions":[11,12]})";

class UpdaterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sampleA = "harmless sample A for the update tests\n";
        sampleB = "harmless sample B for the update tests\n";
        sampleC = "harmless sample C, listed only by version 12\n";
        fileC = temp.WriteFile("samples/c.txt", sampleC);
        const std::string a = ListEntry(sampleA, "Test-A"), b = ListEntry(sampleB, "Test-B"),
                          c = ListEntry(sampleC, "Test-C");
        // Version 11 changes only gms; version 12 also changes gbs, which a step working on
        // the previous step's output alone would not find.
        MakeSet(Sets(10), 10, a);
        MakeSet(Sets(11), 11, a + b);
        MakeSet(Sets(12), 12, a + b + c, 12, ListEntry("known good bytes\n", "Good"));
        MakePatch(Sets(10), Sets(11), temp.Join("patches/11"), 10, 11);
        MakePatch(Sets(11), Sets(12), temp.Join("patches/12"), 11, 12);
        MakePackage(temp.Join("patches/11"), temp.Join("packages/11.7z"));
        MakePackage(temp.Join("patches/12"), temp.Join("packages/12.7z"));
        data = temp.Join("data");
        fs::create_directories(data);
        fs::copy(Sets(10), Signatures());
        StartServer(authority.server, authority.caFile);
    }

    void StartServer(const testing_support::Certificate& certificate, const std::string& caFile) {
        host.reset();
        server = std::make_unique<FakeUpdateServer>(certificate);
        host = std::make_unique<EngineUpdateHost>(data, server->BaseUrl(), caFile);
        ASSERT_TRUE(host->ReloadEngine());
        server->SetAnswer(kChainAnswer);
        server->SetFile(PackagePath(11, 1), temp.Join("packages/11.7z"));
        server->SetFile(PackagePath(12, 1), temp.Join("packages/12.7z"));
    }

    std::string Sets(int version) { return temp.Join("sets/" + std::to_string(version)); }
    std::string Signatures() { return data + "/Signatures"; }

    // Nothing of a run is left in the work area.
    void ExpectNoLeftovers() {
        for (const char* name : {"Signatures", "Staged", "Previous", "swap.journal",
                                 "VelnorUpdate.7z", "VelnorUpdate.7z.download"})
            EXPECT_FALSE(fs::exists(data + "/Updates/" + name)) << name;
    }

    testing_support::TempFolder temp;
    testing_support::LocalAuthority authority{"velnor-update"};
    std::string sampleA, sampleB, sampleC, fileC, data;
    std::unique_ptr<FakeUpdateServer> server;
    std::unique_ptr<EngineUpdateHost> host;
};

TEST_F(UpdaterTest, PatchChainRaisesTheVersionAndTheSwappedEngineDetectsTheNewHash) {
    EXPECT_EQ(host->Versions().gms, 10);
    EXPECT_EQ(host->Detect(fileC), "");
    Updater updater(*host);
    EXPECT_TRUE(updater.ApplyUpdate());

    EXPECT_EQ(host->Versions().gms, 12);
    EXPECT_EQ(host->Detect(fileC), "Test-C");
    EXPECT_EQ(Snapshot(Signatures()), Snapshot(Sets(12)));
    const std::vector<int> events = host->Events();
    EXPECT_FALSE(Contains(events, 27));
    ASSERT_EQ(host->Records().size(), 1u);
    EXPECT_EQ(host->Records()[0].DatabaseVersion, 12);
    EXPECT_EQ(host->Records()[0].ProgramVersion, 535);
    EXPECT_EQ(host->Records()[0].ProgramDate, 1600000000);
    // Two versions: a step of 12, each version's two percentages sent twice.
    EXPECT_EQ(host->Progress(), (std::vector<int32_t>{24, 24, 48, 48, 72, 72, 96, 96}));
    const std::vector<std::string> lines = server->RequestLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "POST /api/Services/V4/CheckUpdate HTTP/1.1");
    EXPECT_EQ(lines[1], "GET " + PackagePath(11, 1) + " HTTP/1.1");
    EXPECT_EQ(lines[2], "GET " + PackagePath(12, 1) + " HTTP/1.1");
    ExpectNoLeftovers();

    // The server now offers nothing newer: no update, event 8.
    server->SetAnswer(R"({"ApiVersion":535,"DatabaseVersion":12})");
    EXPECT_FALSE(updater.ApplyUpdate());
    EXPECT_EQ(host->Events().back(), 8);
}

// Whoever asked for a run waits for its end: a run that neither failed nor put anything in
// place, as one while the engine still loads the last update's set (which asks the server
// nothing), tells that it found nothing to apply.
TEST_F(UpdaterTest, ARunThatFindsTheEngineReloadingTellsThatNothingWasApplied) {
    Updater updater(*host);
    host->reloading = true;
    EXPECT_FALSE(updater.ApplyUpdate());
    EXPECT_EQ(host->Events(), (std::vector<int>{6, 8}));  // its progress at 100, then its end
    EXPECT_TRUE(server->RequestLines().empty());
}

TEST_F(UpdaterTest, FailedRunsLeaveTheSignatureFolderAsItWas) {
    testing_support::LocalAuthority otherAuthority{"velnor-update-other"};
    testing_support::CertificateSpec wrongName;
    wrongName.subject = {{"CN", "wrong.example"}};
    wrongName.altNames = "DNS:wrong.example";
    wrongName.serial = 7;
    const testing_support::Certificate wrongHost =
        testing_support::MakeCertificate(wrongName, &authority.ca);
    // The second diff damaged after packing its neighbours: step one applies, step two not.
    MakeCorruptPatchPackage(temp.Join("patches/12"), temp.Join("corrupt/12"),
                            temp.Join("packages/corrupt-12.7z"));

    const struct {
        const char* name;
        size_t requests;  // that reached the server: where the run stopped
        std::function<void()> arrange;
    } cases[] = {
        {"corrupt diff", 3,
         [&] { server->SetFile(PackagePath(12, 1), temp.Join("packages/corrupt-12.7z")); }},
        {"wrong authority", 0, [&] { StartServer(authority.server, otherAuthority.caFile); }},
        {"wrong host name", 0, [&] { StartServer(wrongHost, authority.caFile); }},
        {"stalled server", 3,
         [&] {
             server->SetReply(PackagePath(12, 1),
                              {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n7z", true});
         }},
        {"package over the cap", 2, [&] { host->settings.maxPackageBytes = 64; }},
        {"answer over the cap", 1, [&] { host->settings.maxAnswerBytes = 16; }},
        {"error status with an answer", 1,
         [&] { server->SetAnswer(kChainAnswer, "500 Internal Server Error"); }},
    };
    std::map<std::string, uint64_t> inodesBefore;
    const auto before = Snapshot(Signatures(), &inodesBefore);
    for (const auto& one : cases) {
        SCOPED_TRACE(one.name);
        StartServer(authority.server, authority.caFile);
        one.arrange();
        Updater updater(*host);
        EXPECT_FALSE(updater.ApplyUpdate());
        const std::vector<int> events = host->Events();
        EXPECT_TRUE(Contains(events, 27));
        EXPECT_FALSE(Contains(events, 24));
        std::map<std::string, uint64_t> inodesAfter;
        EXPECT_EQ(Snapshot(Signatures(), &inodesAfter), before);
        EXPECT_EQ(inodesAfter, inodesBefore);
        EXPECT_EQ(host->Versions().gms, 10);
        EXPECT_EQ(server->RequestLines().size(), one.requests);
        ExpectNoLeftovers();
    }
}

TEST_F(UpdaterTest, CompleteDatabaseStagesOnlySignatureFiles) {
    // The package's version folder holds the set and a file that is no signature file.
    const std::string full = temp.Join("full/12");
    fs::create_directories(full);
    fs::copy(Sets(12), full);
    WriteText(full + "/run-me.sh", "#!/bin/sh\n");
    MakePackage(full, temp.Join("packages/full.7z"));
    server->SetAnswer(R"({"DatabaseVersion":12,"GetFullDatabase":true,"AttachmentId":"a b/c"})");
    server->SetFile("/api/Services/V3/a%20b%2Fc/Download", temp.Join("packages/full.7z"));
    Updater updater(*host);
    EXPECT_TRUE(updater.ApplyUpdate());
    EXPECT_EQ(Snapshot(Signatures()), Snapshot(Sets(12)));
    EXPECT_EQ(host->Detect(fileC), "Test-C");
    ExpectNoLeftovers();
}

TEST_F(UpdaterTest, TheStartUpCheckInstallsACompleteDatabaseWhereNoSetLoads) {
    const std::string full = temp.Join("full/12");
    fs::create_directories(full);
    fs::copy(Sets(12), full);
    MakePackage(full, temp.Join("packages/full.7z"));
    server->SetAnswer(R"({"DatabaseVersion":12,"GetFullDatabase":true,"AttachmentId":"abc"})");
    server->SetFile("/api/Services/V3/abc/Download", temp.Join("packages/full.7z"));
    fs::remove_all(Signatures());
    host = std::make_unique<EngineUpdateHost>(data, server->BaseUrl(), authority.caFile);
    ASSERT_FALSE(host->ReloadEngine());
    Updater updater(*host);
    updater.CheckFullDatabaseUpdate();
    EXPECT_EQ(host->Versions().gms, 12);
    EXPECT_EQ(Snapshot(Signatures()), Snapshot(Sets(12)));
    // An update that came is no "no update".
    EXPECT_EQ(host->Events(), (std::vector<int>{24}));
    EXPECT_EQ(server->RequestLines()[0], "POST /api/Services/V4/CheckFullDatabaseUpdate HTTP/1.1");
    EXPECT_EQ(server->Body(0).find("VelnorVersion"), std::string::npos);
    EXPECT_NE(server->Body(0).find(R"("GmsVersion":0,)"), std::string::npos);
    ExpectNoLeftovers();
}

TEST_F(UpdaterTest, WithoutAnEngineACheckAsksOnlyForACompleteDatabaseAndAStopEndsTheWait) {
    const std::string full = temp.Join("full/12");
    fs::create_directories(full);
    fs::copy(Sets(12), full);
    MakePackage(full, temp.Join("packages/full.7z"));
    server->SetFile("/api/Services/V3/abc/Download", temp.Join("packages/full.7z"));
    fs::remove_all(Signatures());
    host = std::make_unique<EngineUpdateHost>(data, server->BaseUrl(), authority.caFile);
    Updater updater(*host);
    // An answer that names no complete database is nothing to do: event 8, not 27.
    EXPECT_FALSE(updater.CheckUpdate().Any());
    EXPECT_EQ(host->Events(), std::vector<int>{8});
    EXPECT_EQ(server->RequestLines()[0], "POST /api/Services/V4/CheckFullDatabaseUpdate HTTP/1.1");
    EXPECT_NE(server->Body(0).find(R"("GmsVersion":0,)"), std::string::npos);
    EXPECT_EQ(server->Body(0).find("VelnorVersion"), std::string::npos);
    // A demanded one is fetched by the run, which then finds the engine on it.
    server->SetAnswer(R"({"DatabaseVersion":12,"GetFullDatabase":true,"AttachmentId":"abc"})");
    EXPECT_TRUE(updater.ApplyUpdate());
    EXPECT_EQ(host->Versions().gms, 12);
    EXPECT_EQ(Snapshot(Signatures()), Snapshot(Sets(12)));

    // While the engine's versions are awaited, the service's stop ends the wait unasked.
    host = std::make_unique<EngineUpdateHost>(data, server->BaseUrl(), authority.caFile);
    host->settings.engineWait = std::chrono::hours(1);
    Updater waiting(*host);
    const size_t asked = server->RequestLines().size();
    std::thread stopper([&] { host->stop.Set(); });
    EXPECT_FALSE(waiting.CheckUpdate().Any());
    stopper.join();
    EXPECT_EQ(server->RequestLines().size(), asked);
}

// Waits for a condition with a deadline.
bool Eventually(const std::function<bool()>& condition) {
    return testing_support::WaitUntil(condition, 60s, std::chrono::milliseconds(0));
}

TEST_F(UpdaterTest, ASecondRunRepeatsTheProgressAndAStopEndsAStalledDownload) {
    host->settings.transfer.lowSpeedTime = std::chrono::seconds(600);
    server->SetReply(PackagePath(12, 1),
                     {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n7z", true});
    const auto before = Snapshot(Signatures());
    Updater updater(*host);
    std::thread run([&] { EXPECT_FALSE(updater.ApplyUpdate()); });
    ASSERT_TRUE(Eventually([&] { return server->RequestLines().size() == 3; }));
    EXPECT_TRUE(updater.InProgress());
    const size_t sent = host->Progress().size();
    EXPECT_FALSE(updater.ApplyUpdate());
    updater.RequestCheck();
    // The progress stored before the second version's download, twice for each request.
    const std::vector<int32_t> progress = host->Progress();
    EXPECT_EQ(std::vector<int32_t>(progress.begin() + static_cast<long>(sent), progress.end()),
              (std::vector<int32_t>{60, 60, 60, 60}));
    // A client's stop ends the stalled transfer at once: the run fails, nothing applied or
    // recorded.
    updater.RequestStop();
    const bool ended = Eventually([&] { return !updater.InProgress(); });
    if (!ended) host->stop.Set();
    run.join();
    ASSERT_TRUE(ended) << "the stop did not end the download";
    EXPECT_TRUE(Contains(host->Events(), 27));
    EXPECT_FALSE(Contains(host->Events(), 24));
    EXPECT_TRUE(host->Records().empty());
    EXPECT_EQ(Snapshot(Signatures()), before);
    ExpectNoLeftovers();
    // The stop holds against the service's own run until one is asked for.
    EXPECT_FALSE(updater.RequestUnaskedApply());
    updater.RequestApply();
    EXPECT_TRUE(updater.RequestUnaskedApply());

    // The next run is not stopped by it; the service's stop ends its stalled download.
    std::thread again([&] { EXPECT_FALSE(updater.ApplyUpdate()); });
    ASSERT_TRUE(Eventually([&] { return server->RequestLines().size() == 6; }));
    host->stop.Set();
    again.join();
    EXPECT_TRUE(host->Records().empty());
    EXPECT_EQ(Snapshot(Signatures()), before);
    ExpectNoLeftovers();
}

TEST_F(UpdaterTest, ThreadsCheckAndApplyOnRequestUntilTheStop) {
    Updater updater(*host);
    updater.Start();
    updater.RequestCheck();
    ASSERT_TRUE(Eventually([&] { return Contains(host->Events(), 28); }));
    EXPECT_TRUE(updater.UpdateAvailable());
    updater.RequestApply();
    ASSERT_TRUE(Eventually([&] { return !host->Records().empty() && !updater.InProgress(); }));
    EXPECT_EQ(host->Versions().gms, 12);
    host->stop.Set();
    updater.Stop();
}

// Program packages: a folder named with the build holding the updater and package.sig.
class ProgramPackageTest : public UpdaterTest {
  protected:
    std::string MakeProgram(const std::string& name) {
        const std::string folder = temp.Join(name + "/536");
        WriteText(folder + "/Velnor.DummyUpdater",
                  "#!/bin/sh\necho ran > '" + temp.Join("ran-" + name) + "'\n");
        WriteText(folder + "/payload/readme.txt", "new program files\n");
        return folder;
    }
    // Waits for the updater's mark, with a deadline.
    bool Ran(const std::string& name) {
        return Eventually([&] { return fs::exists(temp.Join("ran-" + name)); });
    }
};

TEST_F(ProgramPackageTest, OnlyAPackageSignedAsTheOfferedBuildWithTheInstalledKeyRuns) {
    const Publisher ed25519 = MakePublisher(temp.Join("keys"), "ed25519"),
                    rsa = MakePublisher(temp.Join("keys"), "rsa", "RSA"),
                    stranger = MakePublisher(temp.Join("keys"), "stranger");
    const auto program = [](const Publisher& by, int64_t version = 536) {
        return Signing{&by, PackageKind::Program, version};
    };
    const struct {
        const char* name;
        Signing signing;
        std::string installedKey;
        bool tamper;
        bool runs;
    } cases[] = {
        {"ed25519", program(ed25519), ed25519.publicKey, false, true},
        {"rsa-pss", program(rsa), rsa.publicKey, false, true},
        {"unsigned", {nullptr, PackageKind::Program}, ed25519.publicKey, false, false},
        {"other-key", program(stranger), ed25519.publicKey, false, false},
        {"tampered", program(ed25519), ed25519.publicKey, true, false},
        {"no-key", program(ed25519), "", false, false},
        {"signed-as-older-build", program(ed25519, 534), ed25519.publicKey, false, false},
        {"signed-as-another-build", program(ed25519, 537), ed25519.publicKey, false, false},
        {"signed-as-database", {&ed25519, PackageKind::Database, 536}, ed25519.publicKey, false,
         false},
    };
    server->SetAnswer(R"({"ApiVersion":536,"DatabaseVersion":10,"ProgramDate":1650000000})");
    for (const auto& one : cases) {
        SCOPED_TRACE(one.name);
        const std::string folder = MakeProgram(one.name);
        SignFolder(folder, one.signing);
        if (one.tamper) WriteText(folder + "/payload/readme.txt", "changed after signing\n");
        const std::string archive = temp.Join("packages/" + std::string(one.name) + ".7z");
        ASSERT_TRUE(SevenZipArchive::Compress(platform::FromUtf8(folder), platform::FromUtf8(archive)));
        server->SetFile(PackagePath(536, 2), archive);
        host->settings.publisherKeyFile = one.installedKey;
        const size_t eventsBefore = host->Events().size();
        Updater updater(*host);
        EXPECT_EQ(updater.ApplyUpdate(), one.runs);
        const std::vector<int> all = host->Events();
        const std::vector<int> events(all.begin() + static_cast<long>(eventsBefore), all.end());
        EXPECT_EQ(Contains(events, 27), !one.runs);
        if (one.runs) {
            EXPECT_TRUE(Ran(one.name));
            EXPECT_EQ(host->Records().back().ProgramVersion, 536);
        } else {
            EXPECT_FALSE(Contains(events, 24));
            EXPECT_FALSE(fs::exists(temp.Join("ran-" + std::string(one.name))));
            EXPECT_FALSE(fs::exists(data + "/Updates/Program"));
        }
        EXPECT_EQ(Snapshot(Signatures()), Snapshot(Sets(10)));
    }
}

// Database packages of every road are taken only signed, for the version they were offered
// as, with the installed key; otherwise the run fails and the set stays as it was.
TEST_F(UpdaterTest, DatabasePackagesAreTakenOnlySignedForTheirVersion) {
    const Publisher stranger = MakePublisher(temp.Join("keys"), "stranger");
    // A single package (not reachable by patches) and a complete database, both version 12.
    const std::string single = temp.Join("single/12"), full = temp.Join("full/12");
    for (const std::string& folder : {single, full}) {
        fs::create_directories(folder);
        fs::copy(Sets(12), folder);
    }
    const std::string singleAnswer =
        R"({"ApiVersion":535,"DatabaseVersion":12,"IsConsecutiveUpdate":false})";
    const std::string fullAnswer =
        R"({"DatabaseVersion":12,"GetFullDatabase":true,"AttachmentId":"f12"})";
    const std::string fullPath = "/api/Services/V3/f12/Download";
    const struct {
        const char* name;
        std::string folder, answer, path;
        Signing signing;
        bool changeAByte;
        bool applies;
    } cases[] = {
        {"single, unsigned", single, singleAnswer, PackagePath(12, 1), {nullptr}, false, false},
        {"single, another key", single, singleAnswer, PackagePath(12, 1), {&stranger}, false, false},
        {"single, a byte changed", single, singleAnswer, PackagePath(12, 1), {}, true, false},
        {"single, signed as 11", single, singleAnswer, PackagePath(12, 1),
         {&TestPublisher(), PackageKind::Database, 11}, false, false},
        {"single, signed as a program", single, singleAnswer, PackagePath(12, 1),
         {&TestPublisher(), PackageKind::Program}, false, false},
        {"full, unsigned", full, fullAnswer, fullPath, {nullptr}, false, false},
        {"full, a byte changed", full, fullAnswer, fullPath, {}, true, false},
        {"patch, unsigned", temp.Join("patches/11"), kChainAnswer, PackagePath(11, 1), {nullptr},
         false, false},
        {"patch, another key", temp.Join("patches/11"), kChainAnswer, PackagePath(11, 1),
         {&stranger}, false, false},
        {"single, signed", single, singleAnswer, PackagePath(12, 1), {}, false, true},
        {"full, signed", full, fullAnswer, fullPath, {}, false, true},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(one.name);
        StartServer(authority.server, authority.caFile);
        fs::remove_all(Signatures());
        fs::copy(Sets(10), Signatures());
        ASSERT_TRUE(host->ReloadEngine());
        const std::string archive = temp.Join("packages/case.7z");
        fs::remove(archive);
        if (one.changeAByte) {
            // Signed, then one byte of the main set's first part changed.
            SignFolder(one.folder, one.signing);
            const std::string part = one.folder + "/gms0000.cdb";
            const std::string original = ReadText(part);
            std::string changed = original;
            changed[changed.size() / 2] ^= 0x01;
            WriteText(part, changed);
            ASSERT_TRUE(SevenZipArchive::Compress(platform::FromUtf8(one.folder),
                                                  platform::FromUtf8(archive)));
            WriteText(part, original);
        } else {
            MakePackage(one.folder, archive, one.signing);
        }
        server->SetAnswer(one.answer);
        server->SetFile(one.path, archive);
        Updater updater(*host);
        EXPECT_EQ(updater.ApplyUpdate(), one.applies);
        const std::vector<int> events = host->Events();
        EXPECT_EQ(Contains(events, 27), !one.applies);
        EXPECT_EQ(Contains(events, 24), one.applies);
        EXPECT_EQ(Snapshot(Signatures()), Snapshot(Sets(one.applies ? 12 : 10)));
        EXPECT_EQ(host->Versions().gms, one.applies ? 12 : 10);
        ExpectNoLeftovers();
    }
}

// Signed databases that would take the set back, or leave it where it is, are refused: a
// complete database of an older or the running version and a patch chain with a link that
// does not go forward. Without a set, an older complete one is taken.
TEST_F(UpdaterTest, DatabasesNotNewerThanTheRunningSetAreRefusedUnlessNoSetIsLoaded) {
    const std::string a = ListEntry(sampleA, "Test-A");
    MakeSet(Sets(9), 9, a);
    for (int version : {9, 10}) {
        const std::string full = temp.Join("full/" + std::to_string(version));
        fs::create_directories(full);
        fs::copy(Sets(version), full);
        MakePackage(full, temp.Join("packages/full" + std::to_string(version) + ".7z"));
    }
    const auto fullAnswer = [](int version) {
        return R"({"DatabaseVersion":)" + std::to_string(version) +
               R"(,"GetFullDatabase":true,"AttachmentId":"f)" + std::to_string(version) + R"("})";
    };
    const struct {
        const char* name;
        std::string answer;
        bool setLoaded;
        int after;  // the set's version after the run (0: none)
    } cases[] = {
        {"an older complete database", fullAnswer(9), true, 10},
        {"the running version again", fullAnswer(10), true, 10},
        {"a chain that steps back",
         R"({"ApiVersion":535,"DatabaseVersion":12,"IsConsecutiveUpdate":true,)"
         R"("DatabaseVersions":[12,11]})",
         true, 10},
        {"a chain from the running version",
         R"({"ApiVersion":535,"DatabaseVersion":11,"IsConsecutiveUpdate":true,)"
         R"("DatabaseVersions":[10,11]})",
         true, 10},
        {"an older complete database where no set loads", fullAnswer(9), false, 9},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(one.name);
        StartServer(authority.server, authority.caFile);
        server->SetFile("/api/Services/V3/f9/Download", temp.Join("packages/full9.7z"));
        server->SetFile("/api/Services/V3/f10/Download", temp.Join("packages/full10.7z"));
        server->SetAnswer(one.answer);
        fs::remove_all(Signatures());
        if (one.setLoaded) fs::copy(Sets(10), Signatures());
        host = std::make_unique<EngineUpdateHost>(data, server->BaseUrl(), authority.caFile);
        ASSERT_EQ(host->ReloadEngine(), one.setLoaded);
        const auto before = Snapshot(Signatures());
        Updater updater(*host);
        const bool taken = one.after != 10;
        EXPECT_EQ(updater.ApplyUpdate(), taken);
        EXPECT_EQ(host->Versions().gms, one.after);
        const std::vector<int> events = host->Events();
        EXPECT_EQ(Contains(events, 27), !taken);
        if (taken) {
            EXPECT_EQ(Snapshot(Signatures()), Snapshot(Sets(9)));
        } else {
            EXPECT_EQ(Snapshot(Signatures()), before);
            // Refused before anything was fetched.
            EXPECT_EQ(server->RequestLines().size(), 1u);
            bool said = false;
            for (const std::string& line : host->LogLines()) {
                said = said || line.find("is not newer than version") != std::string::npos;
            }
            EXPECT_TRUE(said);
        }
        ExpectNoLeftovers();
    }
}

}  // namespace
}  // namespace Velnor::Cloud
