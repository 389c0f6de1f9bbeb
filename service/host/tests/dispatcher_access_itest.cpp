// Who may ask the running service for what, and how it bears bad and many clients: a
// client as another user (through setpriv), malformed messages, a hundred clients at once.
#include "support/service_session.h"
#include "support/signed_images.h"

namespace {

using namespace service_session;

using Umbrane::Testing::SignedImages;

// The service has the bundled signature set (without signatures it refuses scans), and
// signed images' roots as the trust store of its signature checks: the test's own, named to
// it as the engine reads it, in its environment.
class DispatcherTest : public DispatcherTestWithSignatures {
  protected:
    DispatcherTest() : DispatcherTestWithSignatures(VELNOR_DEFAULT_SIGNATURES) {}
    void BeforeServiceStart() override {
        SignedImages::Create();
        signedImages_ = true;
        ::setenv("VELNOR_SIGNER_TRUST_STORE", SignedImages::StorePath().c_str(), 1);
        DispatcherTestWithSignatures::BeforeServiceStart();
    }
    void TearDown() override {
        DispatcherTestWithSignatures::TearDown();
        ::unsetenv("VELNOR_SIGNER_TRUST_STORE");
        if (signedImages_) SignedImages::Destroy();
    }
    bool signedImages_ = false;
};

// Request 78's answer for the file at path.
ServiceDigitalSignatureResponse SignatureOf(Client& client, const fs::path& path) {
    ServiceDigitalSignatureRequest request;
    request.Path = platform::FromUtf8(path.string());
    auto answer =
        client.Response<ServiceDigitalSignatureResponse>(With<RK::GetDigitalSignature>(request));
    EXPECT_TRUE(answer) << path;
    return answer ? *answer : ServiceDigitalSignatureResponse{};
}

// Runs only inside the copy of this program that the next test starts through setpriv.
TEST(DispatcherOtherUser, IsRefusedPrivilegedKindsAndServedOpenOnes) {
    const char* root = std::getenv(kOtherUserRoot);
    if (root == nullptr) GTEST_SKIP() << "run by DispatcherTest.AnotherUser";
    ASSERT_NE(getuid(), 0u);
    ::setenv("VELNOR_ROOT", root, 1);
    Client client;
    ASSERT_TRUE(client.Connect());
    ServiceWhiteListData exclusions;
    WhiteListData exclusion;
    exclusion.FileName = u"/etc";
    exclusions.Items = {exclusion};
    exclusions.RefreshList = true;
    DisableProtectionWithTimerActionRequest timed;
    timed.Minutes = 60;
    timed.Switch = 1;
    ServiceUserPassword password;
    password.Password = u"mine";
    const SerializedObject refused[] = {
        Simple(RK::DisableAllProtection),          Simple(RK::DisableAllProtectionNotify),
        Simple(RK::DisableWebProtection),          Simple(RK::DisableProtectionSwitch3),
        Simple(RK::DisableNotifications),          Simple(RK::DisableQuarantine),
        Simple(RK::DeleteAllQuarantine),           Simple(RK::SaveScanSettings),
        With<RK::AddWhiteListEntries>(exclusions), With<RK::DisableProtectionWithTimer>(timed),
        With<RK::SetSettingsPassword>(password),
    };
    for (const SerializedObject& request : refused) {
        auto [reply, events] = client.Exchange(request);
        EXPECT_EQ(reply, kEmpty);
        EXPECT_TRUE(events.empty());
    }
    auto info = client.Response<ServiceSystemInfoResponse>(Simple(RK::GetSystemInfo));
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->ComputerProtection);
    EXPECT_TRUE(info->WebProtection);
    EXPECT_TRUE(info->ProtectionSwitch3);
    EXPECT_FALSE(info->NotificationsDisabled);
    EXPECT_EQ(client.Exchange(Simple(RK::GetMaxFileSizeToBeScanned)).first, 22);
    EXPECT_EQ(client.Exchange(Simple(RK::EnableAllProtectionNotify)).second, std::vector<int>{10});
    // A scan the user starts is the user's to stop.
    auto task = client.Response<ServiceScanTaskResponse>(Simple(RK::QuickScan));
    ASSERT_TRUE(task);
}

