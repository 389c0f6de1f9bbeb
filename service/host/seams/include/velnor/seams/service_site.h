// What the host lends the parts that join it when it makes them: the database, the data
// folders, the event sink, the event log and the quarantine flag (a scan worker is also
// given the scan reports). Every reference lives as long as the host, but the site itself
// only as long as the call that is given it: a part that keeps it keeps a copy. The folders
// are filled in at start-up, before any request is served.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "velnor/database/service_database.h"
#include "velnor/seams/event_sink.h"

// The data folder and the files in it.
struct DataPaths {
    std::u16string dataFolder, quarantineFolder, databasePath, blacklistDatabasePath,
        cacheFolder, cacheDatabasePath, logFilePath, updatesFolder, realTimeScanLogPath,
        netFilterLogPath, outlookLogPath, signatureFolder, tempFolder;
};

struct ServiceSite {
    ServiceDatabase& database;
    const DataPaths& paths;
    EventSink& events;
    std::function<void(std::string_view)> log;
    // The quarantine flag (request kinds 31 and 32), read at every detection; empty: on.
    std::function<bool()> quarantineEnabled;
};
