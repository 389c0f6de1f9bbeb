// A kernel of the clean marks' (clean_marks.h MarkKernel) held in memory, for the tests of the
// marks and of the open reader: files by descriptor (each a descriptor of the test's own,
// which the code under test may close as it would an event's), the clean marks and the
// leases it holds, and who has which file open for writing.
//
// One thread at a time.
#pragma once

#include <sys/eventfd.h>

#include <map>
#include <optional>
#include <set>
#include <vector>

#include "clean_marks.h"

namespace fsreader_testing {

using fsprotocol::Group;
using fsreader::FileFacts;
using fsreader::FileKey;

// The kernel: files by descriptor, the clean marks and the leases it holds, and who has
// which file open for writing.
class FakeKernel final : public fsreader::MarkKernel {
  public:
    // A descriptor open on a file.
    int Open(const FileFacts& facts) {
        const int fd = ::eventfd(0, EFD_CLOEXEC);
        files[fd] = facts;
        return fd;
    }
    std::optional<FileFacts> Describe(int fd) override {
        auto it = files.find(fd);
        if (it == files.end()) return std::nullopt;
        if (changeOnNextLook) {
            it->second.stamp.mtimeNsec += 1;
            changeOnNextLook = false;
        }
        return it->second;
    }
    platform::Writers WritersOf(int fd) override {
        return writing.count(KeyOf(fd)) ? platform::Writers::Some : platform::Writers::None;
    }
    bool MarkClean(Group, int fd) override {
        marks.insert(KeyOf(fd));
        return true;
    }
    platform::UniqueFd MarkLeased(Group group, int fd) override {
        if (group != Group::Main || !leasesGranted || writing.count(KeyOf(fd))) return {};
        MarkClean(group, fd);
        changeOnNextLook = writeRacesMark;
        const int lease = Open(files.at(fd));
        leases[lease] = KeyOf(fd);
        return platform::UniqueFd(lease);
    }
    bool LeaseHeld(int lease) override { return broken.count(lease) == 0; }
    void UnmarkClean(Group, int fd) override { marks.erase(KeyOf(fd)); }
    void EndLease(platform::UniqueFd lease) override {
        if (!lease) return;
        const FileKey key = leases.at(lease.Get());
        // A writer waits on the lease: the mark must be gone before it goes on.
        markedWhenLeaseEnded.push_back(marks.count(key) != 0);
        leases.erase(lease.Get());
    }
    void FlushCleanMarks() override { marks.clear(); }
    bool MarksMayStand() override { return marksMayStand; }

    FileKey KeyOf(int fd) const { return files.at(fd).key; }
    // The descriptor of the lease held on the file, or -1.
    int LeaseOn(const FileKey& key) const {
        for (const auto& [lease, leased] : leases) {
            if (leased == key) return lease;
        }
        return -1;
    }

    std::map<int, FileFacts> files;
    std::set<FileKey> marks;
    std::map<int, FileKey> leases;
    std::set<int> broken;       // leases whose break is pending
    std::set<FileKey> writing;  // files someone can write (open for writing, or mapped so)
    std::vector<bool> markedWhenLeaseEnded;
    bool leasesGranted = true;
    bool writeRacesMark = false;  // the file is written right after its mark is set
    bool changeOnNextLook = false;
    bool marksMayStand = true;  // the lease-break time outlasts the daemon's silence limit
};

}  // namespace fsreader_testing
