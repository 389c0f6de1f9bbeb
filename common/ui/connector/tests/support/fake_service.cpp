#include "support/fake_service.h"

#include <stdlib.h>

#include <atomic>
#include <thread>

#include "platform/text.h"

namespace connector_test {

FakeService::FakeService(std::u16string name, Answer answer)
    : name_(std::move(name)), answer_(std::move(answer)) {
    Restart();
}

FakeService::~FakeService() { Stop(); }

void FakeService::Restart() {
    server_ = std::make_unique<Kestrin::KestrinPipeServer>(name_);
    server_->RequestHandlers().Add(this, &FakeService::OnRequest);
    server_->StartPending();
}

void FakeService::Stop() {
    if (server_) server_->Stop();
    server_.reset();
}

void FakeService::SetAnswer(Answer answer) {
    std::lock_guard hold(lock_);
    answer_ = std::move(answer);
}

std::vector<int32_t> FakeService::Kinds() {
    std::lock_guard hold(lock_);
    return kinds_;
}

bool FakeService::WaitForEventClients(size_t n, std::chrono::milliseconds within) {
    return Eventually([&] { return server_->CountInState(Kestrin::Pipe::Connected).second >= n; },
                      within);
}

void FakeService::OnRequest(void* context, Kestrin::NamedPipeServer*,
                            const Kestrin::PeerCredentials&, const SerializedObject& message,
                            SerializedObject& reply) {
    auto* self = static_cast<FakeService*>(context);
    ServiceRequest request(message);
    Answer answer;
    {
        std::lock_guard hold(self->lock_);
        self->kinds_.push_back(static_cast<int32_t>(request.Kind));
        answer = self->answer_;
    }
    if (answer) reply = answer(request);
}

void ServiceTest::SetUp() { ::setenv("VELNOR_ROOT", root_.Path().c_str(), 1); }

std::u16string ServiceTest::NewPipeName() {
    static std::atomic<int> counter{0};
    return u"\\\\.\\pipe\\connector" + platform::FromUtf8(std::to_string(++counter));
}

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace connector_test
