// The engine object and the objects its scans hand out, reached through the library's
// CreateInstance as the service reaches them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/unique_fd.h"
#include "support/scan_setup.h"
#include "velnor/scan_driver/engine_client.h"

namespace Velnor::ScanDriver {
namespace {

using platform::com::ComPtr;
using platform::com::MakeBstr;
using Testing::ScanFolder;

platform::com::UniqueBstr Text(const std::string& s) {
    return MakeBstr(std::u16string(s.begin(), s.end()));
}

// The file result a task gave (its GetResult's VT_UNKNOWN), or null.
ComPtr<Umbrane::IFileScanResult> FileResultOf(Umbrane::ITask& task) {
    VARIANT v;
    VariantInit(&v);
    Umbrane::IFileScanResult* result = nullptr;
    EXPECT_EQ(task.GetResult(&v), S_OK);
    EXPECT_EQ(v.vt, VT_UNKNOWN);
    if (v.vt == VT_UNKNOWN && v.punkVal != nullptr) {
        EXPECT_EQ(v.punkVal->QueryInterface(Umbrane::IFileScanResult::kIid,
                                            reinterpret_cast<void**>(&result)),
                  S_OK);
    }
    VariantClear(&v);
    return ComPtr<Umbrane::IFileScanResult>::Attach(result);
}

class EngineObjectTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(client_.Open(UMBRANE_LIBRARY_PATH), ""); }
    Umbrane::IUmbrane& Engine() { return *client_.Engine(); }
    void Init() {
        folder_.MakeSets(Testing::Md5Hex("bad\n") + " * Test.Bad\n");
        ASSERT_EQ(Engine().Initialize(Text(folder_.Db().string()).get()), S_OK);
    }
    ComPtr<Umbrane::IFileScanResult> ScanFile(const std::string& path) {
        Umbrane::IFileScanResult* raw = nullptr;
        EXPECT_EQ(Engine().ScanFile(Text(path).get(), 7, &raw), S_OK);
        return ComPtr<Umbrane::IFileScanResult>::Attach(raw);
    }
    static ComPtr<Umbrane::IUmbrane2> Opened(Umbrane::IUmbrane& engine) {
        void* opened = nullptr;
        EXPECT_EQ(engine.QueryInterface(Umbrane::IUmbrane2::kIid, &opened), S_OK);
        return ComPtr<Umbrane::IUmbrane2>::Attach(static_cast<Umbrane::IUmbrane2*>(opened));
    }

    EngineClient client_;
    ScanFolder folder_;
};

TEST_F(EngineObjectTest, StateComesBeforeArgumentsAndInitializeRunsOnce) {
    Umbrane::IFileScanResult* result = nullptr;
    int32_t count = 0;
    EXPECT_EQ(Engine().ScanFile(nullptr, 7, nullptr), E_INVALID_STATE);
    EXPECT_EQ(Engine().GetDatabaseCount(&count), E_INVALID_STATE);
    EXPECT_EQ(Engine().Reserved(), E_NOTIMPL);
    EXPECT_EQ(Engine().IsTemporaryPath(Text("/tmp/x").get()), S_FALSE);
    int32_t version = 0;
    EXPECT_EQ(Engine().GetVersion(&version), S_OK);
    EXPECT_EQ(version, 8);

    // Without pes the load fails and the object stays uninitialised.
    folder_.MakeSets("");
    std::filesystem::remove(folder_.Db() / "pes.cdb");
    EXPECT_EQ(Engine().Initialize(Text(folder_.Db().string()).get()), E_FAIL);
    EXPECT_EQ(Engine().GetDatabaseCount(&count), E_INVALID_STATE);

    EngineClient fresh;
    ASSERT_EQ(fresh.Open(UMBRANE_LIBRARY_PATH), "");
    folder_.MakeSets("");
    const auto db = Text(folder_.Db().string());
    EXPECT_EQ(fresh.Engine()->Initialize(db.get()), S_OK);
    EXPECT_EQ(fresh.Engine()->Initialize(db.get()), E_INVALID_STATE);
    EXPECT_EQ(fresh.Engine()->GetDatabaseCount(&count), S_OK);
    EXPECT_EQ(count, 3);  // no uas
    Umbrane::IDatabaseInfo* info = nullptr;
    EXPECT_EQ(fresh.Engine()->GetDatabaseInfo(3, &info), E_INVALIDARG);
    EXPECT_EQ(fresh.Engine()->GetDatabaseInfo(-1, nullptr), E_POINTER);
    ASSERT_EQ(fresh.Engine()->GetDatabaseInfo(1, &info), S_OK);
    int32_t type = 0;
    info->GetType(&type);
    EXPECT_EQ(type, 0x00534247);  // "GBS"
    info->Release();

    EXPECT_EQ(fresh.Engine()->ScanFile(nullptr, 7, &result), E_INVALIDARG);
    EXPECT_EQ(fresh.Engine()->ScanMemory(nullptr, 0, 7, &result), E_POINTER);
    EXPECT_EQ(fresh.Engine()->ScanMemory(reinterpret_cast<const uint8_t*>("x"), 0, 7, &result),
              S_OK);
    EXPECT_EQ(result, nullptr);  // size 0 writes nothing
}

