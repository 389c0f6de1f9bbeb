#include "engine_scan.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>

#include "engine_results.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"

namespace Velnor::Judging {

using platform::com::ComPtr;

namespace {

using Clock = ScanBounds::Clock;

// A bounded scan of a file up to this size runs in place, on the judging thread, from a
// block the thread keeps: most files judged are small, and handing one to a thread of the
// engine's would cost more than its scan (a thread made and two wake-ups). What the engine
// does with a file is bounded by the file's bytes, and those of 64 KiB bound it to a small
// fraction of any scan time-out however their content is made (no range a header names is
// larger than the file, and no more than some 1,600 headers fit in it); a larger file gets
// the engine thread, whose scan can be stopped.
constexpr uint64_t kInPlaceLimit = 64 << 10;

// The file's bytes scanned from memory; null when it is larger than kInPlaceLimit, or
// shorter than its size (the engine thread's scan then tells what changed). A file that grew
// meanwhile is judged on the size it had, which its state records.
ComPtr<Umbrane::IFileScanResult> ScanInPlace(Umbrane::IUmbrane& engine, int fd, uint64_t size, uint32_t flags) {
    if (size == 0 || size > kInPlaceLimit) return {};
    thread_local std::unique_ptr<uint8_t[]> block = std::make_unique_for_overwrite<uint8_t[]>(kInPlaceLimit);
    size_t total = 0;
    while (total < size) {
        const ssize_t got = ::pread(fd, block.get() + total, size - total, off_t(total));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        total += size_t(got);
    }
    if (total != size) return {};
    Umbrane::IFileScanResult* raw = nullptr;
    if (FAILED(engine.ScanMemory(block.get(), size, int32_t(flags), &raw)) || raw == nullptr) return {};
    return ComPtr<Umbrane::IFileScanResult>::Attach(raw);
}

// How often a wait for the engine looks whether it was asked to stop: the task gives no
// descriptor to wait on beside it.
constexpr std::chrono::milliseconds kStopLook{50};

// Milliseconds from `now` until `until` for a task's Wait: at least one (a wait of none
// would turn the caller's loop into a spin), at most what Wait takes.
int32_t WaitMilliseconds(Clock::time_point now, Clock::time_point until) {
    if (until <= now) return 1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    return int32_t(std::clamp<std::chrono::milliseconds::rep>(left, 1, INT32_MAX));
}

// Waits for `task` within `bounds`, ending at `giveUpAt` at the latest; at bounds.stopAt the
// task is cancelled (an engine that cannot stop a scan says E_NOTIMPL, and its result may
// still come before the wait ends). True once the task ended; false, its scan cancelled,
// where the wait gave up first.
bool AwaitScan(Umbrane::ITask& task, const ScanBounds& bounds, Clock::time_point giveUpAt) {
    bool cancelled = false;
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (bounds.stop.stop_requested() || now >= giveUpAt) {
            if (!cancelled) task.Cancel();
            return false;
        }
        if (!cancelled && now >= bounds.stopAt) {
            task.Cancel();
            cancelled = true;
        }
        Clock::time_point until = cancelled ? giveUpAt : std::min(giveUpAt, bounds.stopAt);
        if (bounds.stop.stop_possible()) until = std::min(until, now + kStopLook);
        if (task.Wait(WaitMilliseconds(now, until)) == S_OK) return true;
    }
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

// The engine's scan of the open file on a thread of the engine's, waited for within `bounds`
// and at most `wait`; null when none came by then. The task reads a duplicate of fd: given
// up on, it is stopped, and whatever it still gives goes nowhere.
ComPtr<Umbrane::IFileScanResult> ScanOnEngineThread(Umbrane::IUmbrane2& engine, int fd,
                                                    uint64_t size, uint32_t flags,
                                                    std::chrono::milliseconds wait,
                                                    const ScanBounds& bounds) {
    const Clock::time_point started = Clock::now();
    Umbrane::ITask* raw = nullptr;
    if (FAILED(engine.ScanOpenFileAsync(fd, size, platform::com::MakeBstr(std::u16string()).get(),
                                        int32_t(flags), &raw)) ||
        raw == nullptr)
        return {};
    const auto task = ComPtr<Umbrane::ITask>::Attach(raw);
    const Clock::time_point waited =
        wait < Clock::time_point::max() - started ? started + wait : Clock::time_point::max();
    if (!AwaitScan(*task, bounds, std::min(bounds.giveUpAt, waited))) return {};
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
                                                EngineRead read, std::chrono::milliseconds wait,
                                                const ScanBounds& bounds) {
    if (read == EngineRead::Bounded) {
        if (ComPtr<Umbrane::IFileScanResult> small = ScanInPlace(engine, fd, size, flags)) return small;
    }
    // An engine that cannot take the descriptor gets no file: opening it again by a name would
    // be another open for the file filter to answer, and not surely the file checked.
    void* opened = nullptr;
    if (FAILED(engine.QueryInterface(Umbrane::IUmbrane2::kIid, &opened)) || opened == nullptr)
        return {};
    const auto direct =
        ComPtr<Umbrane::IUmbrane2>::Attach(static_cast<Umbrane::IUmbrane2*>(opened));
    if (read == EngineRead::Bounded) return ScanOnEngineThread(*direct, fd, size, flags, wait, bounds);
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