// Runs inside the same copy: request 78 is open to every user, and reads a file with the
// asker's own rights.
TEST(DispatcherOtherUser, SignaturesAreReadWithTheAskersOwnRights) {
    const char* root = std::getenv(kOtherUserRoot);
    if (root == nullptr) GTEST_SKIP() << "run by DispatcherTest.AnotherUser";
    ::setenv("VELNOR_ROOT", root, 1);
    Client client(false);
    ASSERT_TRUE(client.Connect());
    const auto ask = [&](const char* name) {
        return SignatureOf(client, fs::path(root) / "signature-files" / name);
    };
    const ServiceDigitalSignatureResponse valid = ask("signed.exe");
    EXPECT_TRUE(valid.IsValid);
    EXPECT_EQ(valid.IssuedTo, u"Velnor Test Publisher");
    EXPECT_EQ(valid.IssuedBy, u"Microsoft Test Root");
    EXPECT_FALSE(valid.SerialNumber.empty());
    // Changed after signing: the signature is there, but no longer valid.
    const ServiceDigitalSignatureResponse changed = ask("changed.exe");
    EXPECT_FALSE(changed.IsValid);
    EXPECT_EQ(changed.IssuedTo, u"Velnor Test Publisher");
    // No signature, and a signed file only root may read: both answer "not signed".
    for (const char* name : {"unsigned.exe", "root-only.exe"}) {
        const ServiceDigitalSignatureResponse none = ask(name);
        EXPECT_FALSE(none.IsValid) << name;
        EXPECT_TRUE(none.IssuedTo.empty() && none.IssuedBy.empty()) << name;
        EXPECT_TRUE(none.SerialNumber.empty()) << name;
    }
}

TEST_F(DispatcherTest, AnotherUser) {
    // Signed images for request 78, made by the test with the engine's test tools.
    const fs::path files = fs::path(root_) / "signature-files";
    fs::create_directories(files);
    ::chmod(files.c_str(), 0755);
    const std::vector<uint8_t> signedImage = SignedImages::Signed("root-leaf", "sha256");
    SignedImages::WriteAll(files / "signed.exe", signedImage);
    SignedImages::WriteAll(files / "changed.exe", SignedImages::WithChangedCode(signedImage));
    SignedImages::WriteAll(files / "unsigned.exe", SignedImages::Unsigned());
    SignedImages::WriteAll(files / "root-only.exe", signedImage);
    ::chmod((files / "root-only.exe").c_str(), 0600);
    for (const char* name : {"signed.exe", "changed.exe", "unsigned.exe"})
        ::chmod((files / name).c_str(), 0644);

    std::string self = fs::read_symlink("/proc/self/exe").string();
    testing_support::SpawnOptions options;
    options.environment = {{kOtherUserRoot, root_}};
    options.uid = 65534;
    options.gid = 65534;
    const int status = testing_support::Spawn({self, "--gtest_filter=DispatcherOtherUser.*"}, options).Wait();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Count("WhiteList"), "0");
    EXPECT_EQ(Count("Account"), "0");
    Client admin;
    ASSERT_TRUE(admin.Connect());
    auto info = admin.Response<ServiceSystemInfoResponse>(Simple(RK::GetSystemInfo));
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->ComputerProtection);
    EXPECT_NE(ServiceLog().find("refused: uid 65534"), std::string::npos);
    // What the other user was told is not signed is, to root, who may read it.
    const ServiceDigitalSignatureResponse signature = SignatureOf(admin, files / "root-only.exe");
    EXPECT_TRUE(signature.IsValid);
    EXPECT_EQ(signature.IssuedTo, u"Velnor Test Publisher");
}

