#include "platform/testing/log_recorder.h"

#include "platform/event_log.h"

namespace testing_support {

LogRecorder::LogRecorder() {
    platform::eventlog::SetObserver(
        [this](std::string_view, platform::eventlog::Level, std::string_view text) {
            std::lock_guard hold(lock_);
            texts_.emplace_back(text);
        });
}

LogRecorder::~LogRecorder() { platform::eventlog::SetObserver({}); }

bool LogRecorder::Saw(std::string_view text) const {
    std::lock_guard hold(lock_);
    for (const std::string& entry : texts_)
        if (entry == text) return true;
    return false;
}

}  // namespace testing_support
