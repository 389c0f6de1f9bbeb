#include "kestrin/repeated_lines.h"

#include <time.h>

#include <algorithm>
#include <utility>

namespace Kestrin {

namespace {

// "12:00:01", local time: when the lines the count follows were written.
std::string ClockTime(std::chrono::system_clock::time_point at) {
    const time_t seconds = std::chrono::system_clock::to_time_t(at);
    tm local{};
    char text[16] = "?";
    if (::localtime_r(&seconds, &local) != nullptr) ::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

}  // namespace

RepeatedLines::RepeatedLines(Sink sink, Options options)
    : sink_(std::move(sink)), options_(std::move(options)) {}

RepeatedLines::~RepeatedLines() {
    {
        std::lock_guard hold(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    Flush();
}

bool RepeatedLines::Note(const std::string& key, std::vector<std::string> lines) {
    std::vector<std::string> out;
    bool written = true;
    {
        std::lock_guard hold(lock_);
        const Clock::time_point now = options_.clock();
        auto found = entries_.find(key);
        if (found == entries_.end()) {
            if (entries_.size() >= std::max<size_t>(options_.keys, 1)) {
                // The key written longest ago makes room, its count told first.
                auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
                    return a.second.written < b.second.written;
                });
                TakeCount(oldest->second, now, out);
                entries_.erase(oldest);
            }
            entries_.emplace(key, Entry{now, std::chrono::system_clock::now(), 0, {}});
            out.insert(out.end(), lines.begin(), lines.end());
        } else if (Entry& entry = found->second; now - entry.written >= options_.interval) {
            // Its interval has passed (and its count, if any, was not written yet): these
            // lines go now, with that count.
            const std::string since = entry.unsaid == 0
                                          ? std::string()
                                          : " (" + std::to_string(entry.unsaid) + " more since " +
                                                ClockTime(entry.writtenAt) + ")";
            for (std::string& line : lines) out.push_back(std::move(line) + since);
            entry = Entry{now, std::chrono::system_clock::now(), 0, {}};
        } else {
            written = false;
            if (++entry.unsaid == 1) {
                if (!thread_.joinable() && !stopping_) thread_ = std::thread([this] { Run(); });
                wake_.notify_all();
            }
            entry.latest = std::move(lines);
        }
    }
    Write(out);
    return written;
}

void RepeatedLines::Flush() {
    std::vector<std::string> out;
    {
        std::lock_guard hold(lock_);
        TakeDue(options_.clock(), true, out);
    }
    Write(out);
}

void RepeatedLines::WriteDue() {
    std::vector<std::string> out;
    {
        std::lock_guard hold(lock_);
        TakeDue(options_.clock(), false, out);
    }
    Write(out);
}

void RepeatedLines::TakeCount(Entry& entry, Clock::time_point now, std::vector<std::string>& out) {
    if (entry.unsaid == 0) return;
    const std::string since =
        " (" + std::to_string(entry.unsaid) + " more since " + ClockTime(entry.writtenAt) + ")";
    for (const std::string& line : entry.latest) out.push_back(line + since);
    entry = Entry{now, std::chrono::system_clock::now(), 0, {}};
}

void RepeatedLines::TakeDue(Clock::time_point now, bool all, std::vector<std::string>& out) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        Entry& entry = it->second;
        const bool due = now - entry.written >= options_.interval;
        if (entry.unsaid != 0 && (due || all)) {
            TakeCount(entry, now, out);
        } else if (due && entry.unsaid == 0) {
            // Quiet for an interval: forgotten, so that its next line is written at once.
            it = entries_.erase(it);
            continue;
        }
        ++it;
    }
}

void RepeatedLines::Write(const std::vector<std::string>& lines) const {
    if (!sink_) return;
    for (const std::string& line : lines) {
        try {
            sink_(line);
        } catch (...) {
            // The next line is still written.
        }
    }
}

void RepeatedLines::Run() {
    std::unique_lock hold(lock_);
    while (!stopping_) {
        // The next count due; without one, until a count begins.
        Clock::time_point next = Clock::time_point::max();
        for (const auto& [key, entry] : entries_) {
            if (entry.unsaid != 0) next = std::min(next, entry.written + options_.interval);
        }
        if (next == Clock::time_point::max()) {
            wake_.wait(hold);
            continue;
        }
        const Clock::duration left = next - options_.clock();
        if (left > Clock::duration::zero()) {
            wake_.wait_for(hold, left);
            continue;
        }
        std::vector<std::string> out;
        TakeDue(options_.clock(), false, out);
        hold.unlock();
        Write(out);
        hold.lock();
    }
}

}  // namespace Kestrin
