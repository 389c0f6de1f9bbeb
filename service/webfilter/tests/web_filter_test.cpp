// The packet thread's decisions over hand-built packets, judged by the real engine on a
// generated uas set: forged DNS answers, the reset/page/closing triple of a blocked web
// request, what passes untouched, and the bounds of the connection table.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "ipc/envelopes.h"
#include "ipc/messages.h"
#include "platform/testing/temp_folder.h"
#include "platform/text.h"
#include "support/web_filter_support.h"
#include "velnor/database/init_database.h"
#include "velnor/database/service_database.h"
#include "velnor/seams/event_sink.h"
#include "velnor/seams/service_site.h"
#include "velnor/webfilter/domain_verdict_cache.h"
#include "dns_message.h"
#include "http_sessions.h"

using Velnor::Seams::DataPaths;
using Velnor::Seams::EventSink;
using Velnor::Seams::ServiceSite;

namespace Velnor::NetFilter {
namespace {

using namespace web_filter_testing;

constexpr const char* kClient = "198.18.0.1";
constexpr const char* kServer = "198.18.0.2";
constexpr const char* kOutside = "203.0.113.9";

class WebFilterTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        folder_ = new testing_support::TempFolder;
        WriteSignatureFolder(folder_->Path(), "3 blocked.test/\n"
                                              "4 allowed.test/bad/\n"
                                              "3 203.0.113.66/\n"
                                              "3 sub.velnor.net/\n"
                                              "1 good.blocked.test/\n");
        engine_ = new std::shared_ptr<Umbrane::IUmbrane>(LoadEngine(folder_->Path()));
    }
    static void TearDownTestSuite() {
        delete engine_;
        delete folder_;
    }
    void SetUp() override {
        ASSERT_TRUE(*engine_) << "the engine library or the signature set did not load";
        cache_.SetCacheFolder(std::u16string(cacheFolder_.WidePath()));
        WebFilterSite site;
        site.filtering = [this] { return filtering_.load(); };
        site.engine = [] { return *engine_; };
        site.databaseVersion = [this] { return version_.load(); };
        site.cache = &cache_;
        site.blocked = [this](const std::string& text, DomainVerdict v) {
            blocked_.emplace_back(text, v);
        };
        auto verdicts = std::make_shared<DomainVerdicts>(site);
        verdicts->SetLocalNetworks({{"198.18.0.1", "255.255.255.0"}});
        verdicts_ = verdicts;
        auto port = std::make_unique<QueuePort>();
        port_ = port.get();
        filter_ = std::make_unique<WebFilter>(engine_testing::TestEngineLibrary(), verdicts_, std::move(port));
    }

    std::vector<QueuePort::Sent> Handle(Bytes packet) {
        NetFilterAddress address;
        address.interfaceIndex = 7;
        handled_ = packet;
        filter_->HandlePacket(packet.data(), uint32_t(packet.size()), address);
        discarded_ = port_->TakeDiscarded();
        return port_->TakeSent();
    }
    // The packet last handled was dropped at once (not left to time out in the filter).
    void ExpectDropped(const std::string& what) {
        ASSERT_EQ(discarded_.size(), 1u) << what;
        EXPECT_EQ(discarded_[0].packet, handled_) << what;
    }
    // One sent packet equal to the one handled, on its own address record.
    void ExpectPassed(const Bytes& packet, const std::string& what) {
        auto sent = Handle(packet);
        EXPECT_TRUE(discarded_.empty()) << what;
        ASSERT_EQ(sent.size(), 1u) << what;
        EXPECT_EQ(sent[0].packet, packet) << what;
        EXPECT_EQ(sent[0].address.direction, 0) << what;
    }

    static testing_support::TempFolder* folder_;
    static std::shared_ptr<Umbrane::IUmbrane>* engine_;
    testing_support::TempFolder cacheFolder_;
    Velnor::WebFilter::DomainVerdictCache cache_{engine_testing::TestEngineLibrary()};
    std::atomic<bool> filtering_{true};
    std::atomic<int32_t> version_{7};
    std::vector<std::pair<std::string, DomainVerdict>> blocked_;
    std::shared_ptr<const DomainVerdicts> verdicts_;
    QueuePort* port_ = nullptr;
    std::unique_ptr<WebFilter> filter_;
    Bytes handled_;
    std::vector<QueuePort::Sent> discarded_;
};
testing_support::TempFolder* WebFilterTest::folder_ = nullptr;
std::shared_ptr<Umbrane::IUmbrane>* WebFilterTest::engine_ = nullptr;

