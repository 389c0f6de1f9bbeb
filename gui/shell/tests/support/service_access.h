// How the desktop tests that run the real service reach it from outside a program: as
// another user, and through its database.
#pragma once

#include <sys/types.h>

#include <string>

#include "ipc/envelopes.h"

namespace gui_test {

// The process acts as another user while the object lives: connections made meanwhile carry
// that user and group (the service reads them from the socket), and keep them afterwards.
class ActingAs {
  public:
    ActingAs(uid_t uid, gid_t gid);
    ~ActingAs();
    ActingAs(const ActingAs&) = delete;
    ActingAs& operator=(const ActingAs&) = delete;
    bool Ok() const { return ok_; }

  private:
    bool ok_ = false;
};

// Sends one request over the service's request pipe, as a client of its own, and returns the
// answer: empty when the service was not reached, did not answer within 30 s, or answers
// the request with the empty reply.
SerializedObject AskService(const SerializedObject& request);

// Runs the statements on the SQLite database file (waiting up to 10 s for a lock the
// service holds); false when any of it fails.
bool ExecuteSql(const std::string& database, const std::string& sql);

}  // namespace gui_test
