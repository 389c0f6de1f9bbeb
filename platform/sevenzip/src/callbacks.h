// The callback objects the library calls during open, extract and update.
//
// Each object is made for one operation and used by the library on the calling thread.
#pragma once

#include <sys/stat.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "com_object.h"
#include "library.h"
#include "platform/com/com_ptr.h"
#include "platform/sevenzip/archive.h"
#include "platform/unique_fd.h"
#include "streams.h"

namespace SevenZip {

// Progress is accepted; a password asked for while opening (encrypted headers) is handed
// out but the open is aborted, so such archives are refused.
class ArchiveOpenCallback final : public ComObject<IArchiveOpenCallback, ICryptoGetTextPassword> {
  public:
    ArchiveOpenCallback(const Library& library, std::u16string password)
        : library_(library), password_(std::move(password)) {}

    HRESULT QueryInterface(REFIID iid, void** object) override;
    HRESULT SetTotal(const uint64_t*, const uint64_t*) override { return S_OK; }
    HRESULT SetCompleted(const uint64_t*, const uint64_t*) override { return S_OK; }
    HRESULT CryptoGetTextPassword(Bstr* password) override;

  private:
    const Library& library_;
    std::u16string password_;
};

// Writes each member under the destination folder (see archive.h for what is refused and
// bounded) and records the outcome in the report, which must outlive the callback.
class ArchiveExtractCallback final
    : public ComObject<IArchiveExtractCallback, ICryptoGetTextPassword> {
  public:
    ArchiveExtractCallback(const Library& library, platform::com::ComPtr<IInArchive> archive,
                           platform::UniqueFd destination, std::u16string password,
                           const SevenZipArchive::ExtractLimits& limits,
                           SevenZipArchive::MemberAttributes attributes,
                           SevenZipArchive::ExtractReport& report);

    HRESULT QueryInterface(REFIID iid, void** object) override;
    HRESULT SetTotal(uint64_t) override { return S_OK; }
    HRESULT SetCompleted(const uint64_t*) override { return S_OK; }
    HRESULT GetStream(uint32_t index, ISequentialOutStream** stream, int32_t mode) override;
    HRESULT PrepareOperation(int32_t) override { return S_OK; }
    HRESULT SetOperationResult(int32_t result) override;
    HRESULT CryptoGetTextPassword(Bstr* password) override;

    // After the handler's Extract: a member left unfinished by a stop is deleted.
    void Finish();
    // What ExtractLimits::onMember threw, which stopped the extraction; null otherwise.
    std::exception_ptr Error() const { return error_; }

  private:
    // The member being written. folder is one of levels_ (or the destination), which
    // change only in GetStream, after the previous member is settled.
    struct Pending {
        int folder = -1;  // kFolderNotMade until a file must go in it
        std::string name;
        std::vector<std::string> parts;  // the member's path, while its folder is not made
        platform::UniqueFd file;  // only when attributes are kept
        std::optional<uint32_t> attributes;
        std::optional<FileTime> modified;
        std::string relative;               // the path below the destination
        std::shared_ptr<MemberCopy> copy;  // its bytes, when they may be kept
    };

    HRESULT Property(uint32_t index, PROPID id, PropValue& value);
    void Discard(bool failed);
    // The folder at parts[0..count) below the destination, each level made when missing
    // and opened without following a link; -1 (errno set) when a level cannot be.
    int OpenFolder(const std::vector<std::string>& parts, size_t count);
    // With members kept only in memory, the folder at parts[0..count) is only named
    // (kFolderNotMade) and made on disk when a file must go in it: most members never
    // reach the disk, and neither do their folders. A level that meets a file is made
    // now (OpenFolder), so that it fails as it would have. Without, OpenFolder.
    static constexpr int kFolderNotMade = -2;
    int PlaceFolder(const std::vector<std::string>& parts, size_t count);
    // The pending member's folder, made when it was only named; -1 (errno set) when it
    // cannot be.
    int MakePendingFolder();
    // The member kept only in memory at path is written to its file after all (a folder
    // of that name is wanted), as it would have been.
    void WriteOut(int folder, const std::string& name, const std::string& path);
    // path leaves the report's member list (it is about to be replaced).
    void Unlist(const std::string& path);
    // Hands the member just listed to ExtractLimits::onMember, with its kept bytes (copy
    // valid) or none; the bytes' buffer is kept for the next member. E_ABORT when the
    // call threw.
    HRESULT HandOver(MemberCopy* copy);

    const Library& library_;
    platform::com::ComPtr<IInArchive> archive_;
    platform::UniqueFd destination_;
    std::u16string password_;
    SevenZipArchive::ExtractLimits limits_;
    bool keepAttributes_;
    SevenZipArchive::ExtractReport& report_;
    std::vector<platform::UniqueFd> levels_;  // the open levels of the last folder used
    std::vector<std::string> levelNames_;
    WriteBudget budget_;
    uint64_t started_ = 0;
    uint64_t keptBytes_ = 0;  // the bytes in report_.kept
    // With members kept only in memory: the names below the destination, files on disk
    // and folders (made or only named), which later members meet as if every member had
    // been written.
    bool inMemory_ = false;
    std::unordered_set<std::string> filesOnDisk_;
    std::unordered_set<std::string> folders_;  // on disk or only named
    // Whether members are handed over (ExtractLimits::onMember, with members kept only in
    // memory); then the members kept in memory and handed over, which later members meet
    // as files; the buffer the next kept member's bytes go in; the calls made; what a
    // call threw.
    bool handing_ = false;
    std::unordered_set<std::string> handed_;
    std::vector<uint8_t> spare_;
    uint64_t calls_ = 0;
    std::exception_ptr error_;
    std::optional<Pending> pending_;
};

// One file offered to the library by Compress.
struct UpdateItem {
    std::u16string fullPath;
    // Where the item's bytes are read from when not its path (a descriptor's /proc name).
    std::string readFrom;
    FileTime created{};
    FileTime accessed{};
    FileTime modified{};
    uint64_t size = 0;
    uint32_t attributes = 0;
    bool isDirectory = false;
};

class ArchiveUpdateCallback final
    : public ComObject<IArchiveUpdateCallback, ICryptoGetTextPassword2> {
  public:
    ArchiveUpdateCallback(const Library& library, std::u16string baseFolder,
                          std::vector<UpdateItem> items, std::u16string password)
        : library_(library),
          baseFolder_(std::move(baseFolder)),
          items_(std::move(items)),
          password_(std::move(password)) {}

    HRESULT QueryInterface(REFIID iid, void** object) override;
    HRESULT SetTotal(uint64_t) override { return S_OK; }
    HRESULT SetCompleted(const uint64_t*) override { return S_OK; }
    HRESULT GetUpdateItemInfo(uint32_t index, int32_t* newData, int32_t* newProps,
                              uint32_t* indexInArchive) override;
    HRESULT GetProperty(uint32_t index, PROPID id, PropVariant* value) override;
    HRESULT GetStream(uint32_t index, ISequentialInStream** stream) override;
    HRESULT SetOperationResult(int32_t) override { return S_OK; }
    HRESULT CryptoGetTextPassword2(int32_t* defined, Bstr* password) override;

  private:
    const Library& library_;
    std::u16string baseFolder_;
    std::vector<UpdateItem> items_;
    std::u16string password_;
};

// The attributes and times of a file as the library stores them.
UpdateItem MakeUpdateItem(std::u16string fullPath);
// The item of fullPath with the attributes and times of st.
UpdateItem MakeUpdateItem(std::u16string fullPath, const struct stat& st);

}  // namespace SevenZip