TEST_F(WebFilterTest, DnsQueries) {
    auto sent = Handle(Udp(kClient, kServer, 40000, 53, DnsQuery("Blocked.TEST")));
    ExpectDropped("blocked name");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].address.direction, 1);
    EXPECT_EQ(sent[0].address.interfaceIndex, 7u);
    PacketHeaders h = ParsePacket(sent[0].packet.data(), sent[0].packet.size());
    ASSERT_NE(h.udp, nullptr);
    EXPECT_EQ(Read16(h.udp), 53);
    EXPECT_EQ(Read16(h.udp + 2), 40000);
    DnsMessage answer;
    ASSERT_TRUE(DnsMessage::Parse(PacketBuffer::View(h.payload, h.payloadLength), &answer));
    EXPECT_EQ(answer.id, 0x4242);
    EXPECT_EQ(answer.flags, 0x8180);
    EXPECT_EQ(answer.question.name, "Blocked.TEST");
    EXPECT_EQ(answer.answer.ttl, 3000u);
    ASSERT_EQ(answer.answer.data.size(), 4u);
    EXPECT_EQ(answer.answer.data[0], 10);
    ASSERT_EQ(blocked_.size(), 1u);
    EXPECT_EQ(blocked_[0].first, "blocked.test");
    EXPECT_TRUE(VerdictBlocks(blocked_[0].second));

    sent = Handle(Udp(kClient, kServer, 40000, 53, DnsQuery("www.blocked.test", 28)));
    ASSERT_EQ(sent.size(), 1u);
    h = ParsePacket(sent[0].packet.data(), sent[0].packet.size());
    ASSERT_NE(h.payload, nullptr);
    EXPECT_EQ(Read16(h.payload + 2), 0x8180) << "AAAA: NOERROR";
    EXPECT_EQ(Read16(h.payload + 6), 0) << "AAAA: no records";

    // Passing untouched: allowed names, an allow record under a blocked domain, reverse
    // look-ups, what does not parse, and everything while filtering is off.
    for (const char* name : {"allowed.test", "good.blocked.test", "66.113.0.203.in-addr.arpa"})
        ExpectPassed(Udp(kClient, kServer, 40000, 53, DnsQuery(name)), name);
    ExpectPassed(Udp(kClient, kOutside, 40000, 53, {1, 2, 3}), "not DNS");
    filtering_ = false;
    ExpectPassed(Udp(kClient, kServer, 40000, 53, DnsQuery("blocked.test")), "filtering off");
    filtering_ = true;
    EXPECT_EQ(blocked_.size(), 2u);

    // A resolver whose address blocks still answers allowed names.
    ExpectPassed(Udp(kClient, "203.0.113.66", 40000, 53, DnsQuery("allowed.test")), "resolver");
}

