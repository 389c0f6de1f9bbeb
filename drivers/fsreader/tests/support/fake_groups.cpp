#include "support/fake_groups.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace fsreader_testing {

FakeGroups::FakeGroups(bool overlays) {
    groups_[size_t(Group::Main)] = std::make_unique<platform::Event>(platform::ResetMode::kManual);
    if (overlays) groups_[size_t(Group::Overlay)] = std::make_unique<platform::Event>(platform::ResetMode::kManual);
}

FakeGroups::~FakeGroups() = default;

int FakeGroups::QueueOpen(Group group, const FileFacts& file, pid_t pid) {
    std::lock_guard hold(lock_);
    const int fd = files_.Open(file);
    queued_[size_t(group)].push_back({fd, pid});
    pending_[fd] = {group, file.key, pid};
    if (groups_[size_t(group)]) groups_[size_t(group)]->Set();
    return fd;
}

platform::UniqueFd FakeGroups::OpenFile(const FileFacts& file) {
    std::lock_guard hold(lock_);
    return platform::UniqueFd(files_.Open(file));
}

std::vector<FakeGroups::Answered> FakeGroups::TakeAnswers() {
    std::lock_guard hold(lock_);
    return std::exchange(answers_, {});
}

size_t FakeGroups::Pending() const {
    std::lock_guard hold(lock_);
    return pending_.size();
}

size_t FakeGroups::Queued() const {
    std::lock_guard hold(lock_);
    return queued_[0].size() + queued_[1].size();
}

void FakeGroups::LetGo(int fd) {
    std::lock_guard hold(lock_);
    pending_.erase(fd);
}

void FakeGroups::Advance(std::chrono::milliseconds by) {
    std::lock_guard hold(lock_);
    now_ += by;
}

void FakeGroups::SetUser(pid_t pid, uid_t user) {
    std::lock_guard hold(lock_);
    users_[pid] = user;
}

void FakeGroups::SetDescriptors(uint64_t limit, int lowestFree) {
    std::lock_guard hold(lock_);
    limit_ = limit;
    lowestFree_ = lowestFree;
}

void FakeGroups::FailReads(int error) {
    std::lock_guard hold(lock_);
    readError_ = error;
}

void FakeGroups::SetBatch(size_t events) {
    std::lock_guard hold(lock_);
    batch_ = events;
}

void FakeGroups::Write(const FileKey& key) {
    std::lock_guard hold(lock_);
    for (auto& [fd, facts] : files_.files) {
        if (facts.key != key) continue;
        facts.stamp.mtimeNsec += 1;
        facts.stamp.ctimeNsec += 1;
    }
}

void FakeGroups::BreakLease(const FileKey& key) {
    std::lock_guard hold(lock_);
    const int lease = files_.LeaseOn(key);
    if (lease < 0) return;
    files_.broken.insert(lease);
    broken_.push_back(lease);
    breaks_.Set();
}

bool FakeGroups::Marked(const FileKey& key) const {
    std::lock_guard hold(lock_);
    return files_.marks.count(key) != 0;
}

bool FakeGroups::Leased(const FileKey& key) const {
    std::lock_guard hold(lock_);
    return files_.LeaseOn(key) >= 0;
}

bool FakeGroups::Dropped() const {
    std::lock_guard hold(lock_);
    return dropped_;
}

FakeGroups::Clock::time_point FakeGroups::Now() {
    std::lock_guard hold(lock_);
    return now_;
}

int FakeGroups::GroupFd(Group group) const {
    std::lock_guard hold(lock_);
    return groups_[size_t(group)] ? groups_[size_t(group)]->Descriptor() : -1;
}

bool FakeGroups::ReadBatch(Group group, const fsprotocol::EventSink& sink, bool* more, int* error) {
    std::vector<Event> read;
    {
        std::lock_guard hold(lock_);
        std::deque<Event>& queue = queued_[size_t(group)];
        *error = dropped_ ? EBADF : readError_ != 0 ? readError_ : queue.empty() ? EAGAIN : 0;
        if (*error != 0) return false;
        while (!queue.empty() && read.size() < batch_) {
            read.push_back(queue.front());
            queue.pop_front();
        }
        *more = !queue.empty();
        if (queue.empty()) groups_[size_t(group)]->Reset();
    }
    // The reader owns each descriptor from here, as it does an event's.
    for (const Event& event : read) sink(event.fd, event.pid, true);
    return true;
}

