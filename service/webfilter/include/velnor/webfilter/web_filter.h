// Web protection over the network filter: the domain verdicts that judge names, addresses
// and URLs, and the packet thread that reads the packets the filter diverts (DNS queries
// and plain-HTTP requests) and lets them pass, answers a blocked DNS query with a forged
// address, or closes a blocked web request with a small empty page.
//
// The filter takes what it needs from the service through WebFilterSite: whether it
// filters and the engine always, the rest where the default named beside it will not do.
// Blocks are reported through site.blocked on a packet thread; BlockedSiteLog takes them off
// those threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "umbrane/scanning.h"
#include "velnor/webfilter/device_client.h"
#include "velnor/webfilter/domain_verdict_cache.h"

namespace Velnor::Database {
class ServiceDatabase;
}

namespace Velnor::Seams {
class EventSink;
struct ServiceSite;
}  // namespace Velnor::Seams

namespace Velnor::Reports {
class TimingLogs;
}

namespace Velnor::NetFilter {

// Low 32 bits: the engine's URL status (0 none, 1 clean, 2 malicious, 3 suspicious); high
// 32 bits: its URL category (0 not parsable, 1 nothing found, 2 allow-listed, 3 to 8 a
// block record). Zero means "not checked" and passes.
using DomainVerdict = uint64_t;
constexpr DomainVerdict MakeDomainVerdict(uint32_t status, uint32_t category) {
    return uint64_t(category) << 32 | status;
}
constexpr uint32_t VerdictStatus(DomainVerdict v) { return uint32_t(v); }
constexpr uint32_t VerdictCategory(DomainVerdict v) { return uint32_t(v >> 32); }
constexpr bool VerdictBlocks(DomainVerdict v) { return VerdictCategory(v) > 2; }

struct WebFilterSite {
    // Web protection and computer protection both on: packets are judged. Required.
    std::function<bool()> filtering;
    // The engine's URL check; it gives null while no engine is loaded (every name then
    // passes). Required.
    std::function<std::shared_ptr<Umbrane::IUmbrane>()> engine;
    // The engine database version that clean names are cached under (0 when empty).
    std::function<int32_t()> databaseVersion;
    // Clean names (none cached when null). Must outlive the filter.
    Velnor::WebFilter::DomainVerdictCache* cache = nullptr;
    // A block: the blocked text and its verdict; runs on a packet thread (any of them).
    std::function<void(const std::string& text, DomainVerdict verdict)> blocked;
    // How long a verdict may take before the name passes and the check is cancelled.
    std::chrono::milliseconds verdictTimeout{1500};
    // The timing log of each verdict from the cache or the engine (none when null).
    std::shared_ptr<const Reports::TimingLogs> timing;
};

// The verdicts of names, addresses and URLs (see GetDomainVerdict). Thread-safe after
// construction; the tables are filled by the constructor and only read afterwards.
class DomainVerdicts {
  public:
    // Fills the local-network table from the machine's interfaces and the pass lists.
    // Throws std::invalid_argument for a site without its filtering switch or its engine.
    explicit DomainVerdicts(WebFilterSite site);

    // Passes (0) reverse look-up names, addresses of the machine's own networks, pass-list
    // hosts, everything while there is no engine; clean answers come from
    // and go to the cache; everything else is asked of the engine. With `later`, a clean
    // answer of the engine is left there for Remember instead of going to the cache: a
    // packet thread stores it after the packet that asked went on. `beforeEngine`, when
    // given, runs right before the engine is asked (its check may take up to the verdict
    // time-out): a packet thread lets the others read meanwhile.
    using CleanAnswer = Velnor::WebFilter::DomainVerdictCache::CleanKey;
    DomainVerdict Get(std::string_view name, std::vector<CleanAnswer>* later = nullptr,
                      const std::function<void()>* beforeEngine = nullptr) const;
    // Get for a name already in lower case (Kestrin::StringUtil::ToLowerA): a packet thread
    // lowers a query's name once, for its verdict and for the block it may report.
    DomainVerdict GetLowered(std::string_view name, std::vector<CleanAnswer>* later = nullptr,
                             const std::function<void()>* beforeEngine = nullptr) const;
    // Stores the clean answers Get left in `later`, and empties it.
    void Remember(std::vector<CleanAnswer>& later) const;

    bool IsPassListed(std::string_view address) const;
    // Whether an IPv4 address (host order) lies in one of the machine's own networks; such
    // an address passes without a look at its text.
    bool InOwnNetwork(uint32_t address) const;
    bool CheckHost(std::string_view name) const;
    // Replaces the local networks (address, mask) for tests.
    void SetLocalNetworks(std::vector<std::pair<std::string, std::string>> networks);
    const WebFilterSite& Site() const { return site_; }