TEST_F(WebFilterTest, BlockedWebRequestGetsThePage) {
    const std::string request = "GET /bad/page HTTP/1.1\r\nHost: allowed.test\r\nUser-Agent: t\r\n\r\n";
    const uint32_t q = 1000, a = 0xFFFFFFF0;  // the server's number wraps past 2^32
    auto sent = Handle(Tcp(kClient, kServer, 50000, 80, q, a, 0x18, request));
    ExpectDropped("blocked request");
    ASSERT_EQ(sent.size(), 3u);
    struct Expect {
        uint8_t direction, flags;
        uint16_t from, to;
        uint32_t seq, ack;
        size_t length;
    } expected[] = {
        {0, 0x14, 50000, 80, q, a, 40},
        {1, 0x18, 80, 50000, a, q + uint32_t(request.size()), 168},
        {1, 0x11, 80, 50000, a + 128, q + uint32_t(request.size()), 40},
    };
    for (size_t i = 0; i < 3; ++i) {
        const Bytes& p = sent[i].packet;
        ASSERT_EQ(p.size(), expected[i].length) << i;
        EXPECT_EQ(sent[i].address.direction, expected[i].direction) << i;
        PacketHeaders h = ParsePacket(p.data(), p.size());
        ASSERT_NE(h.tcp, nullptr);
        EXPECT_EQ(h.tcp[13], expected[i].flags) << i;
        EXPECT_EQ(Read16(h.tcp), expected[i].from) << i;
        EXPECT_EQ(Read16(h.tcp + 2), expected[i].to) << i;
        EXPECT_EQ(Read32(h.tcp + 4), expected[i].seq) << i;
        EXPECT_EQ(Read32(h.tcp + 8), expected[i].ack) << i;
        Bytes copy = p;
        CalcChecksums(copy.data(), copy.size(), 0);
        EXPECT_EQ(copy, p) << "checksums are right " << i;
    }
    EXPECT_EQ(std::string(sent[1].packet.begin() + 40, sent[1].packet.begin() + 57), "HTTP/1.1 200 OK\r\n");
    ASSERT_EQ(blocked_.size(), 1u);
    EXPECT_EQ(blocked_[0].first, "allowed.test/bad/page");

    // Split over two segments: the first passes, the one completing the host is blocked.
    const std::string head = "GET /bad/x HTTP/1.1\r\nHo", tail = "st: allowed.test\r\n\r\n";
    ExpectPassed(Tcp(kClient, kServer, 50001, 80, 1, 1, 0x18, head), "first half");
    sent = Handle(Tcp(kClient, kServer, 50001, 80, 1 + uint32_t(head.size()), 1, 0x18, tail));
    EXPECT_EQ(sent.size(), 3u);

    // Allowed paths, a request without Host, and the host alone for "/".
    ExpectPassed(Tcp(kClient, kServer, 50002, 80, 1, 1, 0x18,
                     "GET /good HTTP/1.1\r\nHost: allowed.test\r\n\r\n"), "allowed path");
    ExpectPassed(Tcp(kClient, kServer, 50003, 80, 1, 1, 0x18, "GET /bad/ HTTP/1.0\r\n\r\n"),
                 "no host");
    sent = Handle(Tcp(kClient, kServer, 50004, 80, 1, 1, 0x18, "GET / HTTP/1.1\r\nHost: blocked.test\r\n\r\n"));
    EXPECT_EQ(sent.size(), 3u);
    EXPECT_EQ(blocked_.back().first, "blocked.test");
    // A request after stray bytes is found at its method.
    sent = Handle(Tcp(kClient, kServer, 50005, 80, 1, 1, 0x18,
                      "\x01\x02junk GET /bad/ HTTP/1.1\r\nHost: allowed.test\r\n\r\n"));
    EXPECT_EQ(sent.size(), 3u);
    // A blocked address is answered without looking at the payload.
    sent = Handle(Tcp(kClient, "203.0.113.66", 50006, 80, 1, 1, 0x18, "anything"));
    EXPECT_EQ(sent.size(), 3u);
    ExpectDropped("blocked address");
    EXPECT_EQ(blocked_.back().first, "203.0.113.66");
}

