// What requests need of threat protection (quarantine archives, drives, caches) and of the
// engine's signature and mail checks.
//
// Threads: any member from any thread at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ipc/messages.h"

// Who asked for an analysis: a file is sent only when this user may read it (root for the
// service's own quarantine archives).
struct AnalysisRequester {
    uid_t uid = 0;
    gid_t gid = 0;
};

class ProtectionOperations {
  public:
    virtual ~ProtectionOperations() = default;
    // Called once at start-up, when the data folders and the database are in place and the
    // engine has been loaded: finishes what a stopped run left under way.
    virtual void Start() {}
    // Restores each quarantined item to where it came from (archive and row removed).
    virtual void RestoreQuarantineItems(const std::vector<std::u16string>& ids, bool flag,
                                        bool secondVariant) = 0;
    // Extracts the item into the folder, then removes its archive and row; false when it
    // could not be restored (then nothing is removed).
    virtual bool RestoreQuarantineItem(const std::u16string& id, const std::u16string& folder) = 0;
    // Deletes the item's archive file and its row.
    virtual void DeleteQuarantineItem(const std::u16string& id) = 0;
    // Packs the file into its archive (when quarantine is on) and queues it for removal.
    virtual void QuarantineFile(uint64_t taskId, const Quarantine& record, int32_t killValue,
                                bool killFlag) = 0;
    virtual void RemoveFromScanCache(const std::u16string& path) = 0;
    // The stored exclusions (table WhiteList) changed, or are to be read for the first
    // time: the scans' list in memory reads them again before this returns. Throws the
    // database's error (the list in force then stays as it was).
    virtual void ExclusionsChanged() = 0;
    // The drives; filter 2 with allDrives false: the removable ones.
    virtual std::vector<LogicalDriveInfo> EnumerateDrives(int32_t driveType, bool allDrives) = 0;
    // True when the task has no pending cloud checks (it may end at once).
    virtual bool GetCloudCheckFlag(uint64_t taskId) = 0;
    // Writes the verdict caches to their files.
    virtual void SaveVerdictCaches() = 0;
    virtual ServiceDigitalSignatureResponse GetDigitalSignature(const std::u16string& path) = 0;
    // The mail verdict of a sender address (ANSI text).
    virtual int32_t GetDomainVerdict(const std::string& address) = 0;
    // Submits an analysis (upload with the file for types 1 and 3, request only for 2 and 4).
    virtual void SubmitAnalysis(const ServiceSendToAnalysisRequest& analysis,
                                const AnalysisRequester& requester) = 0;
};

// Passes every operation on to an inner set: the base of a set that answers a few of them
// itself (or starts something of its own) and leaves the rest to what it wraps.
class ForwardingProtectionOperations : public ProtectionOperations {
  public:
    explicit ForwardingProtectionOperations(std::unique_ptr<ProtectionOperations> inner)
        : inner_(std::move(inner)) {}

    void Start() override { inner_->Start(); }
    void RestoreQuarantineItems(const std::vector<std::u16string>& ids, bool flag,
                                bool secondVariant) override {
        inner_->RestoreQuarantineItems(ids, flag, secondVariant);
    }
    bool RestoreQuarantineItem(const std::u16string& id, const std::u16string& folder) override {
        return inner_->RestoreQuarantineItem(id, folder);
    }
    void DeleteQuarantineItem(const std::u16string& id) override {
        inner_->DeleteQuarantineItem(id);
    }
    void QuarantineFile(uint64_t taskId, const Quarantine& record, int32_t killValue,
                        bool killFlag) override {
        inner_->QuarantineFile(taskId, record, killValue, killFlag);
    }
    void RemoveFromScanCache(const std::u16string& path) override {
        inner_->RemoveFromScanCache(path);
    }
    void ExclusionsChanged() override { inner_->ExclusionsChanged(); }
    std::vector<LogicalDriveInfo> EnumerateDrives(int32_t driveType, bool allDrives) override {
        return inner_->EnumerateDrives(driveType, allDrives);
    }
    bool GetCloudCheckFlag(uint64_t taskId) override { return inner_->GetCloudCheckFlag(taskId); }
    void SaveVerdictCaches() override { inner_->SaveVerdictCaches(); }
    ServiceDigitalSignatureResponse GetDigitalSignature(const std::u16string& path) override {
        return inner_->GetDigitalSignature(path);
    }
    int32_t GetDomainVerdict(const std::string& address) override {
        return inner_->GetDomainVerdict(address);
    }
    void SubmitAnalysis(const ServiceSendToAnalysisRequest& analysis,
                        const AnalysisRequester& requester) override {
        inner_->SubmitAnalysis(analysis, requester);
    }

  private:
    std::unique_ptr<ProtectionOperations> inner_;
};
