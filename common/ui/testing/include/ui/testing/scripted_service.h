// A scriptable stand-in for the protection service at its two sockets, for the tests of the
// desktop programs. It serves the request pipe and its events pipe under the test's
// VELNOR_ROOT as the test's own user, answers each request kind from the script (empty
// when the script has no answer, as the service does for kinds without a response),
// records what it got, and plays the event sequences the pages react to.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/envelopes.h"
#include "ipc/pipe_server.h"
#include "platform/testing/temp_folder.h"
#include "ui/connector/named_pipe_client.h"

namespace ui_testing {

// A private VELNOR_ROOT for as long as the object lives (the previous value is restored).
class ScopedRoot {
  public:
    ScopedRoot();
    ~ScopedRoot();
    const std::string& Path() const { return folder_.Path(); }

  private:
    testing_support::TempFolder folder_;
    std::string previous_;
    bool had_previous_ = false;
};

class ScriptedService {
  public:
    using Script = std::function<SerializedObject(const ServiceRequest& request)>;

    // Serves the name at once (the service's own name unless another is given).
    explicit ScriptedService(std::u16string name = Kestrin::kServicePipeName);
    ~ScriptedService();
    ScriptedService(const ScriptedService&) = delete;
    ScriptedService& operator=(const ScriptedService&) = delete;

    // The answer to every later request of the kind.
    void Answer(ServiceRequestKind kind, SerializedObject reply);
    void Answer(ServiceRequestKind kind, Script script);
    // The answer to the kinds without an answer of their own (none: the empty reply).
    void AnswerOthers(Script script);

    // The requests received so far, in order, and those of one kind.
    std::vector<ServiceRequest> Requests();
    std::vector<ServiceRequest> Requests(ServiceRequestKind kind);
    // The kinds of the requests received so far, in order.
    std::vector<int32_t> Kinds();
    // Waits until at least count requests of the kind came.
    bool WaitForRequests(ServiceRequestKind kind, size_t count,
                         std::chrono::milliseconds within = std::chrono::seconds(20));
    // Waits until count clients have their events pipe open, so that events reach them.
    bool WaitForEventClients(size_t count,
                             std::chrono::milliseconds within = std::chrono::seconds(20));

    void Broadcast(const SerializedObject& event);
    // A scan task as the service reports it: task begin, then for each file a file begin
    // and a file end (infected when its path is in infected), then the task end.
    void PlayScan(int64_t task_id, int32_t type, const std::vector<std::u16string>& files,
                  const std::vector<std::u16string>& infected = {});
    // Events 10 (on) or 11 (off).
    void PlayProtectionSwitched(bool on);
    // Event 6 for each percentage, in order.
    void PlayUpdateProgress(const std::vector<int32_t>& percents);

    // Ends serving: every client's pipes break. Restart serves again.
    void Stop();
    void Restart();

  private:
    static void OnRequest(void* context, Kestrin::NamedPipeServer*,
                          const Kestrin::PeerCredentials&, const SerializedObject& message,
                          SerializedObject& reply);

    const std::u16string name_;
    std::mutex lock_;
    std::map<ServiceRequestKind, Script> answers_;
    Script others_;
    std::vector<ServiceRequest> requests_;
    std::unique_ptr<Kestrin::KestrinPipeServer> server_;
};

// Sockets at the two paths of a service pipe name (requests and events) that no service
// serves: listening ones that take connections and never answer (a service that hangs), or
// ones nobody listens on (left behind by a service that ended). Removed again with the object.
class UnservedSockets {
  public:
    enum Kind { kListening, kNobodyListens };
    UnservedSockets(const std::u16string& name, Kind kind);
    ~UnservedSockets();
    UnservedSockets(const UnservedSockets&) = delete;
    UnservedSockets& operator=(const UnservedSockets&) = delete;
    // Both paths are bound (and listen, for kListening).
    bool Made() const noexcept { return made_; }

  private:
    std::vector<int> fds_;
    std::vector<std::string> paths_;
    bool made_ = true;
};

// Checks the condition until it holds or the time is up; between checks runs idle (for a
// test with an event loop: pump its events) or yields for a millisecond.
bool Eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds within = std::chrono::seconds(20),
                const std::function<void()>& idle = nullptr);

}  // namespace ui_testing