TEST_F(WebFilterTest, VerdictsPassListsAndCache) {
    const DomainVerdicts& v = *verdicts_;
    EXPECT_EQ(v.Get("198.18.0.77"), 0u) << "own network";
    EXPECT_EQ(v.Get("[198.18.0.77]"), 0u);
    EXPECT_EQ(v.Get("www.google.com"), 0u) << "pass host";
    EXPECT_EQ(v.Get("sub.velnor.net"), 0u) << "sub-domain of an own domain";
    EXPECT_EQ(v.Get("http://sub.velnor.net/x"), 0u) << "URL with a pass-listed host";
    EXPECT_TRUE(v.CheckHost("x.snapcraftcontent.com"));
    EXPECT_TRUE(v.CheckHost("snapcraftcontent.com"));
    EXPECT_FALSE(v.CheckHost("evilsnapcraftcontent.com")) << "suffixes match at label boundaries";
    EXPECT_FALSE(v.CheckHost("velnor.net")) << "the bare own domain";
    EXPECT_TRUE(VerdictBlocks(v.Get("blocked.test/in-addr.arpa"))) << "names only";

    const DomainVerdict blocked = v.Get("blocked.test");
    EXPECT_EQ(VerdictCategory(blocked), 4u);
    EXPECT_EQ(cache_.Lookup(u"blocked.test").code, VerdictFiles::CachedVerdictCode::None)
        << "blocking answers are never cached";
    EXPECT_EQ(v.Get("clean.test"), MakeDomainVerdict(1, 1));
    EXPECT_EQ(cache_.Lookup(u"clean.test").databaseVersion, 7);
    version_ = 8;
    EXPECT_EQ(v.Get("clean.test"), MakeDomainVerdict(1, 1));
    EXPECT_EQ(cache_.Lookup(u"clean.test").databaseVersion, 8) << "asked again under a new version";

    // A packet thread stores a clean answer only once its packets went on.
    std::vector<DomainVerdicts::CleanAnswer> later;
    EXPECT_EQ(v.Get("later.test", &later), MakeDomainVerdict(1, 1));
    EXPECT_EQ(cache_.Lookup(u"later.test").code, VerdictFiles::CachedVerdictCode::None);
    v.Remember(later);
    EXPECT_TRUE(later.empty());
    EXPECT_EQ(cache_.Lookup(u"later.test").databaseVersion, 8);
    ExpectPassed(Udp(kClient, kServer, 40000, 53, DnsQuery("asked.test")), "clean name");
    EXPECT_EQ(cache_.Lookup(u"asked.test").code, VerdictFiles::CachedVerdictCode::Clean);
}

TEST(WebFilterNoEngine, EverythingPasses) {
    WebFilterSite site;
    site.filtering = [] { return true; };
    site.engine = [] { return std::shared_ptr<Umbrane::IUmbrane>(); };
    DomainVerdicts verdicts(site);
    EXPECT_EQ(verdicts.Get("blocked.test"), 0u);
}

TEST(ConnectionTableTest, BoundsAndEndings) {
    ConnectionTable table(engine_testing::TestEngineLibrary());
    const Bytes first = Tcp(kClient, kServer, 1, 80, 1, 1, 0x18, "GET /x HTTP/1.1\r\n");
    auto segment = [](const Bytes& p) {
        PacketHeaders h = ParsePacket(p.data(), p.size());
        return MakeConnectionKey(h.ipv4, h.tcp, h.payload, h.payloadLength);
    };
    std::vector<std::string> urls;
    const auto start = ConnectionTable::Clock::now();
    EXPECT_FALSE(table.OnHttpPayload(segment(first), &urls, start));
    EXPECT_EQ(table.Size(), 1u) << "a request without its host waits";
    // The reverse direction is the same connection; a FIN ends it.
    EXPECT_FALSE(table.OnHttpPayload(segment(Tcp(kServer, kClient, 80, 1, 1, 1, 0x11, "")), &urls, start));
    EXPECT_EQ(table.Size(), 0u);

    for (uint16_t port = 1; port <= kMaxConnections + 10; ++port)
        table.OnHttpPayload(segment(Tcp(kClient, kServer, port, 80, 1, 1, 0x18, "GET /x HTTP/1.1\r\n")), &urls, start);
    EXPECT_EQ(table.Size(), kMaxConnections) << "the least recently used go first";
    EXPECT_FALSE(table.Contains(segment(Tcp(kClient, kServer, 1, 80, 1, 1, 0, "")).key));
    table.OnHttpPayload(segment(Tcp(kClient, kServer, 9, 9, 1, 1, 0x18, "GET /y HTTP/1.1\r\n")), &urls,
                        start + kIdleLimit + std::chrono::seconds(1));
    EXPECT_EQ(table.Size(), 1u) << "idle entries go";

    // A connection that never sends its host is dropped at its byte bound.
    for (int i = 0; i < 100 && table.Size() > 0; ++i)
        table.OnHttpPayload(segment(Tcp(kClient, kServer, 9, 9, 1, 1, 0x18, "X-Pad: " + std::string(2000, 'p') + "\r\n")),
                            &urls, start + kIdleLimit + std::chrono::seconds(2));
    EXPECT_EQ(table.Size(), 0u);
    EXPECT_EQ(table.Bytes(), 0u);

    EXPECT_EQ(RequestUrls("h.test", "/"), (std::vector<std::string>{"h.test"}));
    EXPECT_EQ(RequestUrls("h.test", "/a/b"), (std::vector<std::string>{"h.test", "h.test/a/b"}));
    EXPECT_EQ(RequestUrls("h.test", "http://h.test/"), (std::vector<std::string>{"h.test"}));
    EXPECT_EQ(RequestUrls("h.test", "http://o.test/x"), (std::vector<std::string>{"h.test", "http://o.test/x"}));
}

