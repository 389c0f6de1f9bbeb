#include "callbacks.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "member_path.h"
#include "platform/com/variant.h"
#include "platform/text.h"

namespace SevenZip {

namespace {

using platform::UniqueFd;

// FILE_ATTRIBUTE_* values the library carries, and its flag for a Unix mode kept in the
// top 16 bits.
constexpr uint32_t kAttributeReadOnly = 0x01;
constexpr uint32_t kAttributeDirectory = 0x10;
constexpr uint32_t kAttributeArchive = 0x20;
constexpr uint32_t kAttributeUnixExtension = 0x8000;

constexpr int64_t kFileTimeUnixEpoch = 116444736000000000;  // 1601 to 1970 in 100 ns

// The largest buffer an extraction that hands its members over keeps for the next kept
// member: most members are far smaller, and a rare large one must not keep its memory on
// every scanning thread for the rest of its archive.
constexpr size_t kSpareBytes = 4 << 20;

FileTime ToFileTime(const timespec& t) {
    int64_t ticks =
        (static_cast<int64_t>(t.tv_sec) * 10'000'000) + t.tv_nsec / 100 + kFileTimeUnixEpoch;
    uint64_t value = ticks < 0 ? 0 : static_cast<uint64_t>(ticks);
    return FileTime{static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
}

timespec ToTimespec(FileTime t) {
    int64_t ticks =
        static_cast<int64_t>((static_cast<uint64_t>(t.high) << 32) | t.low) - kFileTimeUnixEpoch;
    int64_t seconds = ticks / 10'000'000;
    int64_t rest = ticks % 10'000'000;
    if (rest < 0) {
        rest += 10'000'000;
        --seconds;
    }
    return timespec{static_cast<time_t>(seconds), static_cast<long>(rest * 100)};
}

// A mode whose type is neither a regular file nor a folder: a link, device, FIFO, socket.
bool IsSpecialMode(uint32_t mode) {
    uint32_t type = mode & S_IFMT;
    return type != 0 && type != S_IFREG && type != S_IFDIR;
}

// Creates the file name in folder for writing, never through a link. A file in the way
// (a member named twice) is replaced, never written through: it may be a hard link.
UniqueFd CreateMemberFile(int folder, const std::string& name) {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd file(openat(folder, name.c_str(), kFlags, 0600));
    if (!file && errno == EEXIST && unlinkat(folder, name.c_str(), 0) == 0) {
        file.Reset(openat(folder, name.c_str(), kFlags, 0600));
    }
    return file;
}

}  // namespace

// --- open ---------------------------------------------------------------------------

HRESULT ArchiveOpenCallback::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    if (iid == IUnknown::kIid || iid == IArchiveOpenCallback::kIid) {
        return Answer(static_cast<IArchiveOpenCallback*>(this), object);
    }
    if (iid == ICryptoGetTextPassword::kIid) {
        return Answer(static_cast<ICryptoGetTextPassword*>(this), object);
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

HRESULT ArchiveOpenCallback::CryptoGetTextPassword(Bstr* password) {
    if (password == nullptr) return E_POINTER;
    *password = library_.AllocBstr(password_);
    if (*password == nullptr) return E_OUTOFMEMORY;
    return E_ABORT;  // archives with encrypted headers are not opened
}

// --- extract ------------------------------------------------------------------------

ArchiveExtractCallback::ArchiveExtractCallback(const Library& library,
                                               platform::com::ComPtr<IInArchive> archive,
                                               UniqueFd destination, std::u16string password,
                                               const SevenZipArchive::ExtractLimits& limits,
                                               SevenZipArchive::MemberAttributes attributes,
                                               SevenZipArchive::ExtractReport& report,
                                               SevenZipArchive::MemberHandler onMember)
    : library_(library),
      archive_(std::move(archive)),
      destination_(std::move(destination)),
      password_(std::move(password)),
      limits_(limits),
      inMemory_(static_cast<bool>(onMember)),
      keepAttributes_(!inMemory_ && attributes == SevenZipArchive::MemberAttributes::Keep),
      report_(report),
      onMember_(std::move(onMember)) {
    budget_.limit = limits.maxTotalBytes;
    if (limits_.totals != nullptr) budget_.total = &limits_.totals->bytes;
    budget_.stopped = &limits_.stopped;
}

HRESULT ArchiveExtractCallback::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    if (iid == IUnknown::kIid || iid == IProgress::kIid || iid == IArchiveExtractCallback::kIid) {
        return Answer(static_cast<IArchiveExtractCallback*>(this), object);
    }
    if (iid == ICryptoGetTextPassword::kIid) {
        return Answer(static_cast<ICryptoGetTextPassword*>(this), object);
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

HRESULT ArchiveExtractCallback::CryptoGetTextPassword(Bstr* password) {
    if (password == nullptr) return E_POINTER;
    *password = library_.AllocBstr(password_);
    return *password == nullptr ? E_OUTOFMEMORY : S_OK;
}

HRESULT ArchiveExtractCallback::Property(uint32_t index, PROPID id, PropValue& value) {
    return archive_->GetProperty(index, id, value.Put());
}

HRESULT ArchiveExtractCallback::GetStream(uint32_t index, ISequentialOutStream** stream,
                                          int32_t mode) {
    if (stream == nullptr) return E_POINTER;
    *stream = nullptr;
    Discard(true);  // the previous member never had its result: it is not trusted
    if (budget_.Stopped()) return E_ABORT;

    PropValue value(library_);
    HRESULT hr = Property(index, kpidPath, value);
    if (FAILED(hr)) return hr;
    std::u16string name;
    if (value->vt == VT_EMPTY) {
        name = u"[Content]";
    } else if (value->vt == VT_BSTR) {
        name = Library::FromBstr(value->bstrVal);
    } else {
        return E_FAIL;
    }
    if (mode != kExtractModeExtract) return S_OK;
    if (name.size() > SevenZipArchive::kMaxMemberNameLength) {
        ++report_.longNames;
        return S_OK;  // the library skips the member's data
    }

    std::optional<uint32_t> attributes;
    if (FAILED(hr = Property(index, kpidAttrib, value))) return hr;
    if (value->vt == VT_UI4) {
        attributes = value->ulVal;
    } else if (value->vt != VT_EMPTY) {
        return E_FAIL;
    }
    bool isDirectory = false;
    if (FAILED(hr = Property(index, kpidIsDir, value))) return hr;
    if (value->vt == VT_BOOL) {
        isDirectory = value->boolVal != VARIANT_FALSE;
    } else if (value->vt != VT_EMPTY) {
        return E_FAIL;
    }
    // Only a member that keeps its attributes needs its time: the library works it out
    // through the local time zone (two file-system look-ups per member).
    std::optional<FileTime> modified;
    if (keepAttributes_) {
        if (FAILED(hr = Property(index, kpidMTime, value))) return hr;
        if (value->vt == kVtFileTime) {
            modified = value->filetime;
        } else if (value->vt != VT_EMPTY) {
            return E_FAIL;
        }
    }
    std::optional<uint64_t> size;
    if (FAILED(hr = Property(index, kpidSize, value))) return hr;
    switch (value->vt) {
        case VT_EMPTY:
            break;
        case VT_UI1:
            size = value->bVal;
            break;
        case VT_UI2:
            size = value->uiVal;
            break;
        case VT_UI4:
            size = value->ulVal;
            break;
        case VT_UI8:
            size = value->uhVal;
            break;
        default:
            return E_FAIL;
    }

    // Links and other special files are never written: their data is a target name that
    // a later member could write through, or nothing a scan could read.
    bool special =
        attributes && (*attributes & kAttributeUnixExtension) && IsSpecialMode(*attributes >> 16);
    if (SUCCEEDED(Property(index, kpidPosixAttrib, value)) && value->vt == VT_UI4 &&
        IsSpecialMode(value->ulVal)) {
        special = true;
    }
    for (PROPID link : {kpidSymLink, kpidHardLink}) {
        if (SUCCEEDED(Property(index, link, value)) && value->vt == VT_BSTR &&
            !Library::FromBstr(value->bstrVal).empty()) {
            special = true;
        }
    }
    auto parts = SafeMemberPath(name);
    if (special || !parts || (parts->empty() && !isDirectory)) {
        ++report_.refused;
        return S_OK;  // the library skips the member's data
    }

    // Folders count as members too: each costs a directory on disk.
    uint64_t& started = limits_.totals != nullptr ? limits_.totals->members : started_;
    if (started >= limits_.maxMembers) {
        report_.bound = SevenZipArchive::ExtractBound::Members;
        return E_ABORT;
    }
    ++started;
    if (isDirectory) {
        // A failure shows on its files.
        if (inMemory_) {
            PlaceFolder(*parts, parts->size());
        } else {
            OpenFolder(*parts, parts->size());
        }
        return S_OK;
    }
    if (size && *size > budget_.Left()) {
        budget_.Exceed();
        report_.bound = SevenZipArchive::ExtractBound::Bytes;
        return E_ABORT;
    }

    Pending item;
    item.name = parts->back();
    if (inMemory_ || limits_.maxKeptBytes > 0) {
        for (const std::string& part : *parts) {
            if (!item.relative.empty()) item.relative += '/';
            item.relative += part;
        }
    }
    if (inMemory_) return StartInMemory(std::move(item), *parts, size, stream);

    item.folder = OpenFolder(*parts, parts->size() - 1);
    if (limits_.maxKeptBytes > 0) {
        // A member named again replaces the file, and so the kept bytes.
        if (auto old = report_.kept.find(item.relative); old != report_.kept.end()) {
            keptBytes_ -= old->second.size();
            report_.keptHold.Shrink(old->second.size());
            report_.kept.erase(old);
        }
        const uint64_t room = Room();
        if (room > 0 && (!size || *size <= room)) {
            item.copy = std::make_shared<MemberCopy>(room, true, limits_.keptPool);
            if (size) item.copy->bytes.reserve(static_cast<size_t>(*size));
        }
    }
    if (item.folder == -1) {
        ++report_.failed;
        return ErrnoResult();
    }
    UniqueFd output = CreateMemberFile(item.folder, item.name);
    if (!output) {
        ++report_.failed;
        return ErrnoResult();
    }
    // Times and permissions are set once the data is whole, through a descriptor of its
    // own: the library may release the stream before it gives the result.
    if (keepAttributes_) {
        item.file.Reset(fcntl(output.Get(), F_DUPFD_CLOEXEC, 0));
        if (!item.file) {
            unlinkat(item.folder, item.name.c_str(), 0);
            ++report_.failed;
            return ErrnoResult();
        }
        item.attributes = attributes;
        item.modified = modified;
    }
    std::shared_ptr<MemberCopy> copy = item.copy;
    pending_ = std::move(item);
    *stream = new OutStreamWrapper(std::move(output), &budget_, std::move(copy));
    return S_OK;
}

uint64_t ArchiveExtractCallback::Room() const {
    uint64_t room = limits_.maxKeptBytes - keptBytes_;
    // What the shared pool has left now; the copy takes its bytes as they come, so other
    // extractions may still take them first.
    if (const auto* pool = limits_.keptPool) {
        room = std::min(room, pool->Limit() - std::min(pool->Limit(), pool->InUse()));
    }
    return room;
}

HRESULT ArchiveExtractCallback::StartInMemory(Pending item, const std::vector<std::string>& parts,
                                              std::optional<uint64_t> size,
                                              ISequentialOutStream** stream) {
    // As on disk: a file on the way, or a folder in the member's place, fails it (and so
    // ends the extraction); a file in its place is replaced.
    const int64_t folder = PlaceFolder(parts, parts.size() - 1);
    const std::optional<uint32_t> found =
        folder < 0 ? std::nullopt : names_.Find(uint32_t(folder), item.name);
    if (folder < 0 || (found && nodes_[*found].folder)) {
        ++report_.failed;
        return E_FAIL;
    }
    if (found) {
        if (const uint64_t listed = nodes_[*found].listed; listed != UINT64_MAX) {
            listed_[listed].gone = true;
        }
        names_.Forget(uint32_t(folder), item.name);
    }
    item.node = uint32_t(folder);
    if (limits_.memoryFiles != nullptr && limits_.totals != nullptr) {
        item.charge = std::make_shared<MemoryCharge>(*limits_.memoryFiles, *limits_.totals);
    }
    const uint64_t room = Room();
    if (room > 0 && (!size || (*size > 0 && *size <= room))) {
        item.copy = std::make_shared<MemberCopy>(room, false, limits_.keptPool);
        item.copy->bytes.swap(spare_);
        if (size) item.copy->bytes.reserve(static_cast<size_t>(*size));
        pending_ = std::move(item);
        // The memory file is made only if the bytes outgrow the copy, and only while the
        // member is the one being written (a late write must not make another member's).
        const MemberCopy* copy = pending_->copy.get();
        *stream = new OutStreamWrapper(
            &budget_, pending_->copy,
            [this, copy] {
                if (!pending_ || pending_->copy.get() != copy) {
                    errno = EBADF;
                    return UniqueFd();
                }
                return MakeMemoryFile();
            },
            pending_->charge);
        return S_OK;
    }
    pending_ = std::move(item);
    UniqueFd output = MakeMemoryFile();
    if (!output) {
        pending_.reset();
        ++report_.failed;
        return ErrnoResult();
    }
    *stream = new OutStreamWrapper(std::move(output), &budget_, nullptr, pending_->charge);
    return S_OK;
}

UniqueFd ArchiveExtractCallback::MakeMemoryFile() {
    UniqueFd file(memfd_create("archive-member", MFD_CLOEXEC));
    if (!file) return file;
    // The member's own descriptor, for its hand-over: the library may release the stream
    // before it gives the result.
    pending_->file.Reset(fcntl(file.Get(), F_DUPFD_CLOEXEC, 0));
    if (!pending_->file) return UniqueFd();
    return file;
}

HRESULT ArchiveExtractCallback::SetOperationResult(int32_t result) {
    // A member the library found bad is a failure even when it never asked for a stream
    // (it gives up on data it cannot decrypt before opening the member).
    bool bad = result != kOpResultOk;
    // A member cut short by a bound or a stop did not fail: the report names the bound.
    const bool cut = budget_.exceeded || budget_.halted || budget_.noMemory;
    if (bad && !cut) ++report_.failed;
    if (!pending_) return S_OK;
    if (bad || cut) {
        Discard(false);
        return S_OK;  // the library goes on with the next member; the report says it failed
    }
    int fd = pending_->file.Get();
    if (fd >= 0 && pending_->modified) {
        timespec times[2] = {{0, UTIME_OMIT}, ToTimespec(*pending_->modified)};
        futimens(fd, times);
    }
    if (fd >= 0 && pending_->attributes) {
        uint32_t a = *pending_->attributes;
        mode_t mode = (a & kAttributeUnixExtension) ? ((a >> 16) & 0777)
                      : (a & kAttributeReadOnly)    ? 0444
                                                    : 0644;
        fchmod(fd, mode | S_IRUSR);  // whatever the archive says, the owner can read it back
    }
    if (const auto& copy = pending_->copy; copy && !copy->hasFile && copy->bytes.empty()) {
        // An empty member of unknown size gets its empty file, as a member that is empty
        // by its size does.
        if (!MakeMemoryFile()) {
            pending_.reset();
            ++report_.failed;
            return S_OK;
        }
        copy->hasFile = true;
        copy->Drop();
    }
    const std::shared_ptr<MemberCopy> copy = std::move(pending_->copy);
    const bool kept = copy && copy->valid;
    if (kept && !inMemory_) {
        keptBytes_ += copy->bytes.size();
        report_.keptHold.Merge(std::move(copy->hold));
        report_.kept[pending_->relative] = std::move(copy->bytes);
        copy->Drop();  // a late write must not look like a copy of the file
    }
    if (inMemory_) {
        const uint32_t node = Child(pending_->node, pending_->name, false);
        nodes_[node].listed = listed_.size();
        listed_.push_back(Listed{std::move(pending_->relative)});
    }
    const UniqueFd file = std::move(pending_->file);
    // The memory file's bytes stay charged while the member is handed over.
    const std::shared_ptr<MemoryCharge> charge = std::move(pending_->charge);
    pending_.reset();
    ++report_.membersWritten;
    if (inMemory_) return HandOver(kept ? copy.get() : nullptr, file.Get());
    return S_OK;
}

HRESULT ArchiveExtractCallback::HandOver(MemberCopy* copy, int file) {
    listed_.back().call = calls_++;
    SevenZipArchive::MemberContent content;
    if (copy != nullptr) {
        content.bytes = &copy->bytes;
        content.size = copy->bytes.size();
    } else {
        content.fd = file;
        struct stat st {};
        if (fstat(file, &st) == 0) content.size = static_cast<uint64_t>(st.st_size);
    }
    try {
        onMember_(listed_.back().relative, content);
    } catch (...) {
        // Nothing may cross the library: the extraction stops, and the caller rethrows.
        error_ = std::current_exception();
    }
    if (copy) {
        copy->bytes.clear();
        if (copy->bytes.capacity() <= kSpareBytes) spare_.swap(copy->bytes);
        copy->Drop();  // its pool bytes go back; a late write must not look like a copy
    }
    return error_ ? E_ABORT : S_OK;
}

void ArchiveExtractCallback::Discard(bool failed) {
    if (!pending_) return;
    // A member in memory goes with its pending state.
    if (!inMemory_) unlinkat(pending_->folder, pending_->name.c_str(), 0);
    pending_.reset();
    if (failed) ++report_.failed;
}

int ArchiveExtractCallback::OpenFolder(const std::vector<std::string>& parts, size_t count) {
    // Members come folder by folder: the levels shared with the last folder are reused.
    size_t keep = 0;
    while (keep < levels_.size() && keep < count && levelNames_[keep] == parts[keep]) ++keep;
    levels_.resize(keep);
    levelNames_.resize(keep);
    for (size_t i = keep; i < count; ++i) {
        const int parent = i == 0 ? destination_.Get() : levels_[i - 1].Get();
        const char* name = parts[i].c_str();
        constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        UniqueFd level(openat(parent, name, kFlags));
        if (!level && errno == ENOENT) {
            if (mkdirat(parent, name, 0755) != 0 && errno != EEXIST) return -1;
            level.Reset(openat(parent, name, kFlags));
        }
        if (!level) return -1;
        levels_.push_back(std::move(level));
        levelNames_.push_back(parts[i]);
    }
    return count == 0 ? destination_.Get() : levels_[count - 1].Get();
}

int64_t ArchiveExtractCallback::PlaceFolder(const std::vector<std::string>& parts, size_t count) {
    uint32_t node = SevenZipArchive::NameTree::kRoot;
    for (size_t i = 0; i < count; ++i) {
        const auto [child, added] = names_.Child(node, parts[i]);
        if (added) {
            nodes_.push_back(Node{});
        } else if (!nodes_[child].folder) {
            return -1;  // a file cannot become a folder
        }
        node = child;
    }
    return node;
}

uint32_t ArchiveExtractCallback::Child(uint32_t parent, const std::string& name, bool folder) {
    const auto [child, added] = names_.Child(parent, name);
    if (added) nodes_.push_back(Node{folder});
    return child;
}

void ArchiveExtractCallback::Finish() {
    const bool stopped = budget_.exceeded || budget_.halted || budget_.noMemory;
    Discard(!stopped && report_.bound == SevenZipArchive::ExtractBound::None);
    if (budget_.exceeded) report_.bound = SevenZipArchive::ExtractBound::Bytes;
    if (budget_.noMemory) report_.bound = SevenZipArchive::ExtractBound::Memory;
    if (budget_.halted) report_.bound = SevenZipArchive::ExtractBound::Stopped;
    report_.bytesWritten = budget_.used;
    for (Listed& member : listed_) {
        if (member.gone) continue;
        report_.members.push_back(std::move(member.relative));
        report_.memberCalls.push_back(member.call);
    }
    listed_.clear();
}

// --- update -------------------------------------------------------------------------

HRESULT ArchiveUpdateCallback::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    if (iid == IUnknown::kIid || iid == IProgress::kIid || iid == IArchiveUpdateCallback::kIid) {
        return Answer(static_cast<IArchiveUpdateCallback*>(this), object);
    }
    if (iid == ICryptoGetTextPassword2::kIid) {
        return Answer(static_cast<ICryptoGetTextPassword2*>(this), object);
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

HRESULT ArchiveUpdateCallback::GetUpdateItemInfo(uint32_t, int32_t* newData, int32_t* newProps,
                                                 uint32_t* indexInArchive) {
    if (newData != nullptr) *newData = 1;
    if (newProps != nullptr) *newProps = 1;
    if (indexInArchive != nullptr) *indexInArchive = UINT32_MAX;
    return S_OK;
}

HRESULT ArchiveUpdateCallback::GetProperty(uint32_t index, PROPID id, PropVariant* value) {
    if (value == nullptr) return E_POINTER;
    value->vt = VT_EMPTY;
    value->uhVal = 0;
    if (id == kpidIsAnti) {
        value->vt = VT_BOOL;
        value->boolVal = VARIANT_FALSE;
        return S_OK;
    }
    if (index >= items_.size()) return E_INVALIDARG;
    const UpdateItem& item = items_[index];
    switch (id) {
        case kpidPath: {
            std::u16string_view relative;
            if (item.fullPath.size() > baseFolder_.size() &&
                item.fullPath.compare(0, baseFolder_.size(), baseFolder_) == 0) {
                relative = std::u16string_view(item.fullPath).substr(baseFolder_.size());
            }
            Bstr text = library_.AllocBstr(relative);
            if (text == nullptr) return E_OUTOFMEMORY;
            value->vt = VT_BSTR;
            value->bstrVal = text;
            break;
        }
        case kpidIsDir:
            value->vt = VT_BOOL;
            value->boolVal = item.isDirectory ? VARIANT_TRUE : VARIANT_FALSE;
            break;
        case kpidSize:
            value->vt = VT_UI8;
            value->uhVal = item.size;
            break;
        case kpidAttrib:
            value->vt = VT_UI4;
            value->ulVal = item.attributes;
            break;
        case kpidCTime:
            value->vt = kVtFileTime;
            value->filetime = item.created;
            break;
        case kpidATime:
            value->vt = kVtFileTime;
            value->filetime = item.accessed;
            break;
        case kpidMTime:
            value->vt = kVtFileTime;
            value->filetime = item.modified;
            break;
        default:
            break;
    }
    return S_OK;
}

HRESULT ArchiveUpdateCallback::GetStream(uint32_t index, ISequentialInStream** stream) {
    if (stream == nullptr) return E_POINTER;
    *stream = nullptr;
    if (index >= items_.size()) return E_INVALIDARG;
    if (items_[index].isDirectory) return S_OK;
    const UpdateItem& item = items_[index];
    // An open file is read through a duplicate, with pread: never opened again by a name.
    UniqueFd fd(item.readFrom >= 0
                    ? fcntl(item.readFrom, F_DUPFD_CLOEXEC, 0)
                    : open(platform::ToUtf8(item.fullPath).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return ErrnoResult();
    *stream = new InStreamWrapper(std::move(fd));
    return S_OK;
}

HRESULT ArchiveUpdateCallback::CryptoGetTextPassword2(int32_t* defined, Bstr* password) {
    if (defined == nullptr || password == nullptr) return E_POINTER;
    *defined = 1;
    *password = library_.AllocBstr(password_);
    return *password == nullptr ? E_OUTOFMEMORY : S_OK;
}

UpdateItem MakeUpdateItem(std::u16string fullPath, const struct stat& st) {
    UpdateItem item;
    item.isDirectory = S_ISDIR(st.st_mode);
    item.size = item.isDirectory ? 0 : static_cast<uint64_t>(st.st_size);
    item.created = ToFileTime(st.st_ctim);
    item.accessed = ToFileTime(st.st_atim);
    item.modified = ToFileTime(st.st_mtim);
    item.attributes = (item.isDirectory ? kAttributeDirectory : kAttributeArchive) |
                      ((st.st_mode & S_IWUSR) ? 0 : kAttributeReadOnly) |
                      kAttributeUnixExtension | ((st.st_mode & 0xFFFF) << 16);
    item.fullPath = std::move(fullPath);
    return item;
}

UpdateItem MakeUpdateItem(std::u16string fullPath) {
    struct stat st {};
    if (stat(platform::ToUtf8(fullPath).c_str(), &st) == 0) {
        return MakeUpdateItem(std::move(fullPath), st);
    }
    UpdateItem item;
    item.fullPath = std::move(fullPath);
    return item;
}

}  // namespace SevenZip
