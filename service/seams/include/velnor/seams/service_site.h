// What the host lends the parts that join it when it makes them: the database, the data
// folders, the event sink, the engine library (whatever makes an engine object makes it
// from this one), the event log, the quarantine flag and the settings (a scan worker is also
// given the scan reports). Every reference lives as long as the host, but the site itself
// only as long as the call that is given it: a part that keeps it keeps a copy. The folders
// are filled in at start-up, before any request is served.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "velnor/database/service_database.h"
#include "velnor/database/settings_catalogue.h"
#include "velnor/engine/engine_library.h"
#include "velnor/seams/event_sink.h"

namespace Velnor::Seams {

// The data folder and the files in it.
struct DataPaths {
    std::u16string dataFolder, quarantineFolder, databasePath, blacklistDatabasePath,
        cacheFolder, cacheDatabasePath, logFilePath, updatesFolder, realTimeScanLogPath,
        netFilterLogPath, outlookLogPath, signatureFolder, tempFolder;
};

// The event-log source of the service's own lines, which `log` below writes under.
inline constexpr std::string_view kServiceEventSource = "VelnorEvent";

struct ServiceSite {
    Database::ServiceDatabase& database;
    const DataPaths& paths;
    EventSink& events;
    Velnor::Engine::EngineLibrary& engineLibrary;
    std::function<void(std::string_view)> log;
    // The quarantine flag (request kinds 31 and 32), read at every detection; empty: on.
    std::function<bool()> quarantineEnabled;
    // The settings in force now (a snapshot to read at leisure, taken at each use);
    // empty: the declared defaults.
    std::function<std::shared_ptr<const Database::ServiceSettings>()> settings;

    std::shared_ptr<const Database::ServiceSettings> Settings() const {
        return settings ? settings() : std::make_shared<const Database::ServiceSettings>();
    }
};

}  // namespace Velnor::Seams