class RecordingSink final : public EventSink {
  public:
    // No other user's clients listen here.
    void BroadcastToOtherUser(uid_t, uid_t, const SerializedObject&) override {}
    void Broadcast(const SerializedObject& event) override {
        std::lock_guard hold(lock);
        events.push_back(event);
    }
    // Whose clients may hear each event told about a user (everyone's: none).
    void BroadcastAbout(uid_t owner, const SerializedObject& event) override {
        {
            std::lock_guard hold(lock);
            about.push_back(owner);
        }
        Broadcast(event);
    }
    std::mutex lock;
    std::vector<SerializedObject> events;
    std::vector<uid_t> about;
};

// Web protection as the service holds it: its verdicts answer the mail-sender check too, and
// it empties the DNS caches when its packet thread starts and when the switches change.
TEST_F(WebFilterTest, WebProtectionJudgesMailSendersAndFlushesDnsCachesOnChanges) {
    testing_support::TempFolder data;
    Database::ServiceDatabase database;
    InitDatabase(database, Database::DatabasePaths::In(data.WidePath()), nullptr);
    RecordingSink sink;
    DataPaths paths;
    paths.cacheFolder = std::u16string(cacheFolder_.WidePath());
    std::mutex lock;
    std::condition_variable changed;
    int flushes = 0;
    std::atomic<bool> engineThere{false};
    WebProtectionHooks hooks;
    hooks.filtering = [this] { return filtering_.load(); };
    hooks.engine = [&] { return engineThere ? *engine_ : nullptr; };
    hooks.databaseVersion = [] { return 7; };
    hooks.urlDatabaseVersion = [] { return int64_t(1); };
    hooks.retry = std::chrono::milliseconds(10);
    // The switches are told, never looked at on a clock: a look that never comes in the
    // test's time shows it.
    hooks.deviceLook = std::chrono::hours(1);
    hooks.startDevice = [](const std::function<void()>&) { return true; };
    hooks.flushDnsCaches = [&] {
        std::lock_guard hold(lock);
        ++flushes;
        changed.notify_all();
    };
    auto flushesReach = [&](int count) {
        std::unique_lock hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(60), [&] { return flushes >= count; });
    };
    NetFilterDevice device;
    WebProtection web(ServiceSite{database, paths, sink, engine_testing::TestEngineLibrary(), {}, {}}, device,
                      std::move(hooks));

    // Without an engine every sender passes unchecked.
    EXPECT_EQ(web.Verdict("boss@blocked.test"), 0u);
    engineThere = true;
    web.EngineChanged();
    const struct {
        const char* sender;
        bool blocks;
        uint32_t category;
    } senders[] = {
        {"Boss@Blocked.TEST", true, 4},
        {"friend@clean.test", false, 1},
        // The engine lists it, but the product's own domains pass without asking it.
        {"news@sub.velnor.net", false, 0},
    };
    for (const auto& c : senders) {
        const DomainVerdict v = web.Verdict(c.sender);
        EXPECT_EQ(VerdictBlocks(v), c.blocks) << c.sender;
        EXPECT_EQ(VerdictCategory(v), c.category) << c.sender;
    }

    ASSERT_TRUE(flushesReach(1)) << "no flush when the packet thread started";
    EXPECT_TRUE(web.Running());
    filtering_ = false;
    web.FilteringChanged();
    ASSERT_TRUE(flushesReach(2)) << "no flush when filtering went off";
    filtering_ = true;
    web.FilteringChanged();
    ASSERT_TRUE(flushesReach(3)) << "no flush when filtering came back";
}

