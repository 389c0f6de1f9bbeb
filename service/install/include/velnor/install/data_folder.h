// The service's data folder under $VELNOR_ROOT: made (0700, with its sub-folders) where
// missing, the paths of the files in it, and its three databases opened at their final
// version. The installation stores its settings through them, and the service starts on
// them.
//
// From one thread at a time.
#pragma once

#include "velnor/database/service_database.h"
#include "velnor/seams/service_site.h"

namespace Velnor::Install {

// The data folder (0700) and its sub-folders, made where missing, and the paths of the
// files in it.
Velnor::Seams::DataPaths MakeServiceDataFolder();
// Opens the three databases of the data folder at their final version; throws on a
// database error, and for a database file another user owns or may write.
void OpenServiceDatabases(Velnor::Database::ServiceDatabase& database,
                          const Velnor::Seams::DataPaths& paths);

}  // namespace Velnor::Install
