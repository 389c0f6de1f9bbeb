// The request dispatcher: turns each request that arrives on the request pipe into the
// handler of the part of the service that owns its kind (components/request_routes.h), and
// answers with that handler's reply. The handler table is made at compile time from the
// kind table (ipc/kinds.h), which also gives each kind's access class.
//
// Who may ask: the privileged kinds are honoured only for root and members of the admin
// group (setting "adminGroup", default "velnor"); kinds that act on a running scan task
// also for the user who started it. Anyone else gets the empty reply and the refusal is
// logged. A malformed message, and a request whose handling throws, get the empty reply;
// the failure is logged under the kind the message names and the service goes on.
//
// Threads: Dispatch runs on the pipe connection threads, any number at once.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "components/host_components.h"
#include "components/request_call.h"
#include "ipc/pipe.h"

class RequestDispatcher {
  public:
    // adminGroup: the setting "adminGroup" (default "velnor") when empty.
    RequestDispatcher(HostComponents& components, ServiceDatabase& database,
                      std::string adminGroup = {});
    // Reads the setting "adminGroup" again (a reload); a group given at construction stays.
    void ReadAdminGroup(ServiceDatabase& database);

    // The reply to one request message from `peer`; never throws. afterReply takes what a
    // handler leaves for once the reply is written (empty: it is done at once).
    SerializedObject Dispatch(const Kestrin::PeerCredentials& peer,
                              const SerializedObject& message,
                              const AfterReply& afterReply = {});
    // Whether the peer may make requests of this kind (for a task kind: of that task).
    bool MayRequest(const Kestrin::PeerCredentials& peer, const ServiceRequest& request,
                    bool privileged) const;
    // Root, or a member of the admin group. A user's answer is kept for a few seconds: the
    // events of every scan ask it for every client.
    bool IsAdministrator(const Kestrin::PeerCredentials& peer) const;

  private:
    bool LookUpAdministrator(const Kestrin::PeerCredentials& peer) const;

    std::string AdminGroup() const;

    HostComponents& components_;
    const bool groupGiven_;
    mutable std::mutex groupLock_;
    std::string adminGroup_;
    struct Answer {
        bool administrator;
        std::chrono::steady_clock::time_point until;
        std::string group;  // the admin group it was asked of
    };
    mutable std::mutex answersLock_;
    mutable std::map<std::pair<uid_t, gid_t>, Answer> answers_;
};
