// The service's engine: one engine object on the signature folder, replaced after each
// signature update.
//
// Replacing is safe while scans run: loads are serialised by one lock; a scan takes the
// current engine with Acquire and keeps it (shared ownership) until it ends, so the old
// object lives on until its last scan is done; the new object becomes current in one
// swap only once it has loaded its databases and their facts were read. A load that fails
// at any step leaves the current engine (and its facts) in place.
//
// A new signature set reaches the signature folder whole, by the update client's swap;
// TestLoad tells it whether a staged set loads at all.
//
// Threads: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velnor/engine/engine_library.h"

namespace Velnor::Engine {

// The versions and dates of the loaded databases.
struct SignatureFacts {
    int32_t databaseVersion = 0;  // main database (index 0)
    int32_t databaseDate = 0;     // its creation time
    int32_t gbsVersion = 0;
    int32_t pesVersion = 0;
    int32_t uasVersion = 0;
    bool uasLoaded = false;  // the URL database is optional: a set loads without it
};

// One engine object as the host uses it.
class EngineObject {
  public:
    virtual ~EngineObject() = default;
    // Loads the databases of the folder; false when they cannot be loaded.
    virtual bool Initialize(const std::u16string& folder) = 0;
    // The facts of the loaded databases; nullopt when they cannot be read.
    virtual std::optional<SignatureFacts> ReadFacts() = 0;
    // The engine's own interface (Umbrane::IUmbrane) for scanners; owned by this object.
    virtual void* Interface() = 0;
};

// Where engine objects come from: the engine library.
class EngineProvider {
  public:
    virtual ~EngineProvider() = default;
    // Loads the library (once; retried while it is missing); false without it.
    virtual bool Bind() = 0;
    // A new engine object; nullptr when it cannot be made.
    virtual std::unique_ptr<EngineObject> Create() = 0;
    // Why the database file (e.g. "gms.cdb", with its part files) in folder does not load:
    // missing, unreadable, empty or damaged; empty when it loads or nothing can tell.
    virtual std::string WhyNotLoaded(const std::u16string& folder, std::string_view file) {
        return {};
    }
};

// The provider over the engine library the caller lends (which outlives the provider).
std::unique_ptr<EngineProvider> MakeLibraryEngineProvider(Velnor::Engine::EngineLibrary& library);

class EngineHost {
  public:
    using Logger = std::function<void(std::string_view)>;

    EngineHost(std::unique_ptr<EngineProvider> provider, Logger log);

    // Binds the library, makes a new engine object and initialises it on signatureFolder;
    // on success the new object becomes current. True when it did.
    bool LoadEngine(const std::u16string& signatureFolder);
    // LoadEngine of a set an update has put in place, then each reload observer, in the
    // order they were added, with whether it loaded. True when it loaded.
    bool Reload(const std::u16string& signatureFolder);
    // Told of every Reload, on the thread that reloads. Added before the first Reload (the
    // list is not guarded); the observer outlives the reloads.
    using ReloadObserver = std::function<void(bool loaded)>;
    void OnReload(ReloadObserver observer) { reloadObservers_.push_back(std::move(observer)); }
    // A throw-away engine object on folder: true when it loads the set there and its facts
    // can be read. The current engine is untouched.
    bool TestLoad(const std::u16string& folder);

    // The current engine, held for as long as the caller keeps it; nullptr when none loaded.
    std::shared_ptr<EngineObject> Acquire() const;
    // The facts of the current engine (all zero when none).
    SignatureFacts Facts() const;
    bool SignatureDatabaseLoaded() const { return Acquire() != nullptr; }
    bool LibraryBound() const;

  private:
    std::unique_ptr<EngineProvider> provider_;
    Logger log_;
    std::vector<ReloadObserver> reloadObservers_;
    std::mutex loadLock_;             // one load at a time
    mutable std::mutex currentLock_;  // guards the two below
    std::shared_ptr<EngineObject> current_;
    SignatureFacts facts_;
    bool bound_ = false;
};

}  // namespace Velnor::Engine
