// The engine object and what its scans hand out: file and URL results, the detection that
// matched, the results of archive members, the events of a file-scan task and the
// information of a loaded signature database.
//
// Results, signatures, event arguments and database information are snapshots that never
// change once made, so any thread may read them. Every getter returns E_POINTER for a null
// output and S_OK otherwise unless it says more; texts are new BSTRs the caller frees, and
// objects carry one reference for the caller. The engine object's checks come in the
// order: not initialised (E_INVALID_STATE, for operations that need the databases), null
// arguments, range.
#pragma once

#include "umbrane/digital_signature.h"
#include "umbrane/object_model.h"
#include "umbrane/task.h"

namespace Umbrane {

struct IMalwareSignature : IUnknown {
    static constexpr IID kIid = MakeGuid("3AD98C12-6426-46C1-83F1-82EB1E0D57C2");
    // The threat name.
    virtual HRESULT GetName(BSTR* name) = 0;

  protected:
    ~IMalwareSignature() = default;
};

// Reached only through the two result interfaces; no object answers for it by itself.
struct IScanResult : IUnknown {
    static constexpr IID kIid = MakeGuid("A241F25D-447C-4473-A556-16D7E0010D30");
    // 0 not scanned, 1 clean, 2 infected, 3 suspicious, 4 trusted (files only).
    virtual HRESULT GetStatus(int32_t* status) = 0;
    // The file's path (empty for a memory scan) or the URL as it was given.
    virtual HRESULT GetTarget(BSTR* target) = 0;

  protected:
    ~IScanResult() = default;
};

struct IFileScanResultCollection;

struct IFileScanResult : IScanResult {
    static constexpr IID kIid = MakeGuid("F4C7D6FD-7B20-45A4-BFC4-D09A7E1D5E99");
    // The level: the file's own, or for an archive the aggregate of its members.
    virtual HRESULT GetLevel(int32_t* level) = 0;
    virtual HRESULT HasInnerResults(int32_t* has) = 0;
    // The detection, or null (still S_OK) when nothing matched.
    virtual HRESULT GetSignature(IMalwareSignature** signature) = 0;
    // The members' results; never null, empty for a file that is not an archive.
    virtual HRESULT GetInnerResults(IFileScanResultCollection** results) = 0;
    // 0 none, 1 other, 2 executable, 3 document, 4 archive, 5 image, 7 media, 8 mail.
    virtual HRESULT GetFileKind(int32_t* kind) = 0;
    // 32 upper-case hexadecimal digits, or empty when the scan did not hash the content.
    virtual HRESULT GetMD5(BSTR* md5) = 0;
    virtual HRESULT GetSize(uint64_t* size) = 0;

  protected:
    ~IFileScanResult() = default;
};

// Every file result answers this too: whether an archive's member results cover all of it.
struct IFileScanResult2 : IFileScanResult {
    static constexpr IID kIid = MakeGuid("214D6C76-2C8E-402F-99FB-0B63373EC121");
    // Why the member results leave members out (a bound reached, a member refused or
    // failed, the extraction failed or was stopped), or why a file that is no archive was
    // not wholly judged (its section table names more than is looked up); an empty text
    // when the result covers the whole file.
    virtual HRESULT GetIncomplete(BSTR* reason) = 0;

  protected:
    ~IFileScanResult2() = default;
};

// Items are VT_UNKNOWN values holding IFileScanResult; GetEnumerator is E_NOTIMPL.
struct IFileScanResultCollection : IReadOnlyList {
    static constexpr IID kIid = MakeGuid("1B9BB333-5222-48F0-9247-58276E4A7274");

  protected:
    ~IFileScanResultCollection() = default;
};

struct IUrlScanResult : IScanResult {
    static constexpr IID kIid = MakeGuid("640CB5BA-2149-45E6-A7B2-6B89FF60857E");
    // The lookup's raw verdict: 0 not parsable, 1 nothing found, 2 allow-listed, 3 to 8 a
    // block record's type + 1.
    virtual HRESULT GetCategory(int32_t* category) = 0;

