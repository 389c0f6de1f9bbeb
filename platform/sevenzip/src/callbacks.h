// The callback objects the library calls during open, extract and update.
//
// Each object is made for one operation and used by the library on the calling thread.
#pragma once

#include <sys/stat.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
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
// bounded), or with a member handler hands each one over in memory instead (no
// destination: ExtractArchiveInMemory), and records the outcome in the report, which must
// outlive the callback.
class ArchiveExtractCallback final
    : public ComObject<IArchiveExtractCallback, ICryptoGetTextPassword> {
  public:
    ArchiveExtractCallback(const Library& library, platform::com::ComPtr<IInArchive> archive,
                           platform::UniqueFd destination, std::u16string password,
                           const SevenZipArchive::ExtractLimits& limits,
                           SevenZipArchive::MemberAttributes attributes,
                           SevenZipArchive::ExtractReport& report,
                           SevenZipArchive::MemberHandler onMember = {});

    HRESULT QueryInterface(REFIID iid, void** object) override;
    HRESULT SetTotal(uint64_t) override { return S_OK; }
    // The handler reports its progress as it reads: a stopped extraction ends there too,
    // also while a member writes nothing.
    HRESULT SetCompleted(const uint64_t*) override { return budget_.Stopped() ? E_ABORT : S_OK; }
    HRESULT GetStream(uint32_t index, ISequentialOutStream** stream, int32_t mode) override;
    HRESULT PrepareOperation(int32_t) override { return S_OK; }
    HRESULT SetOperationResult(int32_t result) override;
    HRESULT CryptoGetTextPassword(Bstr* password) override;

    // After the handler's Extract: a member left unfinished by a stop is deleted.
    void Finish();
    // What the member handler threw, which stopped the extraction; null otherwise.
    std::exception_ptr Error() const { return error_; }

  private:
    // The member being written. folder is one of levels_ (or the destination), which
    // change only in GetStream, after the previous member is settled.
    struct Pending {
        int folder = -1;
        std::string name;
        // Its file when attributes are kept; in memory, its memory file once it has one.
        platform::UniqueFd file;
        std::optional<uint32_t> attributes;
        std::optional<FileTime> modified;
        std::string relative;               // the path below the destination
        std::shared_ptr<MemberCopy> copy;  // its bytes, when they may be kept
        // In memory: its name's node, and what its memory file holds of the pool.
        uint32_t node = 0;
        std::shared_ptr<MemoryCharge> charge;
    };

    // In memory: what a node of names_ is.
    struct Node {
        bool folder = true;
        uint64_t listed = UINT64_MAX;  // a file's entry in listed_
    };
    // A member handed over, in the order finished; `gone` once a later one of its name
    // replaced it. Finish makes the report's lists from these.
    struct Listed {
        std::string relative;
        uint64_t call = 0;
        bool gone = false;
    };

    HRESULT Property(uint32_t index, PROPID id, PropValue& value);
    void Discard(bool failed);
    // The memory the member being written may still keep: what the limit and the pool
    // have left.
    uint64_t Room() const;
    // The folder at parts[0..count) below the destination, each level made when missing
    // and opened without following a link; -1 (errno set) when a level cannot be.
    int OpenFolder(const std::vector<std::string>& parts, size_t count);
    // In memory: names the folder at parts[0..count), as OpenFolder would make it; its
    // node, or -1 when a level is a file.
    int64_t PlaceFolder(const std::vector<std::string>& parts, size_t count);
    // The node of name below parent, made as a folder or a file when missing.
    uint32_t Child(uint32_t parent, const std::string& name, bool folder);
    // In memory: the member's stream, into its kept copy while the bytes fit the room, else
    // into a memory file.
    HRESULT StartInMemory(Pending item, const std::vector<std::string>& parts,
                          std::optional<uint64_t> size, ISequentialOutStream** stream);
    // A memory file for the pending member, whose own descriptor pending_->file keeps;
    // the stream's descriptor, invalid (errno set) when it cannot be made.
    platform::UniqueFd MakeMemoryFile();
    // Hands the member just listed to the member handler, with its kept bytes (copy) or
    // its memory file; the bytes' buffer is kept for the next member. E_ABORT when the
    // handler threw.
    HRESULT HandOver(MemberCopy* copy, int file);

    const Library& library_;
    platform::com::ComPtr<IInArchive> archive_;
    platform::UniqueFd destination_;
    std::u16string password_;
    SevenZipArchive::ExtractLimits limits_;
    // Whether members stay in memory and are handed over, with no destination.
    const bool inMemory_;
    bool keepAttributes_;
    SevenZipArchive::ExtractReport& report_;
    SevenZipArchive::MemberHandler onMember_;
    std::vector<platform::UniqueFd> levels_;  // the open levels of the last folder used
    std::vector<std::string> levelNames_;
    WriteBudget budget_;
    uint64_t started_ = 0;
    uint64_t keptBytes_ = 0;  // the bytes in report_.kept
    // In memory: the names below the destination that are files and folders, which later
    // members meet as they would meet them on disk (node 0 is the destination); the
    // members listed; the buffer the next kept member's bytes go in; the calls made; what
    // a call threw.
    SevenZipArchive::NameTree names_;
    std::vector<Node> nodes_{Node{}};  // by node of names_
    std::vector<Listed> listed_;
    std::vector<uint8_t> spare_;
    uint64_t calls_ = 0;
    std::exception_ptr error_;
    std::optional<Pending> pending_;
};

// One file offered to the library by Compress.
struct UpdateItem {
    std::u16string fullPath;
    // The open file the item's bytes are read from (borrowed, read through a duplicate),
    // or -1 for the file at fullPath.
    int readFrom = -1;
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
