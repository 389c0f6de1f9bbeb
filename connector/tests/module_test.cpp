// libVelnor.Connector.so as a client meets it: its exports, registration by DllInstall, and
// creation through the registration.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "platform/com/com.h"
#include "velnor/connector/interfaces.h"

namespace {

namespace fs = std::filesystem;

class ModuleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/velnor-module-XXXXXX";
        root_ = ::mkdtemp(pattern);
        ::setenv("VELNOR_ROOT", root_.c_str(), 1);  // no service answers here
        ::setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
        library_ = ::dlopen(VELNOR_CONNECTOR_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr) << dlerror();
    }
    void TearDown() override { fs::remove_all(root_); }
    template <class F>
    F* Export(const char* name) {
        return reinterpret_cast<F*>(::dlsym(library_, name));
    }
    std::string root_;
    void* library_ = nullptr;
};

// An object that aggregates a Connector: it answers IUnknown itself and every other
// interface through the part it keeps. It lives on the test's stack.
class Outer final : public IUnknown {
  public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (iid == IUnknown::kIid) {
            *object = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        return part->QueryInterface(iid, object);
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    ULONG refs = 1;
    IUnknown* part = nullptr;
};

TEST_F(ModuleTest, InstallRegistersWhereAskedAndTheClassIsCreatedThroughIt) {
    using Install = HRESULT(BOOL, const OLECHAR*);
    using CanUnload = HRESULT();
    using GetClassObject = HRESULT(REFCLSID, REFIID, void**);
    auto* install = Export<Install>("DllInstall");
    auto* canUnload = Export<CanUnload>("DllCanUnloadNow");
    auto* getClass = Export<GetClassObject>("DllGetClassObject");
    ASSERT_TRUE(install && canUnload && getClass);
    EXPECT_EQ(::dlsym(library_, "CreateInstance"), nullptr);  // nothing else is exported

    const std::string user = root_ + "/config/velnor/com/{E40AF56A-1BF8-46D4-B796-8D90DC15F8E6}";
    const std::string machine = root_ + "/etc/VELNOR/com/{E40AF56A-1BF8-46D4-B796-8D90DC15F8E6}";
    ASSERT_EQ(install(1, u"USER"), S_OK);
    EXPECT_TRUE(fs::exists(user));
    EXPECT_FALSE(fs::exists(machine));
    ASSERT_EQ(install(1, u"users"), S_OK);  // one letter more: machine-wide
    EXPECT_TRUE(fs::exists(machine));
    ASSERT_EQ(install(0, u"user"), S_OK);
    EXPECT_FALSE(fs::exists(user));

    void* factory = nullptr;
    EXPECT_EQ(getClass(Velnor::ConnectorIds::kLibrary, IClassFactory::kIid, &factory),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(getClass(Velnor::ConnectorIds::kConnector, IClassFactory::kIid, nullptr), E_POINTER);

    IConnector* connector = nullptr;
    ASSERT_EQ(CoCreateInstance(Velnor::ConnectorIds::kConnector, nullptr, CLSCTX_INPROC_SERVER,
                               IConnector::kIid, reinterpret_cast<void**>(&connector)),
              S_OK);
    EXPECT_EQ(canUnload(), S_FALSE);
    // No service: the call fails at once instead of waiting, and says why.
    RealTimeProtectionState state{};
    EXPECT_EQ(connector->GetRealTimeProtectionState(&state), Velnor::ConnectorErrors::kServiceNotRunning);
    connector->Release();
    EXPECT_EQ(canUnload(), S_OK);

    // As a part of another object: made for its own IUnknown alone; its interfaces count
    // their references on the outer object and answer for the whole.
    Outer outer;
    EXPECT_EQ(CoCreateInstance(Velnor::ConnectorIds::kConnector, &outer, CLSCTX_INPROC_SERVER,
                               IConnector::kIid, reinterpret_cast<void**>(&connector)),
              CLASS_E_NOAGGREGATION);
    ASSERT_EQ(CoCreateInstance(Velnor::ConnectorIds::kConnector, &outer, CLSCTX_INPROC_SERVER,
                               IUnknown::kIid, reinterpret_cast<void**>(&outer.part)),
              S_OK);
    ASSERT_NE(outer.part, nullptr);
    EXPECT_NE(outer.part, static_cast<IUnknown*>(&outer));
    ASSERT_EQ(outer.QueryInterface(IConnector::kIid, reinterpret_cast<void**>(&connector)), S_OK);
    EXPECT_EQ(outer.refs, 2u);
    IUnknown* identity = nullptr;
    ASSERT_EQ(connector->QueryInterface(IUnknown::kIid, reinterpret_cast<void**>(&identity)), S_OK);
    EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
    identity->Release();
    IConnectionPointContainer* container = nullptr;
    ASSERT_EQ(connector->QueryInterface(IConnectionPointContainer::kIid,
                                        reinterpret_cast<void**>(&container)),
              S_OK);
    EXPECT_EQ(outer.refs, 3u);
    container->Release();
    connector->Release();
    EXPECT_EQ(outer.refs, 1u);
    EXPECT_EQ(canUnload(), S_FALSE);
    // The outer object lets its part go: the part is gone.
    EXPECT_EQ(outer.part->Release(), 0u);
    EXPECT_EQ(canUnload(), S_OK);
    ASSERT_EQ(install(0, nullptr), S_OK);
    EXPECT_FALSE(fs::exists(machine));
}

}  // namespace
