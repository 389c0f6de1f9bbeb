// The installed service run through the runner for the length of a test, and a client of
// its sockets (requests, and the events it broadcasts), for the integration tests of the
// service and of the programs that talk to it. A test that includes it defines
// VELNOR_BIN_DIR, the folder of the built programs.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc/envelopes.h"
#include "ipc/pipe.h"
#include "ipc/testing/query_text.h"
#include "platform/testing/installed_root.h"
#include "platform/testing/private_network.h"
#include "platform/testing/spawn.h"
#include "platform/testing/wait_until.h"
#include "platform/text.h"

namespace service_session {

namespace fs = std::filesystem;
using Kestrin::Pipe;
using RK = ServiceRequestKind;
using EK = ServiceEventKind;

inline const std::string kBin = VELNOR_BIN_DIR;
inline const std::string kProgram = kBin + "/Velnor.Windows.Service";
inline constexpr int kEmpty = -1;  // the empty reply
// Set in the environment of the copy of this test that runs as another user.
inline constexpr const char* kOtherUserRoot = "VELNOR_DISPATCH_OTHER_USER_ROOT";

inline int CountEntries(const std::string& folder) {
    int count = 0;
    std::error_code error;
    for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        ++count;
    }
    return count;
}

inline bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    return testing_support::WaitUntil(condition, limit, std::chrono::milliseconds(20));
}

