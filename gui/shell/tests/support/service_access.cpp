#include "support/service_access.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>

#include "ipc/pipe.h"
#include "ui/connector/named_pipe_client.h"

namespace gui_test {

ActingAs::ActingAs(uid_t uid, gid_t gid) { ok_ = ::setegid(gid) == 0 && ::seteuid(uid) == 0; }

ActingAs::~ActingAs() {
    // A test that cannot become root again would go on with the wrong rights.
    if (::seteuid(0) != 0 || ::setegid(0) != 0) std::abort();
}

SerializedObject AskService(const SerializedObject& request) {
    Kestrin::Pipe pipe(Kestrin::kServicePipeName, Kestrin::Pipe::ClientEnd, 0);
    pipe.SetIdleTimeout(30000);
    if (!pipe.Connect() || !pipe.WriteMessage(request)) return {};
    return pipe.ReadMessage();
}

bool ExecuteSql(const std::string& database, const std::string& sql) {
    sqlite3* db = nullptr;
    const bool done = sqlite3_open(database.c_str(), &db) == SQLITE_OK &&
                      sqlite3_busy_timeout(db, 10000) == SQLITE_OK &&
                      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return done;
}

}  // namespace gui_test
