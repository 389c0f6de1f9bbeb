// The real-time engine stage's bounds (engine_scan.h) against an engine whose scans of open
// files run until the test says, wrapped around the real engine on the bundled set: a scan
// still running at its deadline is cancelled and what it found by then decides; an engine
// that cannot stop a scan is waited for until the give-up time, or until a stop is asked;
// a small file is scanned in place, without a task.
#include "engine_scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/testing/temp_folder.h"
#include "platform/unique_fd.h"
#include "support/engine_loading.h"

namespace {

using namespace std::chrono_literals;
using namespace Velnor::Judging;
using platform::com::ComPtr;
using Clock = ScanBounds::Clock;

const std::string kTestFile = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// A scan on a thread of the engine's, as the test scripts it: it ends when cancelled (an
// engine that stops its scans, giving what it found by then) or only when the test lets it
// (one that cannot: Cancel is E_NOTIMPL), with the result the test gave it.
class ScriptedTask final : public Umbrane::ITask {
  public:
    ScriptedTask(ComPtr<Umbrane::IFileScanResult> result, bool stops) : result_(std::move(result)), stops_(stops) {}

    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT GetId(uint64_t* id) override {
        *id = 0;
        return S_OK;
    }
    HRESULT Cancel() override {
        std::lock_guard hold(lock_);
        cancelledAt_ = Clock::now();
        if (!stops_) return E_NOTIMPL;
        ended_ = true;
        changed_.notify_all();
        return S_OK;
    }
    HRESULT Wait(int32_t milliseconds) override {
        std::unique_lock hold(lock_);
        return changed_.wait_for(hold, std::chrono::milliseconds(milliseconds), [&] { return ended_; }) ? S_OK
                                                                                                        : S_FALSE;
    }
    HRESULT IsCompleted(int32_t* completed) override {
        std::lock_guard hold(lock_);
        *completed = ended_;
        return S_OK;
    }
    HRESULT GetResult(VARIANT* value) override {
        VariantClear(value);
        value->vt = VT_UNKNOWN;
        value->punkVal = result_.Get();
        value->punkVal->AddRef();
        return S_OK;
    }
    void End() {
        std::lock_guard hold(lock_);
        ended_ = true;
        changed_.notify_all();
    }
    std::optional<Clock::time_point> CancelledAt() {
        std::lock_guard hold(lock_);
        return cancelledAt_;
    }

  private:
    ~ScriptedTask() = default;
    std::atomic<ULONG> references_{1};
    ComPtr<Umbrane::IFileScanResult> result_;
    const bool stops_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool ended_ = false;
    std::optional<Clock::time_point> cancelledAt_;
};

// The real engine, but its scans of open files on its threads are the test's scripted tasks.
class ScriptedEngine final : public Umbrane::IUmbrane2 {
  public:
    explicit ScriptedEngine(std::shared_ptr<Umbrane::IUmbrane> engine) : engine_(std::move(engine)) {
        void* direct = nullptr;
        if (SUCCEEDED(engine_->QueryInterface(Umbrane::IUmbrane2::kIid, &direct)))
            direct_ = ComPtr<Umbrane::IUmbrane2>::Attach(static_cast<Umbrane::IUmbrane2*>(direct));
    }
    bool Usable() const { return bool(direct_); }
    // The next scan's task ends with `result`, when cancelled if it `stops`.
    void Script(ComPtr<Umbrane::IFileScanResult> result, bool stops) {
        result_ = std::move(result);
        stops_ = stops;
    }
    // The last task made (null: none).
    ScriptedTask* Task() {
        std::lock_guard hold(lock_);
        return task_.Get();
    }
    // The real engine's verdict on the file open as fd.
    ComPtr<Umbrane::IFileScanResult> Judge(int fd, uint64_t size) {
        Umbrane::IFileScanResult* raw = nullptr;
        direct_->ScanOpenFile(fd, size, platform::com::MakeBstr(u"judged").get(), 3, &raw);
        return ComPtr<Umbrane::IFileScanResult>::Attach(raw);
    }