TEST(DnsCacheFlushTest, RunsTheProgramOfEachCachePresent) {
    testing_support::TempFolder folder;
    const std::string calls = folder.Join("calls");
    // Stand-ins write how they were called; "fail" ends with status 1, "hang" never ends.
    auto tool = [&](const std::string& name, const std::string& end = "exit 0") {
        const std::string path = folder.WriteFile(
            name, "#!/bin/sh\necho \"" + name + " $*\" >> '" + calls + "'\n" + end + "\n");
        ::chmod(path.c_str(), 0755);
        return path;
    };
    const std::string resolvectl = tool("resolvectl"), busctl = tool("busctl"), nscd = tool("nscd"),
                      failing = tool("nscd-fail", "exit 1"),
                      hanging = tool("resolvectl-hang", "exec /bin/sleep 100000");
    const std::string resolved = folder.WriteFile("resolve/marker", ""), socket = folder.WriteFile("nscd.socket", "");
    const std::string absent = folder.Join("absent");
    const std::string busCall =
        "busctl --system call org.freedesktop.resolve1 /org/freedesktop/resolve1 "
        "org.freedesktop.resolve1.Manager FlushCaches";
    struct Case {
        const char* what;
        std::string resolvedMarker;
        std::vector<std::string> resolvectl;
        std::string busctl, nscdSocket, nscd;
        std::vector<std::string> flushed, failed, runs;
    };
    const Case cases[] = {
        {"no cache", absent, {resolvectl}, busctl, absent, nscd, {}, {}, {}},
        {"resolved", resolved, {absent, resolvectl}, busctl, absent, nscd, {"systemd-resolved"}, {},
         {"resolvectl flush-caches"}},
        {"resolved without resolvectl", resolved, {absent}, busctl, absent, nscd, {"systemd-resolved"}, {},
         {busCall}},
        {"resolved without its tools", resolved, {absent}, absent, absent, nscd, {}, {"systemd-resolved"}, {}},
        {"relative paths are not run", resolved, {"resolvectl"}, "busctl", absent, nscd, {}, {"systemd-resolved"},
         {}},
        {"nscd", absent, {resolvectl}, busctl, socket, nscd, {"nscd"}, {}, {"nscd --invalidate=hosts"}},
        {"both, nscd failing", resolved, {resolvectl}, busctl, socket, failing, {"systemd-resolved"}, {"nscd"},
         {"resolvectl flush-caches", "nscd-fail --invalidate=hosts"}},
        {"a program that never ends", resolved, {hanging}, busctl, absent, nscd, {}, {"systemd-resolved"},
         {"resolvectl-hang flush-caches"}},
    };
    for (const Case& c : cases) {
        ::unlink(calls.c_str());
        DnsCacheTools tools;
        tools.resolvedRunning = c.resolvedMarker;
        tools.resolvectl = c.resolvectl;
        tools.busctl = c.busctl;
        tools.nscdSocket = c.nscdSocket;
        tools.nscd = c.nscd;
        tools.wait = std::chrono::milliseconds(500);
        const DnsFlushOutcome outcome = FlushDnsCaches(tools);
        EXPECT_EQ(outcome.flushed, c.flushed) << c.what;
        EXPECT_EQ(outcome.failed, c.failed) << c.what;
        std::vector<std::string> runs;
        std::ifstream in(calls);
        for (std::string line; std::getline(in, line);) runs.push_back(line);
        EXPECT_EQ(runs, c.runs) << c.what;
    }
    EXPECT_EQ(DescribeDnsFlush({}), "DNS cache flush: no system DNS cache found");
    EXPECT_EQ(DescribeDnsFlush({{"systemd-resolved"}, {"nscd"}}),
              "DNS cache flush: flushed systemd-resolved; could not flush nscd");
}

