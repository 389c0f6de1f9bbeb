// The request client as a user meets it: its arguments, a service that is not there, and
// a small request server (the real message library on a real socket) that answers, sends
// the empty reply or sends a broken answer.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/envelopes.h"
#include "ipc/pipe.h"
#include "platform/testing/temp_folder.h"
#include "support/run_program.h"

namespace {

using program_checks::Outcome;
using program_checks::RunProgram;

class ServiceClientTest : public ::testing::Test {
  protected:
    void SetUp() override { ::setenv("VELNOR_ROOT", root_.Path().c_str(), 1); }
    void TearDown() override { ::unsetenv("VELNOR_ROOT"); }

    Outcome Client(std::vector<std::string> args) {
        args.insert(args.begin(), VELNOR_CLIENT_PROGRAM);
        return RunProgram(args, root_.Path());
    }

    // Serves one connection at the service's request pipe: reads one request, records its
    // kind, writes `reply`; then runs the client with args.
    Outcome AskServer(const std::vector<std::string>& args, const SerializedObject& reply) {
        Kestrin::Pipe server(u"\\\\.\\pipe\\velnor", Kestrin::Pipe::ServerEnd, 3);
        EXPECT_TRUE(server.Create());
        asked_.reset();
        std::thread serve([&] {
            if (!server.WaitForConnection()) return;
            const SerializedObject request = server.ReadMessage();
            try {
                asked_ = static_cast<int>(ServiceRequest(request).Kind);
            } catch (const std::exception&) {
                return;
            }
            server.WriteMessage(reply);
            // Hold the connection until the client has read the answer and gone.
            server.ReadMessage();
        });
        Outcome outcome = Client(args);
        server.Close();  // breaks the wait when the client never came
        serve.join();
        return outcome;
    }

    testing_support::TempFolder root_;
    std::optional<int> asked_;
};

TEST_F(ServiceClientTest, BadArgumentsAreNamedAndEndWithTwo) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--wait"}, "--wait needs a value"},
        {{"--wait", "soon"}, "whole number"},
        {{"--wait", "-1"}, "whole number"},
        {{"--wait", "5x"}, "whole number"},
        {{"--request", "4"}, "request 4 (ScanFiles) carries an argument"},
        {{"--request"}, "--request needs a value"},
        {{"--bogus"}, "unknown argument \"--bogus\""},
        {{"36"}, "unknown argument \"36\""},
        // Arguments are not read in pairs: the option after a value is still checked.
        {{"--wait", "0", "--request", "x"}, "whole number"},
    };
    for (const Case& c : cases) {
        const Outcome outcome = Client(c.args);
        EXPECT_EQ(outcome.status, 2) << c.args[0] << "\n" << outcome.err;
        EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
        EXPECT_TRUE(outcome.out.empty());
    }
}

TEST_F(ServiceClientTest, NoServiceSaysWhereItLooked) {
    const Outcome outcome = Client({});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find(root_.Path() + "/run/velnor/velnor"), std::string::npos)
        << outcome.err;
}

TEST_F(ServiceClientTest, AnswerIsPrintedByFieldNameWithoutItsSecrets) {
    ServiceSystemInfoResponse info;
    info.ProgramVersion = 535;
    info.DeviceUniqueId = u"33221100-5544";
    info.WebProtection = true;
    info.SettingsPassword = u"hunter2";
    const Outcome outcome = AskServer({}, ServiceResponse::MakeSystemInfo(info));
    EXPECT_EQ(asked_, static_cast<int>(ServiceRequestKind::GetSystemInfo));
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    for (const char* line :
         {"Response: 11 (SystemInfo)\n", "ProgramVersion: 535\n",
          "DeviceUniqueId: \"33221100-5544\"\n", "WebProtection: true\n",
          "SettingsPassword: (sent, not shown)\n", "ResetPassword: (none)\n"}) {
        EXPECT_NE(outcome.out.find(line), std::string::npos) << line << outcome.out;
    }
    EXPECT_EQ(outcome.out.find("hunter2"), std::string::npos) << outcome.out;
}

TEST_F(ServiceClientTest, EmptyReplyAndBrokenAnswerFail) {
    // The service answers a refused request with the empty reply.
    const Outcome refused = AskServer({"--request", "16"}, SerializedObject());
    EXPECT_EQ(asked_, 16);
    EXPECT_EQ(refused.status, 3);
    EXPECT_NE(refused.err.find("empty reply to request 16 (DisableAllProtection)"),
              std::string::npos)
        << refused.err;
    EXPECT_TRUE(refused.out.empty()) << refused.out;

    // A system-information answer cut after its kind.
    const Outcome broken =
        AskServer({"--wait", "5"}, ServiceResponse::MakeSimple(ServiceResponseKind::SystemInfo));
    EXPECT_EQ(broken.status, 1);
    EXPECT_NE(broken.err.find("malformed answer"), std::string::npos) << broken.err;
}

}  // namespace