  private:
    WebFilterSite site_;
    std::vector<std::pair<uint32_t, uint32_t>> localNetworks_;  // address, mask (host order)
};

// The packet threads' ports: over the kernel queue the daemon handed over (device.queue,
// taken here), else over the device's handle, which they share and which stays the
// device's (its owner closes it once the ports have ended).
std::vector<std::unique_ptr<PacketPort>> MakeDevicePorts(NetFilterDevice& device, size_t threads);
// How many packet threads the service runs: verdicts that ask the engine take tens of
// microseconds, so one thread would hold up the queue; a few share it.
size_t PacketThreads();

// The packet threads, one per port. Start runs them; Stop (or the destructor) ends them.
// Packets of one TCP connection reach the threads one at a time (the device's rule), so
// the connection table is shared under a lock and each thread has its own templates.
class WebFilter {
  public:
    // The HTTP requests' parsers come from `engine`, which outlives the filter.
    WebFilter(Velnor::Engine::EngineLibrary& engine, std::shared_ptr<const DomainVerdicts> verdicts,
              std::vector<std::unique_ptr<PacketPort>> ports);
    WebFilter(Velnor::Engine::EngineLibrary& engine, std::shared_ptr<const DomainVerdicts> verdicts,
              std::unique_ptr<PacketPort> port);
    ~WebFilter();
    WebFilter(const WebFilter&) = delete;
    WebFilter& operator=(const WebFilter&) = delete;

    void Start();
    // Ends the threads; a waiting receive is cancelled first.
    void Stop();

    // Whether its ports read a handed kernel queue that stays bound to them after the
    // device's end (PacketPort::HoldsQueue: its daemon was killed): the threads judge on.
    bool HoldsQueue() const;
    // Ends such a filter once a new one diverts what it diverted: what waits in its queue is
    // judged first, for up to `within`, then the threads end, and what still waits is let
    // through as the queue is unbound (PacketPort::LetQueueGo): the packets let through, none
    // when they could not be counted.
    std::optional<uint64_t> LetQueueGo(std::chrono::milliseconds within);

    // One received packet, on the caller's thread through the first port, flushed at once
    // (tests, benchmarks and fuzzing call it directly). Not thread-safe.
    void HandlePacket(uint8_t* packet, uint32_t length, const NetFilterAddress& address);
    // Packets read so far (for tests that wait on the threads).
    uint64_t PacketsHandled() const { return handled_.load(); }

  private:
    struct Lane;
    struct Connections;
    void Run(Lane& lane);
    void Flush(Lane& lane);
    void Handle(Lane& lane, ReceivedPacket& packet);

