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

bool LogRecorder::Saw(std::string_view text) const { return Count(text) > 0; }

size_t LogRecorder::Count(std::string_view text) const {
    std::lock_guard hold(lock_);
    size_t count = 0;
    for (const std::string& entry : texts_) count += entry == text ? 1 : 0;
    return count;
}

void LogRecorder::Clear() {
    std::lock_guard hold(lock_);
    texts_.clear();
}

}  // namespace testing_support