// A client of the service: the request pipe, and optionally the events pipe, whose events a
// thread of its own collects.
class Client {
  public:
    explicit Client(bool withEvents = true)
        : requests_(u"\\\\.\\pipe\\velnor", Pipe::ClientEnd, 0),
          events_(u"\\\\.\\pipe\\velnor-events", Pipe::ClientEnd, 0),
          withEvents_(withEvents) {
        // A reply that never comes fails the request instead of holding the test.
        requests_.SetIdleTimeout(120'000);
    }
    ~Client() {
        requests_.Close();
        events_.Close();
        if (reader_.joinable()) reader_.join();
    }

    bool Connect() {
        if (!Eventually([&] { return requests_.Connect(); }, std::chrono::seconds(30)))
            return false;
        if (!withEvents_) return true;
        if (!Eventually([&] { return events_.Connect(); }, std::chrono::seconds(10))) return false;
        reader_ = std::thread([this] {
            for (;;) {
                SerializedObject message = events_.ReadMessage();
                if (message.Empty() && events_.GetState() != Pipe::Connected) break;
                std::lock_guard hold(lock_);
                received_.push_back(message);
                arrived_.notify_all();
            }
        });
        return true;
    }

    // Returns once the service broadcasts to this client's event connection: a connection is
    // complete for the client before the service has taken it in, so an event broadcast in
    // between would not reach it.
    // The marker is asked again until its event arrives; what came before it is dropped.
    bool Synchronize() {
        const bool root = ::getuid() == 0;
        const EK marker = root ? EK::Event29 : EK::WhiteListPage;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!Ask(ServiceRequest::MakeSimple(root ? RK::BroadcastEvent29 : RK::PageWhiteList)))
                return false;
            std::unique_lock hold(lock_);
            const auto wait = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (arrived_.wait_until(hold, wait, [&] { return !received_.empty(); })) {
                SerializedObject message = received_.front();
                received_.pop_front();
                ServiceEvent event;
                BinaryReader reader(message);
                event.Deserialize(reader);
                if (event.Kind != marker) continue;
                // Later copies of the marker, from earlier attempts, are dropped too.
                arrived_.wait_for(hold, std::chrono::milliseconds(100));
                received_.clear();
                synchronized_ = true;
                return true;
            }
        }
        return false;
    }

    // The reply to one request; nullopt when the pipe broke.
    std::optional<SerializedObject> Ask(const SerializedObject& request) {
        if (!requests_.WriteMessage(request)) return std::nullopt;
        SerializedObject reply = requests_.ReadMessage();
        if (reply.Empty() && requests_.GetState() != Pipe::Connected) return std::nullopt;
        return reply;
    }

    // Events until (and without) the first for which `last` holds. The bound is generous:
    // a loaded machine running many sanitized services at once can keep an event back for
    // seconds, and a missing event still fails rather than hangs.
    std::vector<ServiceEvent> EventsUntil(
        const std::function<bool(const ServiceEvent&)>& last,
        std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::vector<ServiceEvent> events;
        std::unique_lock hold(lock_);
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (!arrived_.wait_until(hold, deadline, [&] { return !received_.empty(); })) {
                ADD_FAILURE() << "an awaited event did not come";
                return events;
            }
            SerializedObject message = received_.front();
            received_.pop_front();
            ServiceEvent event;
            BinaryReader reader(message);
            event.Deserialize(reader);
            if (last(event)) return events;
            events.push_back(event);
        }
    }
    std::vector<ServiceEvent> EventsUntilKind(EK kind) {
        return EventsUntil([kind](const ServiceEvent& e) { return e.Kind == kind; });
    }

    // Sends the request, then a marker request whose event closes the events of the first:
    // the service broadcasts a request's own events before it handles the next one. The
    // marker is request 56 (event 29) for root; for another user, who may not ask for it, the
    // exclusion list (event 33). The reply's kind and the events.
    std::pair<int, std::vector<ServiceEvent>> ExchangeEvents(const SerializedObject& request) {
        // The single marker below must reach this client: the first exchange waits until
        // the service has taken in its event connection.
        if (!synchronized_) Synchronize();
        EXPECT_TRUE(synchronized_) << "the service never broadcast to this client";
        std::optional<SerializedObject> reply = Ask(request);
        EXPECT_TRUE(reply.has_value());
        const bool root = ::getuid() == 0;
        EXPECT_TRUE(
            Ask(ServiceRequest::MakeSimple(root ? RK::BroadcastEvent29 : RK::PageWhiteList))
                .has_value());
        std::vector<ServiceEvent> events = EventsUntilKind(root ? EK::Event29 : EK::WhiteListPage);
        int replyKind = kEmpty;
        if (reply && !reply->Empty()) {
            ServiceResponse response;
            BinaryReader reader(*reply);
            response.Deserialize(reader);
            replyKind = static_cast<int>(response.Kind);
        }
        return {replyKind, std::move(events)};
    }
    // The same with the events' kinds.
    std::pair<int, std::vector<int>> Exchange(const SerializedObject& request) {
        auto [replyKind, events] = ExchangeEvents(request);
        std::vector<int> kinds;
        for (const ServiceEvent& event : events) kinds.push_back(static_cast<int>(event.Kind));
        return {replyKind, kinds};
    }

    template <class T>
    std::shared_ptr<T> Response(const SerializedObject& request) {
        std::optional<SerializedObject> reply = Ask(request);
        if (!reply || reply->Empty()) return nullptr;
        ServiceResponse response;
        BinaryReader reader(*reply);
        response.Deserialize(reader);
        return response.ArgumentAs<T>();
    }

  private:
    Pipe requests_;
    Pipe events_;
    bool withEvents_;
    bool synchronized_ = false;  // a broadcast has reached this client's event connection
    std::thread reader_;
    std::mutex lock_;
    std::condition_variable arrived_;
    std::deque<SerializedObject> received_;
};

inline SerializedObject Simple(RK kind) { return ServiceRequest::MakeSimple(kind); }
template <RK K>
inline SerializedObject With(const typename RequestArgument<K>::type& argument) {
    return ServiceRequest::Make<K>(argument);
}

// Starts the installed service under `root` through the runner, its output added to `log`,
// in the network namespace when one is given; returns the runner's pid.
inline pid_t StartRunner(const std::string& root, const std::string& log,
                         const testing_support::PrivateNetwork* network = nullptr) {
    testing_support::SpawnOptions options;
    options.environment = {{"VELNOR_ROOT", root}};
    options.unset = {"JOURNAL_STREAM"};
    options.output = log;
    // The service and its network filter get the test's network namespace.
    options.network = network;
    // As the installer starts it: a daemon, in a session of its own.
    options.newSession = true;
    return testing_support::Spawn({kBin + "/velnor-service-runner", kProgram}, options).Release();
}