    HRESULT ScanOpenFileAsync(int32_t, uint64_t, BSTR, int32_t, Umbrane::ITask** task) override {
        std::lock_guard hold(lock_);
        task_ = ComPtr<ScriptedTask>::Attach(new ScriptedTask(result_, stops_));
        task_->AddRef();
        *task = task_.Get();
        return S_OK;
    }
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (iid == Umbrane::IUmbrane2::kIid) {
            *object = static_cast<Umbrane::IUmbrane2*>(this);
            return S_OK;
        }
        return engine_->QueryInterface(iid, object);
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT GetName(BSTR* name) override { return engine_->GetName(name); }
    HRESULT GetVersion(int32_t* version) override { return engine_->GetVersion(version); }
    HRESULT Initialize(BSTR folder) override { return engine_->Initialize(folder); }
    HRESULT GetDatabaseInfo(int32_t index, Umbrane::IDatabaseInfo** info) override {
        return engine_->GetDatabaseInfo(index, info);
    }
    HRESULT GetDatabaseCount(int32_t* count) override { return engine_->GetDatabaseCount(count); }
    HRESULT ScanFileAsync(BSTR path, uint32_t flags, Umbrane::IFileScanTaskEventListener* listener,
                          Umbrane::ITask** task) override {
        return engine_->ScanFileAsync(path, flags, listener, task);
    }
    HRESULT Reserved() override { return engine_->Reserved(); }
    HRESULT ScanUrlAsync(BSTR url, Umbrane::ITask** task) override { return engine_->ScanUrlAsync(url, task); }
    HRESULT ScanFile(BSTR path, int32_t flags, Umbrane::IFileScanResult** result) override {
        return engine_->ScanFile(path, flags, result);
    }
    HRESULT ScanMemory(const uint8_t* data, uint64_t size, int32_t flags, Umbrane::IFileScanResult** result) override {
        return engine_->ScanMemory(data, size, flags, result);
    }
    HRESULT IsTemporaryPath(BSTR path) override { return engine_->IsTemporaryPath(path); }
    HRESULT GetDigitalSignature(BSTR path, Umbrane::IDigitalSignature** signature) override {
        return engine_->GetDigitalSignature(path, signature);
    }
    HRESULT ScanOpenFile(int32_t fd, uint64_t size, BSTR name, int32_t flags, Umbrane::IFileScanResult** result) override {
        return direct_->ScanOpenFile(fd, size, name, flags, result);
    }
    HRESULT GetOpenFileDigitalSignature(int32_t fd, Umbrane::IDigitalSignature** signature) override {
        return direct_->GetOpenFileDigitalSignature(fd, signature);
    }