  protected:
    ~IUrlScanResult() = default;
};

struct IFileScanningEventArgument : IUnknown {
    static constexpr IID kIid = MakeGuid("CF8F5733-CD24-4266-BCFA-C21B1067A118");
    virtual HRESULT GetPath(BSTR* path) = 0;

  protected:
    ~IFileScanningEventArgument() = default;
};

struct IFileScannedEventArgument : IUnknown {
    static constexpr IID kIid = MakeGuid("D248510D-9185-4698-A52B-74414A32D1A0");
    virtual HRESULT GetPath(BSTR* path) = 0;
    // A new result object on every call.
    virtual HRESULT GetResult(IFileScanResult** result) = 0;

  protected:
    ~IFileScannedEventArgument() = default;
};

// Implemented by callers of ScanFileAsync. Called on whichever thread runs the task's
// work, before and after each file; the engine ignores the results and takes no reference
// on the listener, so the caller keeps it alive until the task is released. An argument
// lives for the call unless the listener takes its own reference.
struct IFileScanTaskEventListener : IUnknown {
    static constexpr IID kIid = MakeGuid("ABB5D615-D33F-4A40-A02A-4A03E57C224F");
    virtual HRESULT OnFileScanning(IFileScanningEventArgument* argument) = 0;
    virtual HRESULT OnFileScanned(IFileScannedEventArgument* argument) = 0;

  protected:
    ~IFileScanTaskEventListener() = default;
};

struct IDatabaseInfo : IUnknown {
    static constexpr IID kIid = MakeGuid("64DDE763-DA28-4475-8887-AD7AC1CAB11C");
    // Three ASCII letters read as a little-endian integer ("GMS", "GBS", "PES", "UAS").
    virtual HRESULT GetType(int32_t* type) = 0;
    virtual HRESULT GetVersion(int32_t* version) = 0;
    virtual HRESULT GetCreationTime(int32_t* time) = 0;
    virtual HRESULT GetUpdateTime(int32_t* time) = 0;

  protected:
    ~IDatabaseInfo() = default;
};

// The engine object: loads the signature databases once and scans. After Initialize any
// number of threads may scan through it; it must outlive the tasks it made.
struct IUmbrane : IUnknown {
    static constexpr IID kIid = MakeGuid("9A99FD02-4306-451A-A8F1-A69B25AEA789");
    virtual HRESULT GetName(BSTR* name) = 0;           // "Umbrane"
    virtual HRESULT GetVersion(int32_t* version) = 0;  // 8
    // Loads gms.cdb, gbs.cdb, pes.cdb (required) and uas.cdb (optional) from the folder:
    // S_OK, E_FAIL when a required one does not load, E_INVALID_STATE when already done.
    virtual HRESULT Initialize(BSTR databaseFolder) = 0;
    // E_INVALIDARG for an index outside 0..count-1.
    virtual HRESULT GetDatabaseInfo(int32_t index, IDatabaseInfo** info) = 0;
    virtual HRESULT GetDatabaseCount(int32_t* count) = 0;
    // A task over a file or a folder tree; nothing is scanned until a thread waits on it.
    // listener may be null. E_INVALIDARG for a null path, E_POINTER for a null task.
    virtual HRESULT ScanFileAsync(BSTR path, uint32_t flags, IFileScanTaskEventListener* listener,
                                  ITask** task) = 0;
    virtual HRESULT Reserved() = 0;  // E_NOTIMPL
    // A task whose GetResult gives VT_UNKNOWN holding IUrlScanResult.
    virtual HRESULT ScanUrlAsync(BSTR url, ITask** task) = 0;
    // Scans one file on the calling thread; a file that cannot be read gives level 0.
    virtual HRESULT ScanFile(BSTR path, int32_t flags, IFileScanResult** result) = 0;
    // Scans the caller's bytes in place; size 0 gives S_OK and writes nothing.
    virtual HRESULT ScanMemory(const uint8_t* data, uint64_t size, int32_t flags,
                               IFileScanResult** result) = 0;
    // S_OK when path lies in one of the engine's temporary extraction folders, else
    // S_FALSE: always S_FALSE, as archives are extracted into memory.
    virtual HRESULT IsTemporaryPath(BSTR path) = 0;
    // The Authenticode signature of a PE file (also when its digest no longer matches:
    // the object tells): E_ACCESSDENIED when the file cannot be read or is empty, E_FAIL
    // when it is not a PE image or carries no usable signature.
    virtual HRESULT GetDigitalSignature(BSTR path, IDigitalSignature** signature) = 0;

