// The open reader's kernel (group_kernel.h) held in memory, for the reader's tests, which
// run without root: two groups whose opens the test queues, the answers the reader writes
// (and those the "kernel" refuses, as it does an open the daemon let go first), a clock the
// test moves, the process's descriptors as the test sets them, who opened what, and the
// clean marks with their leases and breaks (FakeKernel).
//
// Each event's descriptor is one of the test's own (an eventfd), made as the event is
// queued, which the reader closes as it would an event's: its number is the open's, as the
// kernel's is.
//
// Any thread: every call takes the fake's lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "group_kernel.h"
#include "platform/event.h"
#include "support/fake_kernel.h"

namespace fsreader_testing {

class FakeGroups final : public fsreader::GroupKernel {
  public:
    // `overlays`: the overlays' group was handed over too.
    explicit FakeGroups(bool overlays = true);
    ~FakeGroups() override;

    // ---- The test's side ----
    // Queues an open of the file by `pid` in `group`; the number the open waits under.
    int QueueOpen(Group group, const FileFacts& file, pid_t pid);
    // A descriptor of the test's on the file, with no open waiting under it (a close's).
    platform::UniqueFd OpenFile(const FileFacts& file);
    // The answers the kernel took, in order (each open's number, the file, the opener),
    // taken out.
    struct Answered {
        Group group = Group::Main;
        int fd = -1;
        bool allow = false;
        FileKey key;
        pid_t pid = 0;
    };
    std::vector<Answered> TakeAnswers();
    // Opens that still wait for their answers.
    size_t Pending() const;
    // Events queued and not read yet.
    size_t Queued() const;
    // The daemon let the open waiting under `fd` go: an answer to it is refused.
    void LetGo(int fd);
    // Moves the clock on.
    void Advance(std::chrono::milliseconds by);
    // The user `pid` runs as (root when not set).
    void SetUser(pid_t pid, uid_t user);
    // The process's descriptor limit, and the lowest number free.
    void SetDescriptors(uint64_t limit, int lowestFree);
    // Reads fail with `error` (0: they read again).
    void FailReads(int error);
    // Events one read brings at most.
    void SetBatch(size_t events);
    // The file is written: its stamp moves on (a later look at it shows the change).
    void Write(const FileKey& key);
    // A writer opens the file: its lease's break is told to the reader's breaks' thread,
    // and the lease no longer holds.
    void BreakLease(const FileKey& key);
    // Whether a clean mark of the file stands, and a lease holds it.
    bool Marked(const FileKey& key) const;
    bool Leased(const FileKey& key) const;
    // Whether the groups were dropped.
    bool Dropped() const;

    // ---- The reader's side ----
    Clock::time_point Now() override;
    int GroupFd(Group group) const override;
    bool ReadBatch(Group group, const fsprotocol::EventSink& sink, bool* more, int* error) override;
    bool Answer(Group group, int fd, bool allow) override;
    void DropGroups() override;
    std::optional<FileFacts> FactsOf(int fd, fsreader::FileStatus* status) override;
    std::optional<std::string> NameOf(int fd) override;
    uid_t UserOf(pid_t pid) override;
    std::optional<uint64_t> DescriptorLimit() override;
    int LowestFreeDescriptor() override;
    platform::UniqueFd TakeBreaks() override;
    void ReadBreaks(int breaks, const std::function<void(int lease)>& sink) override;

    platform::Writers WritersOf(int fd) override;
    bool MarkClean(Group group, int fd) override;
    platform::UniqueFd MarkLeased(Group group, int fd) override;
    bool LeaseHeld(int lease) override;
    void UnmarkClean(Group group, int fd) override;
    void EndLease(platform::UniqueFd lease) override;
    void FlushCleanMarks() override;
    bool MarksMayStand() override;

  private:
    struct Event {
        int fd = -1;
        pid_t pid = 0;
    };
    struct Waiting {
        Group group = Group::Main;
        FileKey key;
        pid_t pid = 0;
    };

    mutable std::mutex lock_;
    FakeKernel files_;                        // descriptors, marks and leases
    std::deque<Event> queued_[2];             // by Group
    // Readable stand-ins of the groups (set while events wait), by Group; reset by DropGroups.
    std::unique_ptr<platform::Event> groups_[2];
    std::map<int, Waiting> pending_;          // by number: opens read or queued, unanswered
    std::set<int> letGo_;                     // numbers the daemon answered first
    std::vector<Answered> answers_;
    std::map<pid_t, uid_t> users_;
    Clock::time_point now_ = Clock::time_point(std::chrono::hours(1));
    uint64_t limit_ = 1 << 20;
    int lowestFree_ = 64;
    int readError_ = 0;
    size_t batch_ = 170;  // a read of kEventBatch bytes
    bool dropped_ = false;
    platform::Event breaks_{platform::ResetMode::kManual};  // set while breaks wait
    std::vector<int> broken_;                 // leases whose breaks wait to be read
};

}  // namespace fsreader_testing