TEST_F(EngineObjectTest, ResultObjectsOfCleanAndDetectedFiles) {
    Init();
    const auto clean = ScanFile(folder_.Put("clean", "fine\n").string());
    int32_t value = -1;
    clean->GetStatus(&value);
    EXPECT_EQ(value, 1);
    clean->HasInnerResults(&value);
    EXPECT_EQ(value, 0);
    Umbrane::IMalwareSignature* signature = reinterpret_cast<Umbrane::IMalwareSignature*>(1);
    EXPECT_EQ(clean->GetSignature(&signature), S_OK);
    EXPECT_EQ(signature, nullptr);
    Umbrane::IFileScanResultCollection* inner = nullptr;
    ASSERT_EQ(clean->GetInnerResults(&inner), S_OK);
    inner->GetCount(&value);
    EXPECT_EQ(value, 0);
    VARIANT item;
    VariantInit(&item);
    EXPECT_EQ(inner->GetItem(0, &item), E_BOUNDS);
    IEnumVARIANT* enumerator = reinterpret_cast<IEnumVARIANT*>(1);
    EXPECT_EQ(inner->GetEnumerator(&enumerator), E_NOTIMPL);
    EXPECT_EQ(enumerator, nullptr);
    inner->Release();
    void* base = nullptr;
    EXPECT_EQ(clean->QueryInterface(Umbrane::IScanResult::kIid, &base), E_NOINTERFACE);

    const auto bad = ScanFile(folder_.Put("bad", "bad\n").string());
    bad->GetLevel(&value);
    EXPECT_EQ(value, 2);
    ASSERT_EQ(bad->GetSignature(&signature), S_OK);
    BSTR name = nullptr;
    signature->GetName(&name);
    EXPECT_EQ(platform::com::BstrView(name), u"Test.Bad");
    SysFreeString(name);
    signature->Release();
    uint64_t size = 0;
    bad->GetSize(&size);
    EXPECT_EQ(size, 4u);
}

TEST_F(EngineObjectTest, DigitalSignatureOfFilesThatCarryNone) {
    Umbrane::IDigitalSignature* signature = nullptr;
    EXPECT_EQ(Engine().GetDigitalSignature(nullptr, &signature), E_POINTER);
    struct Case {
        std::string name, bytes;
        HRESULT expected;
    } cases[] = {
        {"empty", "", E_ACCESSDENIED},
        {"text", "just words\n", E_FAIL},
        {"unsigned.exe", Testing::SmallPe(), E_FAIL},
    };
    const ComPtr<Umbrane::IUmbrane2> opened = Opened(Engine());
    for (const Case& c : cases) {
        const std::string path = folder_.Put(c.name, c.bytes).string();
        EXPECT_EQ(Engine().GetDigitalSignature(Text(path).get(), &signature), c.expected) << c.name;
        // The same through a descriptor, which the engine maps and never opens again.
        const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_EQ(opened->GetOpenFileDigitalSignature(fd.Get(), &signature), c.expected) << c.name;
    }
    EXPECT_EQ(opened->GetOpenFileDigitalSignature(-1, &signature), E_INVALIDARG);
    EXPECT_EQ(
        Engine().GetDigitalSignature(Text((folder_.Path() / "missing").string()).get(), &signature),
        E_ACCESSDENIED);
    EXPECT_EQ(signature, nullptr);
}