  protected:
    ~IUmbrane() = default;
};

// The engine object answers this too: a scan (and a signature check) of a file its caller
// has open, so that the file judged is the very one the caller opened and checked, opened
// no second time.
struct IUmbrane2 : IUmbrane {
    static constexpr IID kIid = MakeGuid("54310AD4-7BF8-417A-BC35-93815C814157");
    // Scans the regular file open as fd on the calling thread: it is read with pread and
    // never closed (the caller keeps it open during the call), size is its length by the
    // caller's own status call, and the result names it displayPath. A file that cannot
    // be read gives level 0. E_INVALIDARG for a negative descriptor or a null path.
    virtual HRESULT ScanOpenFile(int32_t fd, uint64_t size, BSTR displayPath, int32_t flags,
                                 IFileScanResult** result) = 0;
    // The same scan on a thread of its own, started before the call returns: the task
    // reads a duplicate of fd and holds a reference to the engine object until the scan
    // ends, so the caller may give up at its wait (Wait with a bound) and close fd and
    // release the task and the engine meanwhile; the result then goes nowhere. GetResult
    // gives VT_UNKNOWN holding the IFileScanResult. Cancel (S_OK, from any thread, also
    // after the caller gave up its wait) stops the scan within a few milliseconds: a
    // detection already found stands, else the result is level 0, not scanned, and the
    // scan's thread ends. E_INVALIDARG for a negative descriptor or a null path, E_POINTER
    // for a null task; a failure HRESULT when no duplicate or thread can be had.
    virtual HRESULT ScanOpenFileAsync(int32_t fd, uint64_t size, BSTR displayPath, int32_t flags,
                                      ITask** task) = 0;
    // The Authenticode signature of the PE file open as fd, as GetDigitalSignature gives
    // it for a path; the file is mapped through fd, never opened. E_INVALIDARG for a
    // negative descriptor.
    virtual HRESULT GetOpenFileDigitalSignature(int32_t fd, IDigitalSignature** signature) = 0;

  protected:
    ~IUmbrane2() = default;
};

// The engine object answers this too: a scan of an open file with a deadline of its own.
struct IUmbrane3 : IUmbrane2 {
    static constexpr IID kIid = MakeGuid("32377971-B465-413A-8134-ED06059F8DB4");
    // ScanOpenFileAsync whose scan stops by itself `milliseconds` after this call (as if
    // cancelled then; Cancel still stops it sooner): a detection found by then stands, else
    // the result is level 0 whose error says the scan ran out of its time. So a caller
    // that waits for the task at most as long is never left with the scan's thread busy
    // past its wait. E_INVALIDARG for a negative time, besides ScanOpenFileAsync's errors.
    virtual HRESULT ScanOpenFileAsyncWithin(int32_t fd, uint64_t size, BSTR displayPath,
                                            int32_t flags, int32_t milliseconds, ITask** task) = 0;

  protected:
    ~IUmbrane3() = default;
};

// The flags of ScanFileAsync, ScanFile, ScanOpenFile and ScanMemory; other bits are ignored. Hash
// lookups, the trusted-content and trusted-signer tests and the EICAR rule run whatever
// the flags.
namespace ScanFlags {
inline constexpr uint32_t kKnownThreatRules = 1;  // Parite for PE content, MS04-028 for images
inline constexpr uint32_t kSuspiciousFileHeuristics = 2;  // Packed, then UnusualPE
inline constexpr uint32_t kArchives = 4;                  // extract and scan archive members
}  // namespace ScanFlags

}  // namespace Umbrane
