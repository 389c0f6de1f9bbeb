#include "velnor/engine/engine_host.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/text.h"

using namespace Velnor::Engine;

namespace {

// Engines of a scripted library: each new object gets the next serial number and its
// database version; initialisation succeeds unless the test says otherwise.
struct FakeLibrary {
    bool present = true;
    bool creates = true;
    bool initializes = true;
    int made = 0;
    int alive = 0;
};

class FakeEngine : public EngineObject {
  public:
    FakeEngine(FakeLibrary& library, int serial) : library_(library), serial_(serial) {
        ++library_.alive;
    }
    ~FakeEngine() override { --library_.alive; }
    bool Initialize(const std::u16string&) override { return library_.initializes; }
    std::optional<SignatureFacts> ReadFacts() override {
        SignatureFacts facts;
        facts.databaseVersion = serial_;
        facts.uasLoaded = true;  // a whole set
        return facts;
    }
    void* Interface() override { return this; }

  private:
    FakeLibrary& library_;
    int serial_;
};

class FakeProvider : public EngineProvider {
  public:
    explicit FakeProvider(FakeLibrary& library) : library_(library) {}
    bool Bind() override { return library_.present; }
    std::unique_ptr<EngineObject> Create() override {
        if (!library_.creates) return nullptr;
        return std::make_unique<FakeEngine>(library_, ++library_.made);
    }

  private:
    FakeLibrary& library_;
};

struct EngineHostTest : ::testing::Test {
    FakeLibrary library;
    std::vector<std::string> lines;
    EngineHost host{std::make_unique<FakeProvider>(library),
                    [this](std::string_view line) { lines.emplace_back(line); }};
    bool Load() { return host.LoadEngine(u"/nonexistent/Signatures"); }
};

TEST_F(EngineHostTest, MissingLibraryOrObjectLeavesNoEngine) {
    library.present = false;
    EXPECT_FALSE(Load());
    EXPECT_EQ(lines, std::vector<std::string>{"Umbrane module cannot be loaded"});
    library.present = true;
    library.creates = false;
    lines.clear();
    EXPECT_FALSE(Load());
    EXPECT_EQ(lines, (std::vector<std::string>{"Umbrane module loaded",
                                               "Umbrane engine cannot be initialized."}));
    EXPECT_EQ(host.Acquire(), nullptr);
}

TEST_F(EngineHostTest, FailedReloadKeepsTheOldEngineAndItsFacts) {
    ASSERT_TRUE(Load());
    EXPECT_EQ(lines.back(), "Malware signature database was loaded successfully.\n");
    library.initializes = false;
    EXPECT_FALSE(Load());
    EXPECT_EQ(lines.back(), "Malware signature database cannot be loaded.\n");
    EXPECT_EQ(host.Facts().databaseVersion, 1);
    EXPECT_EQ(library.alive, 1);  // the failed object is gone, the loaded one stays
    EXPECT_TRUE(host.SignatureDatabaseLoaded());
}

TEST_F(EngineHostTest, ScanKeepsItsEngineAcrossASwap) {
    ASSERT_TRUE(Load());
    std::shared_ptr<EngineObject> scan = host.Acquire();
    ASSERT_TRUE(Load());
    EXPECT_EQ(host.Facts().databaseVersion, 2);
    EXPECT_NE(host.Acquire(), scan);
    EXPECT_EQ(library.alive, 2);  // the running scan still holds the first
    scan.reset();
    EXPECT_EQ(library.alive, 1);
}

// A reload tells each observer, in the order they were added, whether the set loaded; the
// first load at start-up is no reload and tells no one.
TEST_F(EngineHostTest, AReloadTellsItsObserversWhetherTheSetLoaded) {
    std::vector<std::string> told;
    host.OnReload([&](bool loaded) { told.push_back(loaded ? "first: loaded" : "first: not"); });
    host.OnReload([&](bool loaded) { told.push_back(loaded ? "second: loaded" : "second: not"); });
    ASSERT_TRUE(Load());
    EXPECT_TRUE(told.empty());
    EXPECT_TRUE(host.Reload(u"/nonexistent/Signatures"));
    library.initializes = false;
    EXPECT_FALSE(host.Reload(u"/nonexistent/Signatures"));
    EXPECT_EQ(told, (std::vector<std::string>{"first: loaded", "second: loaded", "first: not",
                                              "second: not"}));
    EXPECT_EQ(host.Facts().databaseVersion, 2);  // the failed reload kept the second set
}

TEST_F(EngineHostTest, TestLoadLeavesTheCurrentEngine) {
    ASSERT_TRUE(Load());
    std::shared_ptr<EngineObject> current = host.Acquire();
    EXPECT_TRUE(host.TestLoad(u"/nonexistent/Staged"));
    EXPECT_EQ(host.Acquire(), current);
    EXPECT_EQ(library.alive, 1);  // the trial object is gone
    library.initializes = false;
    EXPECT_FALSE(host.TestLoad(u"/nonexistent/Staged"));
    EXPECT_EQ(host.Acquire(), current);
}

}  // namespace
