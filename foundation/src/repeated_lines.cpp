#include "kestrin/repeated_lines.h"

#include <time.h>

#include <algorithm>
#include <iterator>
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

// The oldest of a map's values by `when`.
template <class Map, class When>
typename Map::iterator Oldest(Map& map, When when) {
    return std::min_element(map.begin(), map.end(), [&](const auto& a, const auto& b) {
        return when(a.second) < when(b.second);
    });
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
    return Note(key, std::move(lines), Share{});
}

bool RepeatedLines::Note(const std::string& key, std::vector<std::string> lines,
                         const Share& share) {
    std::vector<std::string> out;
    bool written = true;
    {
        std::lock_guard hold(lock_);
        const Clock::time_point now = options_.clock();
        auto found = entries_.find(key);
        if (found == entries_.end()) {
            if (Admit(share, lines.size(), now, out)) {
                if (entries_.size() >= std::max<size_t>(options_.keys, 1)) {
                    // The key written longest ago makes room, its count told first.
                    auto oldest =
                        Oldest(entries_, [](const Entry& entry) { return entry.written; });
                    TakeCount(oldest->second, now, out);
                    entries_.erase(oldest);
                }
                entries_.emplace(key,
                                 Entry{now, std::chrono::system_clock::now(), 0, 0, {}, share});
                out.insert(out.end(), lines.begin(), lines.end());
            } else {
                written = false;
            }
        } else if (Entry& entry = found->second; now - entry.written >= options_.interval) {
            // Its interval has passed (and its count, if any, was not written yet): these
            // lines go now, with that count, when the budget lets them.
            if (Admit(share, entry.unsaidLines + lines.size(), now, out)) {
                const std::string since = entry.unsaid == 0 ? std::string()
                                                            : " (" + std::to_string(entry.unsaid) +
                                                                  " more since " +
                                                                  ClockTime(entry.writtenAt) + ")";
                for (std::string& line : lines) out.push_back(std::move(line) + since);
                entry = Entry{now, std::chrono::system_clock::now(), 0, 0, {}, share};
            } else {
                written = false;
                entries_.erase(found);
            }
        } else {
            written = false;
            if (++entry.unsaid == 1) CountBegun();
            entry.unsaidLines += lines.size();
            entry.latest = std::move(lines);
            entry.share = share;
        }
    }
    Write(out);
    return written;
}

bool RepeatedLines::Note(std::vector<std::string> lines, const Share& share) {
    std::vector<std::string> out;
    bool written = false;
    {
        std::lock_guard hold(lock_);
        written = Admit(share, lines.size(), options_.clock(), out);
        if (written) out.insert(out.end(), lines.begin(), lines.end());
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

bool RepeatedLines::Admit(const Share& share, uint64_t lines, Clock::time_point now,
                          std::vector<std::string>& out) {
    if (share.budget.empty()) return true;
    Budget& budget = BudgetOf(share.budget, now, out);
    if (budget.spent < options_.budget) {
        ++budget.spent;
        return true;
    }
    if (budget.unsaid == 0) {
        budget.unsaidSince = std::chrono::system_clock::now();
        CountBegun();
    }
    budget.unsaid += lines;
    const size_t path = std::hash<std::string>{}(share.path);
    if (!budget.paths.contains(path)) {
        if (countedPaths_ < std::max<size_t>(options_.keys, 1) * 16) {
            budget.paths.insert(path);
            ++countedPaths_;
        } else {
            budget.morePaths = true;
        }
    }
    return false;
}

RepeatedLines::Budget& RepeatedLines::BudgetOf(const std::string& name, Clock::time_point now,
                                               std::vector<std::string>& out) {
    auto found = budgets_.find(name);
    if (found == budgets_.end()) {
        if (budgets_.size() >= std::max<size_t>(options_.keys, 1)) {
            auto oldest = Oldest(budgets_, [](const Budget& budget) { return budget.began; });
            TakeBudgetLine(oldest->first, oldest->second, out);
            budgets_.erase(oldest);
        }
        Budget budget;
        budget.began = now;
        return budgets_.emplace(name, std::move(budget)).first->second;
    }
    Budget& budget = found->second;
    if (now - budget.began >= options_.interval) {
        TakeBudgetLine(name, budget, out);
        budget.began = now;
        budget.spent = 0;
    }
    return budget;
}

void RepeatedLines::TakeBudgetLine(const std::string& name, Budget& budget,
                                   std::vector<std::string>& out) {
    if (budget.unsaid == 0) return;
    const size_t paths = budget.paths.size();
    out.push_back(name + ": " + std::to_string(budget.unsaid) +
                  (budget.unsaid == 1 ? " more line" : " more lines") + " about " +
                  std::to_string(paths) +
                  (budget.morePaths ? " or more paths" : paths == 1 ? " path" : " paths") +
                  " since " + ClockTime(budget.unsaidSince));
    countedPaths_ -= budget.paths.size();
    budget.unsaid = 0;
    budget.paths.clear();
    budget.morePaths = false;
}

bool RepeatedLines::TakeCount(Entry& entry, Clock::time_point now, std::vector<std::string>& out) {
    if (entry.unsaid == 0) return true;
    if (!Admit(entry.share, entry.unsaidLines, now, out)) return false;
    const std::string since =
        " (" + std::to_string(entry.unsaid) + " more since " + ClockTime(entry.writtenAt) + ")";
    for (const std::string& line : entry.latest) out.push_back(line + since);
    Share share = std::move(entry.share);
    entry = Entry{now, std::chrono::system_clock::now(), 0, 0, {}, std::move(share)};
    return true;
}

void RepeatedLines::TakeDue(Clock::time_point now, bool all, std::vector<std::string>& out) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        Entry& entry = it->second;
        const bool due = now - entry.written >= options_.interval;
        // Quiet for an interval, or its count taken by its budget: forgotten, so that its
        // next line is written at once (within its budget).
        const bool forgotten =
            entry.unsaid == 0 ? due : (due || all) && !TakeCount(entry, now, out);
        it = forgotten ? entries_.erase(it) : std::next(it);
    }
    // After the keys' counts, which their budgets may have taken.
    for (auto it = budgets_.begin(); it != budgets_.end();) {
        Budget& budget = it->second;
        const bool due = now - budget.began >= options_.interval;
        if (budget.unsaid == 0) {
            it = due ? budgets_.erase(it) : std::next(it);
            continue;
        }
        if (due || all) TakeBudgetLine(it->first, budget, out);
        if (due) {
            budget.began = now;
            budget.spent = 0;
        }
        ++it;
    }
}

void RepeatedLines::CountBegun() {
    if (!thread_.joinable() && !stopping_) thread_ = std::thread([this] { Run(); });
    wake_.notify_all();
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
        for (const auto& [name, budget] : budgets_) {
            if (budget.unsaid != 0) next = std::min(next, budget.began + options_.interval);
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
