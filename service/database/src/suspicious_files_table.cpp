// SuspiciousFiles: the threat name the cloud check gave a file hash.
#include "database_frame.h"
#include "row_reader.h"

namespace Velnor::Database {

SuspiciousFileRecord ServiceDatabase::GetSuspiciousFileByHash(const std::u16string& hash) {
    return Reading([&](const Connection& c) {
        Sql::Command command(c, u"SELECT * FROM SuspiciousFiles WHERE FileHash=@fileHash");
        command.AddParameterText(u"@fileHash", hash);
        return detail::ReadFirst<SuspiciousFileRecord>(
            command, [](detail::ColumnReader& in, SuspiciousFileRecord& r) {
                in(u"Id", r.Id);
                in(u"FileName", r.FileName);
                in(u"FileHash", r.FileHash);
                in(u"MalwareName", r.MalwareName);
            });
    });
}

void ServiceDatabase::InsertSuspiciousFile(const SuspiciousFileRecord& record) {
    Writing([&](const Connection& c) {
        Sql::Command(c,
                     u"INSERT INTO SuspiciousFiles (FileName,FileHash,MalwareName) "
                     u"VALUES(@fileName,@fileHash,@malwareName)")
            .AddParameterText(u"@fileName", record.FileName)
            .AddParameterText(u"@fileHash", record.FileHash)
            .AddParameterText(u"@malwareName", record.MalwareName)
            .ExecuteNonQuery();
    });
}

void ServiceDatabase::UpdateSuspiciousFile(const SuspiciousFileRecord& record,
                                           const Connection& connection) {
    Sql::Command(connection,
                 u"UPDATE SuspiciousFiles SET FileHash=@fileHash, FileName=@fileName, "
                 u"MalwareName=@malwareName WHERE Id=@id")
        .AddParameterInt32(u"@id", record.Id)
        .AddParameterText(u"@fileHash", record.FileHash)
        .AddParameterText(u"@fileName", record.FileName)
        .AddParameterText(u"@malwareName", record.MalwareName)
        .ExecuteNonQuery();
}

void ServiceDatabase::DeleteAllSuspiciousFiles() {
    Writing(
        [](const Connection& c) { c.ExecuteNonQuery(u"DELETE FROM SuspiciousFiles where 1=1"); });
}

}  // namespace Velnor::Database
