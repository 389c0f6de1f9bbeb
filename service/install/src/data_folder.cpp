#include "velnor/install/data_folder.h"

#include <sys/stat.h>

#include "velnor/volumes/path.h"
#include "platform/locations.h"
#include "platform/text.h"
#include "velnor/database/init_database.h"
#include "velnor/install/suite_folders.h"

namespace Velnor::Install {

using Velnor::Seams::DataPaths;

namespace {

using Kestrin::IO::Path::Combine;

void MakeFolder(const std::u16string& folder, mode_t mode) {
    Velnor::Install::MakeFolder(platform::ToUtf8(folder), mode);
}

std::u16string FromNarrow(std::string_view text) { return platform::FromUtf8(text); }

}  // namespace

DataPaths MakeServiceDataFolder() {
    DataPaths p;
    std::u16string& dataFolder = p.dataFolder;
    dataFolder = FromNarrow(platform::UnderRoot(platform::locations::kDataFolder));
    MakeFolder(dataFolder, 0700);
    p.quarantineFolder = Combine(dataFolder, u"Quarantine");
    MakeFolder(p.quarantineFolder, 0700);
    p.databasePath = Combine(dataFolder, u"Velnor.db");
    p.blacklistDatabasePath = Combine(dataFolder, u"Blacklist.db");
    p.cacheDatabasePath = Combine(dataFolder, u"Cache.db");
    p.logFilePath = Combine(dataFolder, u"VelnorLog.txt");
    p.realTimeScanLogPath = Combine(dataFolder, u"VelnorRealTimeScanLog");
    p.netFilterLogPath = Combine(dataFolder, u"VelnorNetFilterLog");
    p.outlookLogPath = Combine(dataFolder, u"VelnorOutlookLog");
    p.cacheFolder = Combine(dataFolder, u"Cache");
    MakeFolder(p.cacheFolder, 0700);
    p.updatesFolder = Combine(dataFolder, u"Updates");
    MakeFolder(p.updatesFolder, 0700);
    p.tempFolder = FromNarrow(platform::UnderRoot(platform::locations::kTempFolder));
    MakeFolder(p.tempFolder, 0700);
    p.signatureFolder = Combine(dataFolder, u"Signatures");
    return p;
}

void OpenServiceDatabases(Velnor::Database::ServiceDatabase& database, const DataPaths& paths) {
    // A database another user owns or may write could carry anything, an administrator
    // group included: it is not opened.
    const Velnor::Database::DatabasePaths files =
        Velnor::Database::DatabasePaths::In(paths.dataFolder);
    for (const std::u16string& file : {files.Main, files.Blacklist, files.Cache}) {
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
            CheckTrustedFile(platform::ToUtf8(file) + suffix);
        }
    }
    // The settings password a migration converts is read with the other settings.
    Velnor::Database::InitDatabase(database, files, {});
}

}  // namespace Velnor::Install
