// Scan-log details at volume: inserting 100,000 rows and paging through them.
//
//   bench_database_bench [--benchmark_filter=...]
//
// The database lies in a fresh folder under $TMPDIR (the figures depend on its disk).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/text.h"
#include "velnor/database/init_database.h"
#include "velnor/database/service_database.h"

namespace {

namespace Sql = Kestrin::Data::Sqlite;
constexpr int kRows = 100000;

class Folder {
  public:
    Folder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "velnor_bench.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = pattern;
        InitDatabase(database,
                     Velnor::Database::DatabasePaths::In(platform::FromUtf8(path_.string())),
                     nullptr);
    }
    ~Folder() { std::filesystem::remove_all(path_); }
    Velnor::Database::ServiceDatabase database;

  private:
    std::filesystem::path path_;
};

ScanLogDetail Detail(int i) {
    ScanLogDetail d{};
    d.UniqueId = u"6f1c2d3e-4a5b-4c6d-8e7f-" + platform::FromUtf8(std::to_string(100000000000 + i));
    d.TaskId = 1000 + i / 5000;
    d.FileName =
        u"/home/user/Downloads/archive/sample-" + platform::FromUtf8(std::to_string(i)) + u".exe";
    d.MalwareName = u"Test.File.EICAR";
    d.QuarantineId = d.UniqueId;
    d.CreationTime = 1700000000 + i;
    d.Size = 68;
    d.Fingerprint = u"44d88612fea8a8f36de82e1278abb02f";
    return d;
}

void Fill(Velnor::Database::ServiceDatabase& database, int rows) {
    Velnor::Database::ServiceDatabase::WriteUnit unit(database);
    unit.GetConnection().ExecuteNonQuery(u"BEGIN");
    for (int i = 0; i < rows; ++i)
        Velnor::Database::ServiceDatabase::InsertScanLogDetail(Detail(i), 0, unit.GetConnection());
    unit.GetConnection().ExecuteNonQuery(u"COMMIT");
}

// As the detection reporting does it: one unit (lock, open, insert, close) and one commit
// per row.
void BM_InsertDetailOwnUnit(benchmark::State& state) {
    Folder folder;
    int i = 0;
    for (auto _ : state) {
        Velnor::Database::ServiceDatabase::WriteUnit unit(folder.database);
        Velnor::Database::ServiceDatabase::InsertScanLogDetail(Detail(i++), 0,
                                                               unit.GetConnection());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertDetailOwnUnit)->Iterations(500)->Unit(benchmark::kMicrosecond);

// 100,000 rows in one unit and one transaction.
void BM_Insert100kDetailsOneTransaction(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto folder = std::make_unique<Folder>();
        state.ResumeTiming();
        Fill(folder->database, kRows);
        state.PauseTiming();
        folder.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_Insert100kDetailsOneTransaction)->Iterations(3)->Unit(benchmark::kMillisecond);

// Pages of 1000 through 100,000 rows, as the details publisher reads them.
void BM_Page100kDetails(benchmark::State& state) {
    Folder folder;
    Fill(folder.database, kRows);
    for (auto _ : state) {
        std::size_t rows = 0;
        for (std::int32_t skip = 0;; skip += Velnor::Database::ServiceDatabase::kPageSize) {
            std::size_t page = folder.database.GetScanLogDetailsPage(skip).size();
            if (page == 0) break;
            rows += page;
        }
        if (rows != kRows) state.SkipWithError("wrong row count");
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_Page100kDetails)->Iterations(3)->Unit(benchmark::kMillisecond);

// The same rows in one read (a negative offset).
void BM_ReadAll100kDetails(benchmark::State& state) {
    Folder folder;
    Fill(folder.database, kRows);
    for (auto _ : state) {
        if (folder.database.GetScanLogDetailsPage(-1).size() != kRows)
            state.SkipWithError("wrong row count");
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ReadAll100kDetails)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
