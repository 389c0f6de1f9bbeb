// A stand-in for the protection service at the pipe boundary, for the tests of the
// user-side clients: the scripted service of the desktop programs' tests with one answer for
// every kind. Each test gets a private VELNOR_ROOT.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "ipc/envelopes.h"
#include "platform/testing/temp_folder.h"
#include "ui/testing/scripted_service.h"

namespace connector_test {

using ui_testing::Eventually;

class FakeService : public ui_testing::ScriptedService {
  public:
    // Serves the name (and its events pipe) at once; every request is answered empty until
    // an answer is set.
    explicit FakeService(std::u16string name, Script answer = nullptr)
        : ScriptedService(std::move(name)) {
        SetAnswer(std::move(answer));
    }
    void SetAnswer(Script answer) { AnswerOthers(std::move(answer)); }
};

// A private VELNOR_ROOT for the test and pipe names no other test uses.
class ServiceTest : public ::testing::Test {
  protected:
    void SetUp() override;
    static std::u16string NewPipeName();
    testing_support::TempFolder root_;
};

// The serialised reply of a response kind with its argument.
template <ServiceResponseKind K>
SerializedObject Reply(const typename ResponseArgument<K>::type& argument) {
    return ServiceResponse::Make<K>(argument);
}

}  // namespace connector_test
