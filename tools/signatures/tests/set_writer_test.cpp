// The generator's streaming path: lists read a line at a time and sets written through
// spill files give the very bytes of the in-memory path, and large sets get parts.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "velnor/signatures/database_writer.h"
#include "velnor/signatures/lists.h"

namespace Velnor::Signatures {
namespace {

namespace fs = std::filesystem;

class Folder {
  public:
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "velnor-sets-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& Path() const { return path_; }

  private:
    fs::path path_;
};

std::string HashList(int count) {
    std::string text = "# generated\n\n";
    for (int i = 0; i < count; ++i) {
        char line[80];
        std::snprintf(line, sizeof line, "%08X%024X %s Test.Record.%d\n", i * 2654435761u, i,
                      i % 3 ? "*" : "68", i);
        text += line;
    }
    return text;
}

TEST(SetWriter, StreamedSetsAreTheBytesOfTheInMemoryPath) {
    Folder folder;
    const std::string text = HashList(5000);
    const fs::path list = folder.Path() / "gms.txt";
    std::ofstream(list) << text;

    std::vector<Record> streamed;
    ReadHashListFile(list.string(), [&](const Record& r) { streamed.push_back(r); });
    const std::vector<Record> parsed = ParseHashList(text);
    ASSERT_EQ(streamed.size(), parsed.size());
    EXPECT_EQ(CountListEntries(list.string()), 5000u);

    DatabaseOptions options;
    options.type_tag = 1;
    for (uint32_t parts : {1u, 3u, 8u}) {
        SCOPED_TRACE(parts);
        const fs::path memory = folder.Path() / ("memory" + std::to_string(parts));
        const fs::path spilled = folder.Path() / ("spilled" + std::to_string(parts));
        WriteDatabaseSet(memory, "gms", parsed, options, parts);
        DatabaseSetWriter writer(spilled, "gms", options, parts);
        for (const Record& r : streamed) writer.Add(r);
        writer.Finish();
        EXPECT_EQ(writer.Count(), 5000u);
        size_t files = 0;
        for (const auto& entry : fs::directory_iterator(memory)) {
            ++files;
            EXPECT_EQ(ReadFile(entry.path()), ReadFile(spilled / entry.path().filename()))
                << entry.path().filename();
        }
        EXPECT_EQ(files, parts + 1);
        EXPECT_EQ(std::distance(fs::directory_iterator(spilled), {}), parts + 1);  // no spill left
    }
}

TEST(SetWriter, ListFileErrorsNameTheFileAndLine) {
    Folder folder;
    const fs::path list = folder.Path() / "bad.txt";
    std::ofstream(list) << "# fine\n44d88612fea8a8f36de82e1278abb02f 68 EICAR\nnot an entry\n";
    try {
        ReadHashListFile(list.string(), [](const Record&) {});
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), list.string() + ": line 3 is not an entry");
    }
    EXPECT_THROW(CountListEntries((folder.Path() / "missing").string()), std::runtime_error);
}

TEST(SetWriter, LargeSetsGetAPowerOfTwoOfParts) {
    const struct {
        uint64_t records;
        uint32_t parts;
    } cases[] = {{0, 1},          {1, 1},          {500'000, 1},     {500'001, 2},
                 {3'000'000, 8},  {10'000'000, 32}, {1'000'000'000, 256}};
    for (const auto& c : cases) EXPECT_EQ(DefaultPartCount(c.records), c.parts) << c.records;
}

}  // namespace
}  // namespace Velnor::Signatures