class CountingListener final : public Umbrane::IFileScanTaskEventListener {
  public:
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT OnFileScanning(Umbrane::IFileScanningEventArgument*) override {
        ++scanning;
        return S_OK;
    }
    HRESULT OnFileScanned(Umbrane::IFileScannedEventArgument* argument) override {
        Umbrane::IFileScanResult* a = nullptr;
        Umbrane::IFileScanResult* b = nullptr;
        argument->GetResult(&a);
        argument->GetResult(&b);
        distinct = distinct && a != b;
        int32_t status = -1;
        a->GetStatus(&status);
        if (status == 0) ++notScanned;
        a->Release();
        b->Release();
        ++scanned;
        return S_OK;
    }
    std::atomic<int> scanning{0}, scanned{0}, notScanned{0};
    bool distinct = true;
};

TEST_F(EngineObjectTest, FileTasksRunWhenWaitedOnAndNumberThemselvesWhenAsked) {
    Init();
    for (int i = 0; i < 5; ++i) folder_.Put("file" + std::to_string(i), "x");
    CountingListener listener;
    Umbrane::ITask* first = nullptr;
    Umbrane::ITask* second = nullptr;
    const auto path = Text(folder_.Path().string());
    ASSERT_EQ(Engine().ScanFileAsync(path.get(), 7, &listener, &first), S_OK);
    ASSERT_EQ(Engine().ScanFileAsync(path.get(), 7, nullptr, &second), S_OK);
    uint64_t a = 0, b = 0, again = 0;
    second->GetId(&b);
    first->GetId(&a);
    first->GetId(&again);
    EXPECT_LT(b, a);
    EXPECT_EQ(a, again);

    int32_t completed = -1;
    first->IsCompleted(&completed);
    EXPECT_EQ(completed, 0);
    EXPECT_EQ(listener.scanning.load(), 0);
    EXPECT_EQ(first->Wait(1), S_OK);  // the time-out does not cut the scan short
    first->IsCompleted(&completed);
    EXPECT_EQ(completed, 1);
    EXPECT_GE(listener.scanned.load(), 5);
    EXPECT_EQ(listener.scanning.load(), listener.scanned.load());
    EXPECT_TRUE(listener.distinct);
    EXPECT_EQ(listener.notScanned.load(), 0);
    EXPECT_EQ(first->Cancel(), S_OK);  // finished work stays as it was
    VARIANT v;
    VariantInit(&v);
    EXPECT_EQ(second->GetResult(&v), S_OK);
    EXPECT_EQ(v.vt, VT_EMPTY);
    first->Release();
    second->Release();
}

TEST_F(EngineObjectTest, CancelledFileTaskStopsAndStillReportsItsFileAsNotScanned) {
    Init();
    const auto bad = Text(folder_.Put("bad", "bad\n").string());
    CountingListener listener;
    Umbrane::ITask* task = nullptr;
    ASSERT_EQ(Engine().ScanFileAsync(bad.get(), 7, &listener, &task), S_OK);
    EXPECT_EQ(task->Cancel(), S_OK);
    EXPECT_EQ(task->Wait(-1), S_OK);
    int32_t completed = 0;
    task->IsCompleted(&completed);
    EXPECT_EQ(completed, 1);
    EXPECT_EQ(listener.scanning.load(), 1);
    EXPECT_EQ(listener.scanned.load(), 1);
    EXPECT_EQ(listener.notScanned.load(), 1);  // not its detection: it was never read
    task->Release();
}

