// A stand-in for the protection service at the pipe boundary, for the tests of the
// user-side clients: the real socket transport and pipe server, with the answers scripted by
// the test. Each test gets a private VELNOR_ROOT.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/envelopes.h"
#include "ipc/pipe_server.h"
#include "platform/testing/temp_folder.h"

namespace connector_test {

class FakeService {
  public:
    using Answer = std::function<SerializedObject(const ServiceRequest& request)>;

    // Serves the name (and its events pipe) at once; every request is answered empty until
    // an answer is set.
    explicit FakeService(std::u16string name, Answer answer = nullptr);
    ~FakeService();

    void SetAnswer(Answer answer);
    void Broadcast(const SerializedObject& event) { server_->Broadcast(event); }
    // Waits until n clients have their events pipe accepted, so that a broadcast reaches
    // them.
    bool WaitForEventClients(size_t n, std::chrono::milliseconds within = std::chrono::seconds(10));
    // The kinds of the requests received so far, in order.
    std::vector<int32_t> Kinds();
    // Ends the service: every client's pipes break.
    void Stop();
    // Serves again after Stop.
    void Restart();

  private:
    static void OnRequest(void* context, Kestrin::NamedPipeServer*,
                          const Kestrin::PeerCredentials&, const SerializedObject& message,
                          SerializedObject& reply);

    const std::u16string name_;
    std::mutex lock_;
    Answer answer_;
    std::vector<int32_t> kinds_;
    std::unique_ptr<Kestrin::KestrinPipeServer> server_;
};

// A private VELNOR_ROOT for the test and pipe names no other test uses.
class ServiceTest : public ::testing::Test {
  protected:
    void SetUp() override;
    static std::u16string NewPipeName();
    testing_support::TempFolder root_;
};

// Polls the condition every millisecond until it holds or the time is up.
bool Eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds within = std::chrono::seconds(10));

// The serialised reply of a response kind with its argument.
template <ServiceResponseKind K>
SerializedObject Reply(const typename ResponseArgument<K>::type& argument) {
    return ServiceResponse::Make<K>(argument);
}

}  // namespace connector_test
