#include "engine_scan.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>

#include "engine_results.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"

namespace Velnor::Judging {

using platform::com::ComPtr;

namespace {

// A real-time scan reads files up to this size whole.
constexpr uint64_t kReadWholeLimit = 4 << 20;
constexpr uint64_t kKeptBlock = 64 << 10;

// The file's bytes scanned from memory; null when it is larger than the limit, or shorter
// than its size (the scan of the descriptor then tells what changed). A file that grew
// meanwhile is judged on the size it had, which its state records.
ComPtr<Umbrane::IFileScanResult> ScanWhole(Umbrane::IUmbrane& engine, int fd, uint64_t size,
                                           uint32_t flags) {
    if (size == 0 || size > kReadWholeLimit) return {};
    // Most files judged are small: their bytes go to the thread's own block, kept from one
    // file to the next; a larger file's are allocated for it alone.
    thread_local std::unique_ptr<uint8_t[]> small =
        std::make_unique_for_overwrite<uint8_t[]>(kKeptBlock);
    std::unique_ptr<uint8_t[]> large;
    uint8_t* bytes = small.get();
    if (size > kKeptBlock) {
        large = std::make_unique_for_overwrite<uint8_t[]>(size);
        bytes = large.get();
    }
    size_t total = 0;
    while (total < size) {
        const ssize_t got = ::pread(fd, bytes + total, size - total, off_t(total));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        total += size_t(got);
    }
    if (total != size) return {};
    Umbrane::IFileScanResult* raw = nullptr;
    if (FAILED(engine.ScanMemory(bytes, size, int32_t(flags), &raw)) || raw == nullptr) return {};
    return ComPtr<Umbrane::IFileScanResult>::Attach(raw);
}

// The file result a value holds (VT_UNKNOWN), with a reference of its own; null otherwise.
ComPtr<Umbrane::IFileScanResult> FileResultIn(const VARIANT& value) {
    if (value.vt != VT_UNKNOWN || value.punkVal == nullptr) return {};
    Umbrane::IFileScanResult* result = nullptr;
    if (FAILED(value.punkVal->QueryInterface(Umbrane::IFileScanResult::kIid,
                                             reinterpret_cast<void**>(&result))))
        return {};
    return ComPtr<Umbrane::IFileScanResult>::Attach(result);
}

// The engine's scan of the open file, on a thread of the engine's, waited for at most `wait`;
// null when none came by then. The task reads a duplicate of fd: given up on, it finishes
// alone and its result goes nowhere.
ComPtr<Umbrane::IFileScanResult> ScanOnEngineThread(Umbrane::IUmbrane2& engine, int fd,
                                                    uint64_t size, const FileName& displayName,
                                                    uint32_t flags,
                                                    std::chrono::milliseconds wait) {
    Umbrane::ITask* raw = nullptr;
    if (FAILED(engine.ScanOpenFileAsync(fd, size, platform::com::MakeBstr(displayName.Get()).get(),
                                        int32_t(flags), &raw)) ||
        raw == nullptr)
        return {};
    const auto task = ComPtr<Umbrane::ITask>::Attach(raw);
    if (task->Wait(int32_t(std::min<std::chrono::milliseconds::rep>(wait.count(), INT32_MAX))) !=
        S_OK)
        return {};
    VARIANT value;
    VariantInit(&value);
    ComPtr<Umbrane::IFileScanResult> scanned;
    if (SUCCEEDED(task->GetResult(&value))) scanned = FileResultIn(value);
    VariantClear(&value);
    return scanned;
}

std::u16string Join(const std::vector<std::u16string>& names) {
    std::u16string joined;
    for (const std::u16string& name : names) {
        if (!joined.empty()) joined += u" -> ";
        joined += name;
    }
    return joined;
}

void CollectInner(std::vector<std::u16string> names, Umbrane::IFileScanResult& result,
                  const std::u16string* outerName, std::vector<InnerDetection>& out) {
    if (outerName != nullptr) {
        names.push_back(*outerName);
    } else {
        BSTR target = nullptr;
        if (SUCCEEDED(result.GetTarget(&target))) names.push_back(TakeText(target));
    }
    int32_t hasInner = 0;
    if (SUCCEEDED(result.HasInnerResults(&hasInner)) && hasInner != 0) {
        Umbrane::IFileScanResultCollection* raw = nullptr;
        if (FAILED(result.GetInnerResults(&raw)) || raw == nullptr) return;
        auto members = ComPtr<Umbrane::IFileScanResultCollection>::Attach(raw);
        int32_t count = 0;
        if (FAILED(members->GetCount(&count))) return;
        for (int32_t i = 0; i < count; ++i) {
            VARIANT item;
            VariantInit(&item);
            if (SUCCEEDED(members->GetItem(i, &item))) {
                if (const ComPtr<Umbrane::IFileScanResult> member = FileResultIn(item))
                    CollectInner(names, *member, nullptr, out);
            }
            VariantClear(&item);
        }
        return;
    }
    int32_t level = 0;
    if (SUCCEEDED(result.GetLevel(&level)) && level == 2) {
        std::u16string threat = ThreatNameOf(result);
        uint64_t size = 0;
        if (FAILED(result.GetSize(&size))) size = 0;
        out.push_back({Join(names), threat.empty() ? u"ERROR" : threat, Md5Of(result),
                       static_cast<int64_t>(size)});
    }
}

}  // namespace

ComPtr<Umbrane::IFileScanResult> ScanWithEngine(Umbrane::IUmbrane& engine, int fd, uint64_t size,
                                                const FileName& displayName, uint32_t flags,
                                                EngineRead read, std::chrono::milliseconds wait) {
    if (read == EngineRead::Bounded) {
        if (ComPtr<Umbrane::IFileScanResult> whole = ScanWhole(engine, fd, size, flags))
            return whole;
    }
    // An engine that cannot take the descriptor gets no file: opening it again by a name would
    // be another open for the file filter to answer, and not surely the file checked.
    void* opened = nullptr;
    if (FAILED(engine.QueryInterface(Umbrane::IUmbrane2::kIid, &opened)) || opened == nullptr)
        return {};
    const auto direct =
        ComPtr<Umbrane::IUmbrane2>::Attach(static_cast<Umbrane::IUmbrane2*>(opened));
    if (read == EngineRead::Bounded)
        return ScanOnEngineThread(*direct, fd, size, displayName, flags, wait);
    Umbrane::IFileScanResult* raw = nullptr;
    if (FAILED(direct->ScanOpenFile(fd, size, platform::com::MakeBstr(displayName.Get()).get(),
                                    int32_t(flags), &raw)))
        return {};
    return ComPtr<Umbrane::IFileScanResult>::Attach(raw);
}

std::u16string ThreatNameOf(Umbrane::IFileScanResult& result) {
    Umbrane::IMalwareSignature* signature = nullptr;
    if (FAILED(result.GetSignature(&signature)) || signature == nullptr) return {};
    auto owned = ComPtr<Umbrane::IMalwareSignature>::Attach(signature);
    BSTR name = nullptr;
    if (FAILED(owned->GetName(&name))) return u"ERROR";
    return TakeText(name);
}

std::vector<InnerDetection> InfectedMembers(Umbrane::IFileScanResult& result,
                                            const std::u16string& outerName) {
    std::vector<InnerDetection> found;
    CollectInner({}, result, &outerName, found);
    return found;
}

}  // namespace Velnor::Judging