// The installed service, run through the runner for the length of a test.
class DispatcherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/velnor-dispatch-XXXXXX";
        root_ = ::mkdtemp(pattern);
        ::chmod(root_.c_str(), 0755);  // the other user reaches the sockets through it
        ASSERT_TRUE(network_.Made()) << "no network namespace for the service: " << network_.Error();
        ASSERT_EQ(Run({kProgram, "--install"}), 0);
        // The file filter and the network filter are the real daemons beside the service,
        // started by it in the network namespace the service runs in (the file filter
        // watches nothing under a test root).
        BeforeServiceStart();
        log_ = root_ + "/service.log";
        StartService();
        ::setenv("VELNOR_ROOT", root_.c_str(), 1);
        if (ServiceStarts()) WaitForDaemons();
    }
    void TearDown() override {
        if (runner_ > 0) {
            StopService();
            // The service stopped its daemons: nothing of it is left in the namespace.
            EXPECT_EQ(network_.EndLeftovers(), "") << "left running after the service stopped";
        }
        network_.KillAll();
        if (HasFailure()) std::cerr << ServiceLog();
        if (!root_.empty()) fs::remove_all(root_);
    }

    // The runner with the service, in this test's environment; each start adds to the log.
    void StartService() { runner_ = StartRunner(root_, log_, &network_); }
    // Web protection is reported on once the network filter is ready; the process guard
    // settles too (ready, or not available here), so that the tear-down finds it if it runs.
    void WaitForDaemons() {
        const fs::path run = fs::path(root_) / "run/velnor";
        ASSERT_TRUE(Eventually([&] { return fs::exists(run / "drivers/vnetflt.ready"); },
                               std::chrono::seconds(60)))
            << ServiceLog();
        // Real-time protection is reported on once the file filter is ready; the service
        // starts the filter only while real-time protection is on, so this wait is not a
        // condition.
        if (fs::exists(kBin + "/vfsflt")) {
            Eventually([&] { return fs::exists(run / "drivers/vfsflt.ready"); },
                       std::chrono::seconds(15));
        }
        ASSERT_TRUE(Eventually(
            [&] {
                return fs::exists(run / "drivers/vprocguard.ready") ||
                       ServiceLog().find("vprocguard is not available") != std::string::npos;
            },
            std::chrono::seconds(60)))
            << ServiceLog();
    }
    // The service stopped as the system stops it: its runner, told SIGTERM, stops the
    // daemons (a running process guard among them) first, then the service, which ends its
    // scans and stops the daemons it started. A runner still there after two minutes is
    // killed and the test fails.
    void StopService() {
        kill(runner_, SIGTERM);
        int status = 0;
        if (!Eventually([&] { return waitpid(runner_, &status, WNOHANG) == runner_; },
                        std::chrono::minutes(2))) {
            ADD_FAILURE() << "the service did not stop";
            kill(runner_, SIGKILL);
            waitpid(runner_, &status, 0);
        }
        runner_ = -1;
    }
    // The service ended by SIGKILL, as a crash ends it; its runner then ends too, and so do
    // the daemons it had started, so that a restart starts them afresh.
    void KillService() {
        const pid_t service = ServicePid();
        ASSERT_GT(service, 0);
        ASSERT_EQ(kill(service, SIGKILL), 0);
        WaitServiceEnded();
    }
    // Waits until the service has ended by itself (a crash it was told to make); the
    // runner's wait status. The daemons it had started end too, as in KillService.
    // A runner still there after two minutes (its own stop takes at most thirty seconds) is
    // killed and the test fails, with the log, rather than waiting on it for good.
    int WaitServiceEnded() {
        int status = 0;
        const bool ended = Eventually([&] { return waitpid(runner_, &status, WNOHANG) == runner_; },
                                      std::chrono::minutes(2));
        if (!ended) {
            ADD_FAILURE() << "the service did not end\n" << ServiceLog();
            kill(runner_, SIGKILL);
            waitpid(runner_, &status, 0);
        }
        runner_ = -1;
        network_.KillAll();
        return status;
    }

    // What a test puts in place after the installation and before the service starts.
    virtual void BeforeServiceStart() {}
    // False for a test whose service is meant to refuse to start: nothing then waits for
    // its daemons.
    virtual bool ServiceStarts() const { return true; }

    int Run(const std::vector<std::string>& argv) {
        testing_support::SpawnOptions options;
        options.environment = {{"VELNOR_ROOT", root_}};
        options.output = "/dev/null";
        options.errorsWithOutput = false;
        const int status = testing_support::Spawn(argv, options).Wait();
        return status > 128 ? 128 : status;
    }
    std::string ServiceLog() const {
        std::ifstream in(log_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The service program: the runner's child.
    pid_t ServicePid() const {
        std::ifstream in("/proc/" + std::to_string(runner_) + "/task/" + std::to_string(runner_) +
                         "/children");
        pid_t pid = 0;
        in >> pid;
        return pid;
    }
    std::string Database() const { return root_ + "/var/lib/VELNOR/Granite/Velnor.db"; }
    std::string Count(const std::string& table) const {
        return QueryText(Database(), "SELECT COUNT(*) FROM " + table);
    }

    testing_support::PrivateNetwork network_;
    std::string root_;
    std::string log_;
    pid_t runner_ = -1;
};

// The service's signature set, put in before it starts: without it every scan is refused.
using testing_support::InstallSignatures;

// True once the service reports a loaded signature set.
inline bool SignaturesLoaded(Client& client) {
    return Eventually(
        [&] {
            auto info = client.Response<ServiceSystemInfoResponse>(
                ServiceRequest::MakeSimple(RK::GetSystemInfo));
            return info && info->DatabaseVersion != 0;
        },
        std::chrono::seconds(60));
}

// True once the service reports computer and web protection on: a set loaded, both
// filters running and real-time and web protection judging through them.
inline bool ProtectionsReportedOn(Client& client) {
    return Eventually(
        [&] {
            auto info = client.Response<ServiceSystemInfoResponse>(
                ServiceRequest::MakeSimple(RK::GetSystemInfo));
            return info && info->ComputerProtection && info->WebProtection;
        },
        std::chrono::seconds(60));
}

// The installed service with the signature set of folder `set`, loaded and judging before
// the test body runs.
class DispatcherTestWithSignatures : public DispatcherTest {
  protected:
    explicit DispatcherTestWithSignatures(std::string set) : set_(std::move(set)) {}
    void SetUp() override {
        DispatcherTest::SetUp();
        if (HasFatalFailure() || !ServiceStarts()) return;
        Client probe(false);
        ASSERT_TRUE(probe.Connect());
        ASSERT_TRUE(SignaturesLoaded(probe)) << ServiceLog();
        ASSERT_TRUE(ProtectionsReportedOn(probe)) << ServiceLog();
    }
    void BeforeServiceStart() override { InstallSignatures(root_, set_); }

  private:
    std::string set_;
};

inline std::vector<int> Kinds(const std::vector<ServiceEvent>& events) {
    std::vector<int> kinds;
    for (const ServiceEvent& event : events) kinds.push_back(static_cast<int>(event.Kind));
    return kinds;
}

// The task an event of a scan names, or 0.
inline int64_t TaskOf(const ServiceEvent& event) {
    switch (event.Kind) {
        case EK::TaskBegin:
            return event.ArgumentAs<ServiceTaskBeginEventArgument>()->TaskId;
        case EK::TaskEnd:
            return event.ArgumentAs<ServiceScanTaskEndArgument>()->TaskId;
        case EK::FileBegin:
            return event.ArgumentAs<ServiceFileBeginEventArgument>()->TaskId;
        case EK::FileEnd:
            return event.ArgumentAs<ServiceFileEndEventArgument>()->TaskId;
        default:
            return 0;
    }
}

}  // namespace service_session
