#include "velnor/database/init_database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/locations.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "schema.h"

namespace Velnor::Database {

namespace {

namespace Sql = Kestrin::Data::Sqlite;

[[noreturn]] void ThrowErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// The data folder is the service's alone: 0700, also when an earlier install left it wider.
void PrepareFolder(const std::filesystem::path& folder) {
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        ThrowErrno("mkdir " + folder.string());
    if (::chmod(folder.c_str(), 0700) != 0) ThrowErrno("chmod " + folder.string());
}

// Creates the database file 0600 before SQLite opens it (an empty file is an empty
// database), so it is never readable by others, not even for a moment; SQLite gives its
// journal the file's mode.
void PrepareFile(const std::string& path) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) ThrowErrno("open " + path);
    if (::fchmod(fd.Get(), 0600) != 0) ThrowErrno("chmod " + path);
}

Sql::Connection OpenCreating(const std::u16string& path) {
    std::string utf8 = platform::ToUtf8(path);
    PrepareFolder(std::filesystem::path(utf8).parent_path());
    PrepareFile(utf8);
    return Sql::Connection(path, Sql::kOpenReadWrite | Sql::kOpenCreate);
}

}  // namespace

DatabasePaths DatabasePaths::In(const std::u16string& dataFolder) {
    std::u16string folder = dataFolder;
    if (!folder.empty() && folder.back() != u'/') folder += u'/';
    return DatabasePaths{folder + u"Velnor.db", folder + u"Blacklist.db", folder + u"Cache.db"};
}

DatabasePaths DatabasePaths::InDataFolder() {
    return In(platform::FromUtf8(platform::UnderRoot(platform::locations::kDataFolder)));
}

void InitDatabase(ServiceDatabase& database, const DatabasePaths& paths,
                  const SettingsPasswordSink& onSettingsPassword) {
    Sql::Connection main = OpenCreating(paths.Main);
    schema::CreateMainTables(main);
    schema::CreateBlacklistTables(OpenCreating(paths.Blacklist));
    schema::CreateCacheTables(OpenCreating(paths.Cache));
    database.SetPath(paths.Main);
    UpgradeDatabase(main, onSettingsPassword);
}

}  // namespace Velnor::Database