// A scan of an open file runs on a thread of its own and holds what it uses: the caller
// may close its descriptor and release the engine before the scan is done.
TEST_F(EngineObjectTest, OpenFileTasksHoldTheirOwnDescriptorAndEngine) {
    Init();
    const std::string bad = folder_.Put("bad", "bad\n").string();
    const auto shown = Text("/shown/name");
    platform::UniqueFd fd(::open(bad.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    Umbrane::ITask* raw = nullptr;
    {
        EngineClient fresh;
        ASSERT_EQ(fresh.Open(UMBRANE_LIBRARY_PATH), "");
        const ComPtr<Umbrane::IUmbrane2> engine = Opened(*fresh.Engine());
        EXPECT_EQ(engine->ScanOpenFileAsync(fd.Get(), 4, shown.get(), 7, &raw), E_INVALID_STATE);
        ASSERT_EQ(engine->Initialize(Text(folder_.Db().string()).get()), S_OK);
        EXPECT_EQ(engine->ScanOpenFileAsync(-1, 4, shown.get(), 7, &raw), E_INVALIDARG);
        EXPECT_EQ(engine->ScanOpenFileAsync(fd.Get(), 4, nullptr, 7, &raw), E_INVALIDARG);
        EXPECT_EQ(engine->ScanOpenFileAsync(fd.Get(), 4, shown.get(), 7, nullptr), E_POINTER);
        ASSERT_EQ(engine->ScanOpenFileAsync(fd.Get(), 4, shown.get(), 7, &raw), S_OK);
        fd.Reset();
    }
    const auto task = ComPtr<Umbrane::ITask>::Attach(raw);
    EXPECT_EQ(task->Wait(-2), E_INVALIDARG);
    ASSERT_EQ(task->Wait(-1), S_OK);
    int32_t completed = 0;
    task->IsCompleted(&completed);
    EXPECT_EQ(completed, 1);
    const ComPtr<Umbrane::IFileScanResult> result = FileResultOf(*task.Get());
    ASSERT_TRUE(result);
    int32_t level = 0;
    result->GetLevel(&level);
    EXPECT_EQ(level, 2);
    BSTR target = nullptr;
    result->GetTarget(&target);
    EXPECT_EQ(platform::com::BstrView(target), u"/shown/name");
    SysFreeString(target);
}

// A scan of an open file stops at the task's Cancel, or at the deadline it was started
// with, long before the seconds its archive would take: the result is not scanned.
TEST_F(EngineObjectTest, OpenFileTasksStopAtCancelOrTheirDeadline) {
    Init();
    int status = -1;
    Testing::RunCommand("cd '" + folder_.Path().string() +
                            "' && head -c 60M /dev/zero | gzip -1 > z.gz && "
                            "for i in $(seq 1 31); do cp z.gz z$i.gz; done && "
                            "7z a -bd -tzip -mx0 slow.zip z*.gz > /dev/null",
                        &status);
    ASSERT_EQ(status, 0);
    const std::string slow = (folder_.Path() / "slow.zip").string();
    platform::UniqueFd fd(::open(slow.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    const uint64_t size = static_cast<uint64_t>(::lseek(fd.Get(), 0, SEEK_END));
    void* raw3 = nullptr;
    ASSERT_EQ(Engine().QueryInterface(Umbrane::IUmbrane3::kIid, &raw3), S_OK);
    const auto engine = ComPtr<Umbrane::IUmbrane3>::Attach(static_cast<Umbrane::IUmbrane3*>(raw3));
    const auto shown = Text(slow);
    for (const bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancelled" : "past its deadline");
        Umbrane::ITask* raw = nullptr;
        if (cancel) {
            ASSERT_EQ(engine->ScanOpenFileAsync(fd.Get(), size, shown.get(), 7, &raw), S_OK);
        } else {
            EXPECT_EQ(engine->ScanOpenFileAsyncWithin(fd.Get(), size, shown.get(), 7, -1, &raw),
                      E_INVALIDARG);
            ASSERT_EQ(engine->ScanOpenFileAsyncWithin(fd.Get(), size, shown.get(), 7, 100, &raw),
                      S_OK);
        }
        const auto task = ComPtr<Umbrane::ITask>::Attach(raw);
        if (cancel) EXPECT_EQ(task->Cancel(), S_OK);
        ASSERT_EQ(task->Wait(-1), S_OK);
        const ComPtr<Umbrane::IFileScanResult> result = FileResultOf(*task.Get());
        ASSERT_TRUE(result);
        int32_t level = -1;
        result->GetLevel(&level);
        EXPECT_EQ(level, 0);
    }
}

TEST_F(EngineObjectTest, UrlTasksAnswerAsWithoutUrlRecords) {
    Init();
    Umbrane::ITask* task = nullptr;
    ASSERT_EQ(Engine().ScanUrlAsync(Text("http://example.test/page").get(), &task), S_OK);
    EXPECT_EQ(task->Wait(-2), E_INVALIDARG);
    VARIANT v;
    VariantInit(&v);
    ASSERT_EQ(task->GetResult(&v), S_OK);
    ASSERT_EQ(v.vt, VT_UNKNOWN);
    Umbrane::IUrlScanResult* result = nullptr;
    ASSERT_EQ(
        v.punkVal->QueryInterface(Umbrane::IUrlScanResult::kIid, reinterpret_cast<void**>(&result)),
        S_OK);
    int32_t status = -1, category = -1;
    result->GetStatus(&status);
    result->GetCategory(&category);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(category, 1);
    result->Release();
    VariantClear(&v);
    EXPECT_EQ(task->GetResult(&v), E_INVALID_STATE);  // the value is taken once
    task->Release();
}

}  // namespace
}  // namespace Velnor::ScanDriver