    std::shared_ptr<const DomainVerdicts> verdicts_;
    std::vector<std::unique_ptr<Lane>> lanes_;
    std::unique_ptr<Connections> connections_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> handled_{0};
};

// Announces and logs blocks off the packet threads: each text once per URL database version
// as a SiteBlocked event (to root and the administrators alone), and a NetFilterLogs row
// unless one of the text is under 5 s old.
// Rows are written in batches, one transaction (one sync of the disk) at most every 250 ms,
// so a block is on disk well within a second; a text already waiting is not queued again,
// and at most 65536 wait (more are dropped). A batch the database refuses waits for the next
// one. Each row is also a line of the service log, "Blocked web site TEXT (category N)", up
// to 100 a batch, then one line counting the rest; a burst of blocks that cannot be stored
// (refused or dropped) gets a line where it starts and one with their count where it ends.
// The table keeps its newest rows within a bound (rowsKept, read at each batch; the setting
// blockLogRows in the service): the oldest go in the batch's transaction. The destructor
// writes what waits, then ends.
class BlockedSiteLog {
  public:
    // rowsKept empty: every row is kept.
    BlockedSiteLog(Database::ServiceDatabase& database, Seams::EventSink& events,
                   std::function<int64_t()> urlDatabaseVersion, std::function<int64_t()> now = {},
                   std::function<void(std::string_view)> log = {},
                   std::function<int32_t()> rowsKept = {});
    ~BlockedSiteLog();
    void Post(const std::string& text, DomainVerdict verdict);
    // Waits until everything posted so far is written, or was tried once and waits for the
    // next batch (tests).
    void Drain();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The system's DNS caches and the programs that empty them. A cache counts as present while
// its marker exists: systemd-resolved's run folder, nscd's socket. Programs are run only by
// absolute path. The defaults are the real root's; SystemDnsCacheTools puts them under
// VELNOR_ROOT.
struct DnsCacheTools {
    std::string resolvedRunning = "/run/systemd/resolve";
    // The first of these that exists runs "flush-caches"; without any, busctl makes the same
    // D-Bus call (org.freedesktop.resolve1.Manager.FlushCaches on the system bus).
    std::vector<std::string> resolvectl = {"/usr/bin/resolvectl", "/bin/resolvectl"};
    std::string busctl = "/usr/bin/busctl";
    std::string nscdSocket = "/run/nscd/socket";
    std::string nscd = "/usr/sbin/nscd";  // runs "--invalidate=hosts"
    // How long one program may take before it is killed.
    std::chrono::milliseconds wait{std::chrono::seconds(5)};
};
struct DnsFlushOutcome {
    std::vector<std::string> flushed, failed;  // the caches by name
};
// Empties every DNS cache present so that names answered before a change of web protection
// are asked again (and pass through the filter). Never throws; a cache that could not be
// emptied is reported, not retried.
DnsFlushOutcome FlushDnsCaches(const DnsCacheTools& tools);
// The markers and programs under the root prefix: a service run on a test tree never empties
// the machine's own caches (a test may put stand-ins there).
DnsCacheTools SystemDnsCacheTools();
// One log line for the outcome.
std::string DescribeDnsFlush(const DnsFlushOutcome& outcome);

// Web protection in the service: once the engine is loaded and the network filter's device
// answers, starts the filter with the service's filter text and runs the packet thread;
// blocks are announced and logged through the site. Without an engine nothing is tried
// until the service tells of one (EngineChanged); a device that did not start is tried
// again every `retry`, or at once when told that the device is back (DeviceChanged). The
// system's DNS caches are emptied when the packet thread starts and whenever the filtering
// switches change afterwards (as soon as FilteringChanged tells of it). A device that goes
// away (the daemon ended) is seen at once, told or not (its socket hangs up): the packet
// threads stop, the handle is closed, and it starts over, the filter program loaded again
// into the daemon that comes back. But threads over a queue a killed daemon left bound to
// them (WebFilter::HoldsQueue) judge on until the filter has started in the daemon that
// comes back; then that queue is let go (WebFilter::LetQueueGo), the packets it let through
// counted in the log. The device is its maker's (the service's), lent for the life of web
// protection, which opens and closes it: the destructor stops the threads and closes it.
struct WebProtectionHooks {
    // The web and computer protection switches, and the engine (null while none is loaded):
    // both required.
    std::function<bool()> filtering;
    std::function<std::shared_ptr<Umbrane::IUmbrane>()> engine;
    std::function<int32_t()> databaseVersion;     // main engine database
    std::function<int64_t()> urlDatabaseVersion;  // URL signature database
    std::chrono::milliseconds retry{std::chrono::seconds(5)};
    // The longest wait between two looks at the running device (0: none; its hangup tells).
    std::chrono::milliseconds deviceLook{0};
    // Empties the DNS caches; FlushDnsCaches with its outcome logged when empty.
    std::function<void()> flushDnsCaches;
    // Starts the network filter's device and then the packet thread (StartNetFilterDevice
    // when empty); tests start nothing.
    std::function<bool(const std::function<void()>& startPacketThread)> startDevice;
    // The timing logs of domain verdicts and mail-sender checks (none when null).
    std::shared_ptr<const Reports::TimingLogs> timing;
    // Told whenever the packet thread starts or stops running (Running), on a thread of
    // web protection's own.
    std::function<void()> runningChanged;
};

class WebProtection {
  public:
    // `device` is closed and outlives web protection. Throws std::invalid_argument for hooks
    // without the switches or the engine.
    WebProtection(const Seams::ServiceSite& site, NetFilterDevice& device,
                  WebProtectionHooks hooks);
    ~WebProtection();
    WebProtection(const WebProtection&) = delete;
    WebProtection& operator=(const WebProtection&) = delete;
    // True while the packet thread runs.
    bool Running() const;
    // The network filter daemon ended (false) or is ready (true): the device is looked at,
    // or tried, at once.
    void DeviceChanged(bool ready);
    // The engine was loaded (or another signature set): a packet thread that waits for one
    // is started at once. Any thread; returns at once.
    void EngineChanged();
    // The filtering switches changed: they are compared with the ones the packet thread
    // started under at once. Any thread; returns at once.
    void FilteringChanged();
    // The verdict of a name, address or URL as the packet thread judges it (pass lists, the
    // machine's own networks, the clean cache, then the engine); any thread, at any time.
    DomainVerdict Verdict(std::string_view name);
    // The same for a mail sender's address, its time written to the mail timing log.
    DomainVerdict MailSenderVerdict(std::string_view address);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Velnor::NetFilter