TEST(BlockedSiteLogTest, AnnouncedOncePerVersionAndLoggedEveryFiveSeconds) {
    testing_support::TempFolder folder;
    Database::ServiceDatabase database;
    InitDatabase(database, Database::DatabasePaths::In(folder.WidePath()), nullptr);
    RecordingSink sink;
    std::atomic<int64_t> now{1000}, version{3};
    std::vector<std::string> lines;  // written on the log's own thread, read after Drain
    BlockedSiteLog log(database, sink, [&] { return version.load(); }, [&] { return now.load(); },
                       [&](std::string_view line) { lines.emplace_back(line); });
    const DomainVerdict v = MakeDomainVerdict(2, 4);
    log.Post("blocked.test", v);
    log.Drain();
    log.Post("blocked.test", v);
    log.Drain();
    EXPECT_EQ(sink.events.size(), 1u);
    // Told to root and the administrators alone: no user is known to have asked.
    EXPECT_EQ(sink.about, std::vector<uid_t>{0});
    EXPECT_EQ(database.GetNetFilterLog("blocked.test").size(), 1u);
    EXPECT_EQ(lines, std::vector<std::string>{"Blocked web site blocked.test (category 4)"});
    now = 1005;
    log.Post("blocked.test", v);
    log.Drain();
    EXPECT_EQ(sink.events.size(), 1u);
    auto rows = database.GetNetFilterLog("blocked.test");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(lines.size(), 2u) << "one line per row";
    EXPECT_EQ(rows[0].ScanResultCode, 2);
    EXPECT_EQ(rows[0].UrlScanResultCode, 4);
    EXPECT_EQ(rows[0].DatabaseVersion, 3);
    EXPECT_EQ(rows[0].Id.size(), 36u);
    version = 4;
    log.Post("blocked.test", v);
    log.Drain();
    EXPECT_EQ(sink.events.size(), 2u) << "announced again under a new version";

    // A burst (one batch) is a line a row up to 100, then one line for the rest.
    lines.clear();
    for (int i = 0; i < 150; ++i) log.Post("burst" + std::to_string(i) + ".test", v);
    log.Drain();
    ASSERT_EQ(lines.size(), 101u);
    EXPECT_EQ(lines.back(), "50 more web sites blocked at the same time (each one is in the block log)");
}

// The block log keeps its newest rows within its bound: a flood of blocks pushes out the
// oldest, read at each batch.
TEST(BlockedSiteLogTest, KeepsItsNewestRowsWithinItsBound) {
    testing_support::TempFolder folder;
    Database::ServiceDatabase database;
    InitDatabase(database, Database::DatabasePaths::In(folder.WidePath()), nullptr);
    RecordingSink sink;
    std::atomic<int32_t> kept{3};
    BlockedSiteLog log(database, sink, [] { return int64_t(1); }, {}, {}, [&] { return kept.load(); });
    const DomainVerdict v = MakeDomainVerdict(2, 4);
    const auto addresses = [&] {
        std::set<std::string> left;
        for (const NetFilterLog& row : database.GetNetFilterLogsPage(-1)) left.insert(row.Address);
        return left;
    };
    for (int i = 0; i < 5; ++i) {
        log.Post("site" + std::to_string(i) + ".test", v);
        log.Drain();
    }
    EXPECT_EQ(addresses(), (std::set<std::string>{"site2.test", "site3.test", "site4.test"}));
    kept = 4;
    for (int i = 5; i < 10; ++i) log.Post("site" + std::to_string(i) + ".test", v);  // one batch
    log.Drain();
    EXPECT_EQ(addresses(), (std::set<std::string>{"site6.test", "site7.test", "site8.test", "site9.test"}));
}