bool FakeGroups::Answer(Group group, int fd, bool allow) {
    std::lock_guard hold(lock_);
    auto it = pending_.find(fd);
    // Nothing waits under that number (any more): the kernel refuses the answer.
    if (dropped_ || it == pending_.end() || it->second.group != group) return false;
    answers_.push_back({group, fd, allow, it->second.key, it->second.pid});
    pending_.erase(it);
    return true;
}

void FakeGroups::DropGroups() {
    std::lock_guard hold(lock_);
    dropped_ = true;
    for (std::unique_ptr<platform::Event>& group : groups_) group.reset();
}

std::optional<FileFacts> FakeGroups::FactsOf(int fd, fsreader::FileStatus* status) {
    std::lock_guard hold(lock_);
    const std::optional<FileFacts> facts = files_.Describe(fd);
    if (!facts || status == nullptr) return facts;
    *status = {};
    struct statx& sx = status->status;
    sx.stx_mask = STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME |
                  STATX_NLINK;
    sx.stx_mode = facts->regular ? (S_IFREG | (facts->mode & 07777)) : (S_IFDIR | 0755);
    sx.stx_uid = facts->owner;
    sx.stx_ino = facts->key.second;
    sx.stx_size = facts->stamp.size;
    sx.stx_nlink = 1;
    sx.stx_ctime = {facts->stamp.ctimeSec, uint32_t(facts->stamp.ctimeNsec), 0};
    sx.stx_mtime = {facts->stamp.mtimeSec, uint32_t(facts->stamp.mtimeNsec), 0};
    status->takenAt = {facts->stamp.ctimeSec + 10, 0};
    return facts;
}

std::optional<std::string> FakeGroups::NameOf(int fd) {
    std::lock_guard hold(lock_);
    auto it = files_.files.find(fd);
    if (it == files_.files.end()) return std::nullopt;
    return "/watched/" + std::to_string(it->second.key.second);
}

uid_t FakeGroups::UserOf(pid_t pid) {
    std::lock_guard hold(lock_);
    auto it = users_.find(pid);
    return it == users_.end() ? 0 : it->second;
}

std::optional<uint64_t> FakeGroups::DescriptorLimit() {
    std::lock_guard hold(lock_);
    return limit_;
}

int FakeGroups::LowestFreeDescriptor() {
    std::lock_guard hold(lock_);
    return lowestFree_;
}

platform::UniqueFd FakeGroups::TakeBreaks() {
    std::lock_guard hold(lock_);
    return platform::UniqueFd(::fcntl(breaks_.Descriptor(), F_DUPFD_CLOEXEC, 0));
}

void FakeGroups::ReadBreaks(int, const std::function<void(int lease)>& sink) {
    std::vector<int> told;
    {
        std::lock_guard hold(lock_);
        breaks_.Reset();
        told = std::exchange(broken_, {});
    }
    // The reader drops the mark and gives the lease back through this kernel.
    for (int lease : told) sink(lease);
}

platform::Writers FakeGroups::WritersOf(int fd) {
    std::lock_guard hold(lock_);
    return files_.WritersOf(fd);
}

bool FakeGroups::MarkClean(Group group, int fd) {
    std::lock_guard hold(lock_);
    return !dropped_ && files_.MarkClean(group, fd);
}

platform::UniqueFd FakeGroups::MarkLeased(Group group, int fd) {
    std::lock_guard hold(lock_);
    if (dropped_) return {};
    return files_.MarkLeased(group, fd);
}

bool FakeGroups::LeaseHeld(int lease) {
    std::lock_guard hold(lock_);
    return files_.LeaseHeld(lease);
}

void FakeGroups::UnmarkClean(Group group, int fd) {
    std::lock_guard hold(lock_);
    files_.UnmarkClean(group, fd);
}

void FakeGroups::EndLease(platform::UniqueFd lease) {
    std::lock_guard hold(lock_);
    files_.EndLease(std::move(lease));
}

void FakeGroups::FlushCleanMarks() {
    std::lock_guard hold(lock_);
    files_.FlushCleanMarks();
}

bool FakeGroups::MarksMayStand() {
    std::lock_guard hold(lock_);
    return files_.MarksMayStand();
}

}  // namespace fsreader_testing
