#include "fsreader/close_reader.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <unordered_set>

#include "fanotify_groups.h"
#include "open_triage.h"
#include "platform/file_identity.h"
#include "target_rules.h"

namespace fsreader {

struct CloseReader::Impl {
    struct Waiting {
        platform::UniqueFd fd;
        pid_t pid = 0;
        FileKey key;
    };

    platform::UniqueFd group;
    CloseReaderOptions options;
    TargetRules rules;
    std::deque<Waiting> waiting;
    std::unordered_set<FileKey, FileKeyHash> waitingKeys;  // one close scan per file
    Clock::time_point lastTaken;
    // The last close dropped for want of room, none yet: the log says so once an episode.
    std::optional<Clock::time_point> lastDropped;

    void OnEvent(int number, pid_t pid) {
        platform::UniqueFd fd(number);
        if (!fd) return;
        const auto& passed = options.passed;
        if (std::find(passed.begin(), passed.end(), pid) != passed.end()) return;
        // No room: nothing to look at.
        if (waiting.size() >= options.maxWaiting) {
            // A storm of closes fills the room again as soon as some is made: the episode
            // ends only once a while has passed without a close dropped.
            const Clock::time_point now = options.clock ? options.clock() : Clock::now();
            if ((!lastDropped || now - *lastDropped >= kFullEpisodeEnd) && options.log)
                options.log("too many closed files wait for a scan: further ones are scanned at "
                            "their next open");
            lastDropped = now;
            return;
        }
        const std::optional<FileFacts> facts = DescribeFile(fd.Get());
        // Not regular, empty, or too large to scan: nothing for a close scan to judge.
        if (LookAt(facts) != FirstLook::Judge) return;
        if (!waitingKeys.insert(facts->key).second) return;
        waiting.push_back({std::move(fd), pid, facts->key});
    }

    // The name is read only for the close about to be judged: a close dropped or joined
    // costs none.
    bool IsTarget(int fd) const {
        return !rules.Excludes(FileNameOf(fd),
                               [fd](const std::string& name) { return platform::NameReachesFile(fd, name); });
    }
};

CloseReader::CloseReader(platform::UniqueFd group, CloseReaderOptions options)
    : impl_(std::make_unique<Impl>()) {
    impl_->group = std::move(group);
    impl_->rules.paths.assign(options.paths.begin(), options.paths.end());
    impl_->options = std::move(options);
}

CloseReader::~CloseReader() = default;

int CloseReader::GroupFd() const { return impl_->group.Get(); }

void CloseReader::Drain() {
    Impl& d = *impl_;
    fsprotocol::ReadEvents(d.group.Get(), fsprotocol::kCloseBatches,
                           [&d](int fd, pid_t pid, bool) { d.OnEvent(fd, pid); });
}

CloseReader::Clock::time_point CloseReader::NextDue(Clock::time_point lastOpen) const {
    if (impl_->waiting.empty()) return Clock::time_point::max();
    return std::min(lastOpen + kCloseQuiet, impl_->lastTaken + kCloseTrickle);
}

std::optional<CloseReader::Closed> CloseReader::Next(Clock::time_point now,
                                                    Clock::time_point lastOpen) {
    Impl& d = *impl_;
    while (NextDue(lastOpen) <= now) {
        Impl::Waiting next = std::move(d.waiting.front());
        d.waiting.pop_front();
        d.waitingKeys.erase(next.key);
        if (!d.IsTarget(next.fd.Get())) continue;
        d.lastTaken = now;
        return Closed{std::move(next.fd), next.pid};
    }
    return std::nullopt;
}

size_t CloseReader::Waiting() const { return impl_->waiting.size(); }

}  // namespace fsreader