  private:
    std::shared_ptr<Umbrane::IUmbrane> engine_;
    ComPtr<Umbrane::IUmbrane2> direct_;
    ComPtr<Umbrane::IFileScanResult> result_;
    bool stops_ = true;
    std::mutex lock_;
    ComPtr<ScriptedTask> task_;  // under lock_
};

int32_t LevelOf(Umbrane::IFileScanResult* result) {
    int32_t level = -1;
    if (result != nullptr) result->GetLevel(&level);
    return level;
}

class EngineScanTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::shared_ptr<Umbrane::IUmbrane> real = engine_testing::LoadEngine(VELNOR_DEFAULT_SIGNATURES);
        if (!real) GTEST_SKIP() << "no engine on the bundled set";
        engine_ = std::make_unique<ScriptedEngine>(real);
        ASSERT_TRUE(engine_->Usable());
        const platform::UniqueFd test(Open(folder_.WriteFile("test.com", kTestFile)));
        found_ = engine_->Judge(test.Get(), kTestFile.size());
        ASSERT_EQ(LevelOf(found_.Get()), 2);
        // What a scan stopped before it found anything gives: a file it could not read.
        const platform::UniqueFd folder(::open(folder_.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        nothing_ = engine_->Judge(folder.Get(), 4096);
        ASSERT_EQ(LevelOf(nothing_.Get()), 0);
    }
    static int Open(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }
    // A bounded scan of a file of `size` bytes (over the size scanned in place unless said).
    ComPtr<Umbrane::IFileScanResult> Scan(const ScanBounds& bounds, size_t size = 256 << 10) {
        const platform::UniqueFd fd(Open(folder_.WriteFile("scanned.bin", std::string(size, 'a'))));
        return ScanWithEngine(*engine_, fd.Get(), size, FileName(), 3, EngineRead::Bounded, 30s, bounds);
    }

    testing_support::TempFolder folder_;
    std::unique_ptr<ScriptedEngine> engine_;
    ComPtr<Umbrane::IFileScanResult> found_, nothing_;
};

// A scan still running at its deadline is cancelled there, and what it found by then is its
// result: a detection decides, and nothing found leaves the file not scanned (level 0).
TEST_F(EngineScanTest, AScanPastItsDeadlineIsStoppedAndWhatItFoundDecides) {
    for (const bool detected : {true, false}) {
        SCOPED_TRACE(detected ? "a detection found by then" : "nothing found by then");
        engine_->Script(detected ? found_ : nothing_, true);
        ScanBounds bounds;
        bounds.stopAt = Clock::now() + 100ms;
        const ComPtr<Umbrane::IFileScanResult> result = Scan(bounds);
        ASSERT_NE(engine_->Task(), nullptr);
        const std::optional<Clock::time_point> cancelled = engine_->Task()->CancelledAt();
        ASSERT_TRUE(cancelled);
        EXPECT_GE(*cancelled, bounds.stopAt);
        EXPECT_EQ(LevelOf(result.Get()), detected ? 2 : 0);
    }
}

// An engine that cannot stop its scans: the one under way at the deadline is still waited
// for, until it ends (its verdict then comes late), until the give-up time, or until a stop is
// asked (within 50 ms); a wait given up has no result, and asks the scan to stop.
TEST_F(EngineScanTest, AScanTheEngineCannotStopIsWaitedForWithinTheWaitsBounds) {
    enum class Ends { ByItself, AtTheGiveUpTime, ByAStop };
    for (const Ends ends : {Ends::ByItself, Ends::AtTheGiveUpTime, Ends::ByAStop}) {
        SCOPED_TRACE(int(ends));
        engine_->Script(found_, false);
        std::stop_source stop;
        ScanBounds bounds;
        bounds.stopAt = Clock::now() + 50ms;
        bounds.stop = stop.get_token();
        if (ends == Ends::AtTheGiveUpTime) bounds.giveUpAt = Clock::now() + 300ms;
        std::thread script([&] {
            std::this_thread::sleep_for(300ms);
            if (ends == Ends::ByItself) engine_->Task()->End();
            if (ends == Ends::ByAStop) stop.request_stop();
        });
        const Clock::time_point started = Clock::now();
        const ComPtr<Umbrane::IFileScanResult> result = Scan(bounds);
        const Clock::duration took = Clock::now() - started;
        script.join();
        EXPECT_EQ(LevelOf(result.Get()), ends == Ends::ByItself ? 2 : -1);
        EXPECT_GE(took, 250ms);
        EXPECT_LT(took, 5s);
        // Asked to stop at its deadline, and again where the wait gave up.
        EXPECT_TRUE(engine_->Task()->CancelledAt());
        engine_->Task()->End();
    }
}

// A file of 64 KiB or less is scanned in place, on the calling thread: no task is made.
TEST_F(EngineScanTest, ASmallFileIsScannedInPlace) {
    const platform::UniqueFd fd(Open(folder_.WriteFile("small.com", kTestFile)));
    const ComPtr<Umbrane::IFileScanResult> result =
        ScanWithEngine(*engine_, fd.Get(), kTestFile.size(), FileName(), 3, EngineRead::Bounded, 30s, ScanBounds{});
    EXPECT_EQ(LevelOf(result.Get()), 2);
    EXPECT_EQ(engine_->Task(), nullptr);
}

}  // namespace