// A block log whose database refuses its rows while the test says so (a trigger, made
// through a connection of the test's own), and the log's lines (written on the log's own
// thread, read after Drain or the log's end).
class RefusingBlockLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        InitDatabase(database_, paths_, nullptr);
        Run("CREATE TABLE TestRefusal (On_ INTEGER);"
            "CREATE TRIGGER TestRefuseBlocks BEFORE INSERT ON NetFilterLogs "
            "WHEN EXISTS (SELECT 1 FROM TestRefusal) "
            "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
    }
    void Refuse(bool on) {
        Run(on ? "INSERT INTO TestRefusal VALUES (1)" : "DELETE FROM TestRefusal");
    }
    std::unique_ptr<BlockedSiteLog> MakeLog() {
        return std::make_unique<BlockedSiteLog>(
            database_, sink_, [] { return int64_t(1); }, std::function<int64_t()>{},
            [this](std::string_view line) { lines_.emplace_back(line); });
    }
    size_t Rows() { return database_.GetNetFilterLogsPage(-1).size(); }
    size_t LinesWith(std::string_view part) const {
        return std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
            return line.find(part) != std::string::npos;
        });
    }

    const DomainVerdict v_ = MakeDomainVerdict(2, 4);
    testing_support::TempFolder folder_;
    const Database::DatabasePaths paths_ = Database::DatabasePaths::In(folder_.WidePath());
    Database::ServiceDatabase database_;
    RecordingSink sink_;
    std::vector<std::string> lines_;

  private:
    void Run(const std::string& sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(platform::ToUtf8(paths_.Main).c_str(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 30000);
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
            << (error ? error : "");
        sqlite3_free(error);
        sqlite3_close(db);
    }
};

// A batch the database refuses is tried again with the next one; the trouble is logged where
// it starts and where it ends, not once a block or once a batch.
TEST_F(RefusingBlockLogTest, ARefusedBatchWaitsForTheNextAndIsLoggedOnce) {
    const auto log = MakeLog();
    Refuse(true);
    log->Post("first.test", v_);
    log->Drain();
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_NE(lines_[0].find("The block log could not be written ("), std::string::npos)
        << lines_[0];
    EXPECT_NE(lines_[0].find("refused by the test"), std::string::npos) << lines_[0];
    log->Post("second.test", v_);
    log->Drain();
    EXPECT_EQ(lines_.size(), 1u) << "one line for the whole burst";
    EXPECT_EQ(Rows(), 0u);
    EXPECT_EQ(sink_.events.size(), 0u) << "nothing is announced before it is stored";

    Refuse(false);
    log->Post("third.test", v_);
    log->Drain();
    for (const char* text : {"first.test", "second.test", "third.test"})
        EXPECT_EQ(database_.GetNetFilterLog(text).size(), 1u) << text;
    EXPECT_EQ(sink_.events.size(), 3u);
    EXPECT_EQ(LinesWith("Blocked web site "), 3u);
    EXPECT_EQ(LinesWith("The block log is written again; 0 blocked web sites could not be stored"),
              1u);

    // More than the queue holds while the database refuses: every block is either stored once
    // the database takes rows again or counted in the line that ends the burst. The refused
    // batch goes back into the queue, which it may fill to its bound (it does whenever the
    // flood was queued whole before the writer woke, as in an optimised build): a block
    // posted then would be dropped, and a batch that drops blocks does not end the burst.
    // So the backlog is written first, and the last block after it.
    lines_.clear();
    Refuse(true);
    constexpr size_t kPosted = 70000;
    for (size_t i = 0; i < kPosted; ++i) log->Post("flood" + std::to_string(i) + ".test", v_);
    log->Drain();
    Refuse(false);
    log->Drain();
    log->Post("last.test", v_);
    log->Drain();
    EXPECT_EQ(LinesWith("The block log falls behind: more than 65536"), 1u);
    constexpr std::string_view kEnd = "The block log is written again; ";
    const auto end = std::find_if(lines_.begin(), lines_.end(),
                                  [&](const std::string& line) { return line.starts_with(kEnd); });
    ASSERT_NE(end, lines_.end());
    const size_t lost = std::stoul(end->substr(kEnd.size()));
    EXPECT_GT(lost, 0u);
    EXPECT_EQ(Rows() - 4 + lost, kPosted);
}

// Blocks still refused when the log stops are counted in its last line.
TEST_F(RefusingBlockLogTest, WhatTheStopLeavesUnstoredIsCounted) {
    Refuse(true);
    auto log = MakeLog();
    for (const char* text : {"a.test", "b.test", "c.test"}) log->Post(text, v_);
    log.reset();
    ASSERT_FALSE(lines_.empty());
    EXPECT_EQ(lines_.back(),
              "3 blocked web sites could not be stored in the block log before the stop");
    EXPECT_EQ(Rows(), 0u);
}

}  // namespace
}  // namespace Velnor::NetFilter
