#include "support/fake_service.h"

#include <stdlib.h>

#include <atomic>

#include "platform/text.h"

namespace connector_test {

void ServiceTest::SetUp() { ::setenv("VELNOR_ROOT", root_.Path().c_str(), 1); }

std::u16string ServiceTest::NewPipeName() {
    static std::atomic<int> counter{0};
    return u"\\\\.\\pipe\\connector" + platform::FromUtf8(std::to_string(++counter));
}

}  // namespace connector_test