// Valid means the signature verifies and its signer chains to the trust store; a matching
// digest alone is not enough. Every signature still names its signer.
TEST_F(DispatcherTest, ASignatureIsValidOnlyWhenItVerifiesAndChainsToTheTrustStore) {
    const std::vector<uint8_t> trusted = SignedImages::Signed("root-leaf", "sha256");
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool valid;
        std::u16string issuedTo, issuedBy;
    };
    const Case cases[] = {
        {"trusted.exe", trusted, true, u"Velnor Test Publisher", u"Microsoft Test Root"},
        {"other-root.exe", SignedImages::Signed("other-leaf", "sha256"), true,
         u"Velnor Test Publisher", u"Velnor Test Root"},
        {"damaged-signature.exe", SignedImages::WithDamagedSignatureValue(trusted), false,
         u"Velnor Test Publisher", u"Microsoft Test Root"},
        {"self-made.exe", SignedImages::Signed("fake", "sha256"), false, u"Microsoft Corporation",
         u"Microsoft Corporation"},
        {"changed.exe", SignedImages::WithChangedCode(trusted), false, u"Velnor Test Publisher",
         u"Microsoft Test Root"},
    };
    Client client(false);
    ASSERT_TRUE(client.Connect());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = fs::path(root_) / c.name;
        SignedImages::WriteAll(file, c.bytes);
        const ServiceDigitalSignatureResponse answer = SignatureOf(client, file);
        EXPECT_EQ(answer.IsValid, c.valid);
        EXPECT_EQ(answer.IssuedTo, c.issuedTo);
        EXPECT_EQ(answer.IssuedBy, c.issuedBy);
        EXPECT_FALSE(answer.SerialNumber.empty());
    }
}

TEST_F(DispatcherTest, SurvivesMalformedMessagesAndAHundredClientsAtOnce) {
    {
        Client client(false);
        ASSERT_TRUE(client.Connect());
        // A list count far beyond the bytes that follow, and a kind cut short.
        const uint8_t truncated[] = {4, 0, 0, 0, 0xff, 0xff, 0xff, 0x0f};
        const uint8_t shortKind[] = {36, 0};
        for (const SerializedObject& bad : {SerializedObject(truncated, sizeof truncated),
                                            SerializedObject(shortKind, sizeof shortKind)}) {
            auto reply = client.Ask(bad);
            ASSERT_TRUE(reply.has_value());
            EXPECT_TRUE(reply->Empty());
        }
        EXPECT_TRUE(client.Response<ServiceSystemInfoResponse>(Simple(RK::GetSystemInfo)));
    }
    // The failure is logged under the kind the message names.
    EXPECT_TRUE(Eventually([&] { return ServiceLog().find("Request 4 failed") != std::string::npos; },
                           std::chrono::seconds(10)))
        << ServiceLog();
    const pid_t service = ServicePid();
    ASSERT_GT(service, 0);
    const std::string proc = "/proc/" + std::to_string(service);
    // Settled: the connection just closed has been retired.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int descriptors = CountEntries(proc + "/fd");
    const int threads = CountEntries(proc + "/task");

    constexpr int kClients = 100;
    constexpr int kRequests = 1000;
    const RK kinds[] = {RK::GetMaxFileSizeToBeScanned, RK::GetAutoUpdateFeatures,
                        RK::GetFileTypesToBeScanned, RK::GetSystemInfo};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            Client client(false);
            if (!client.Connect()) return;
            for (int r = 0; r < kRequests; ++r) {
                auto reply = client.Ask(Simple(kinds[(i + r) % 4]));
                if (reply && !reply->Empty()) ++answered;
            }
        });
    }
    for (std::thread& thread : clients) thread.join();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(answered.load(), kClients * kRequests);
    std::cout << "[ figures  ] " << kClients * kRequests << " requests from " << kClients
              << " clients in " << seconds
              << " s: " << static_cast<long>(kClients * kRequests / seconds) << " requests/s\n";

    EXPECT_TRUE(Eventually([&] { return CountEntries(proc + "/fd") <= descriptors; },
                           std::chrono::seconds(20)))
        << CountEntries(proc + "/fd") << " descriptors, " << descriptors << " before";
    EXPECT_TRUE(Eventually([&] { return CountEntries(proc + "/task") <= threads; },
                           std::chrono::seconds(20)))
        << CountEntries(proc + "/task") << " threads, " << threads << " before";
    EXPECT_EQ(kill(service, 0), 0);
}

}  // namespace
