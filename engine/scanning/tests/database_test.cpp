#include "umbrane/data/database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <stdexcept>

#include "support/database_fixture.h"
#include "umbrane/data/format.h"
#include "umbrane/data/signature.h"

namespace Umbrane::Data {
namespace {

namespace F = Format;
using Testing::Get32;
using Testing::Put32;
using Testing::RandomRecords;
using Testing::Resign;
using Testing::TempFolder;
using Velnor::Signatures::BuildDatabaseFile;
using Velnor::Signatures::DatabaseOptions;
using Velnor::Signatures::PageMethod;
using Velnor::Signatures::ReadFile;
using Velnor::Signatures::Record;
using Velnor::Signatures::WriteDatabaseSet;
using Velnor::Signatures::WriteFile;

DatabaseOptions Options(PageMethod method) {
    DatabaseOptions o;
    o.type_tag = F::kTagGms;
    o.version = 7;
    o.creation_time = 100;
    o.update_time = 200;
    o.method = method;
    return o;
}

bool OpenBytes(DatabaseReader& reader, const TempFolder& dir, const std::vector<uint8_t>& bytes) {
    WriteFile(dir.Path() / "one.cdb", bytes);
    return reader.Open(dir.Wide("one.cdb"));
}

// The generator and the reader agree on every key, with stored and with LZMA pages. The
// full million keys run when VELNOR_FULL_AGREEMENT is set; CI runs a tenth of that.
class Agreement : public ::testing::TestWithParam<PageMethod> {};

TEST_P(Agreement, EveryWrittenKeyIsFoundAndNoOtherIs) {
    const size_t count = std::getenv("VELNOR_FULL_AGREEMENT") ? 1000000 : 100000;
    TempFolder dir;
    std::vector<Record> records = RandomRecords(count, 1);
    WriteDatabaseSet(dir.Path(), "gms", records, Options(GetParam()), 4);

    DatabaseSet set;
    ASSERT_TRUE(set.Open(dir.Wide("gms.cdb")));
    ASSERT_EQ(set.PartCount(), 4u);
    // Looked up in page order, so that the page cache serves neighbours and the test stays
    // quick; the order changes nothing about what is found.
    std::vector<std::pair<uint64_t, const Record*>> by_page;
    for (const Record& r : records) {
        Blob key(r.key.data(), r.key.size());
        size_t part = key.GetHashCode() % set.PartCount();
        std::vector<RecordRef> refs = set.Part(part).FindReferences(key);
        ASSERT_EQ(refs.size(), 1u);
        by_page.emplace_back((uint64_t{part} << 32) | refs[0].page, &r);
    }
    std::sort(by_page.begin(), by_page.end());
    for (const auto& [page, record] : by_page) {
        const Record& r = *record;
        std::vector<Blob> found = set.Find(Blob(r.key.data(), r.key.size()));
        ASSERT_EQ(found.size(), 1u);
        ASSERT_EQ(found[0].ToVector(), r.value);
    }
    for (const Record& r : RandomRecords(count, 2))
        ASSERT_TRUE(set.Find(Blob(r.key.data(), r.key.size())).empty());
}

INSTANTIATE_TEST_SUITE_P(Methods, Agreement,
                         ::testing::Values(PageMethod::kStored, PageMethod::kLzma));

TEST(DatabaseReader, ServesInfoAndFindsRepeatedKeysInOrder) {
    TempFolder dir;
    std::vector<Record> records = RandomRecords(50, 3);
    records.push_back({records[7].key, {1, 'A', 0}});
    records.push_back({records[7].key, {1, 'B', 0}});
    DatabaseReader reader;
    ASSERT_TRUE(OpenBytes(reader, dir, BuildDatabaseFile(records, Options(PageMethod::kStored))));

    EXPECT_EQ(reader.GetInfo().type_tag, F::kTagGms);
    EXPECT_EQ(reader.GetInfo().version, 7u);
    EXPECT_EQ(reader.GetInfo().creation_time, 100u);
    EXPECT_EQ(reader.GetInfo().update_time, 200u);
    std::vector<Blob> found = reader.Find(Blob(records[7].key.data(), 16));
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].ToVector(), records[7].value);
    EXPECT_EQ(found[1].ToVector(), (std::vector<uint8_t>{1, 'A', 0}));
    EXPECT_EQ(found[2].ToVector(), (std::vector<uint8_t>{1, 'B', 0}));
    // A key of another length never matches, even as a prefix of a stored key.
    EXPECT_TRUE(reader.Find(Blob(records[7].key.data(), 15)).empty());
}

TEST(DatabaseReader, AnySingleChangedByteFailsTheOpen) {
    TempFolder dir;
    DatabaseOptions options = Options(PageMethod::kLzma);
    options.page_size = 256;
    std::vector<uint8_t> file = BuildDatabaseFile(RandomRecords(20, 4), options);
    DatabaseReader reader;
    ASSERT_TRUE(OpenBytes(reader, dir, file));
    for (size_t i = 0; i < file.size(); ++i) {
        std::vector<uint8_t> damaged = file;
        damaged[i] ^= 0x01;
        ASSERT_FALSE(OpenBytes(reader, dir, damaged)) << "byte " << i;
    }
    std::vector<uint8_t> shorter(file.begin(), file.end() - 1);
    EXPECT_FALSE(OpenBytes(reader, dir, shorter));
    EXPECT_FALSE(OpenBytes(reader, dir, std::vector<uint8_t>(file.begin(), file.begin() + 78)));
}

TEST(DatabaseSet, AnySingleChangedByteOfTheMainFileFailsTheOpen) {
    TempFolder dir;
    WriteDatabaseSet(dir.Path(), "gms", RandomRecords(10, 4), Options(PageMethod::kStored), 2);
    const std::vector<uint8_t> main = ReadFile(dir.Path() / "gms.cdb");
    DatabaseSet set;
    ASSERT_TRUE(set.Open(dir.Wide("gms.cdb")));
    for (size_t i = 0; i < main.size(); ++i) {
        std::vector<uint8_t> damaged = main;
        damaged[i] ^= 0x80;
        WriteFile(dir.Path() / "gms.cdb", damaged);
        ASSERT_FALSE(set.Open(dir.Wide("gms.cdb"))) << "byte " << i;
    }
}

TEST(DatabaseReader, RejectsBadHeadersEvenWithAValidDigest) {
    TempFolder dir;
    const std::vector<uint8_t> file =
        BuildDatabaseFile(RandomRecords(5, 5), Options(PageMethod::kStored));
    const size_t descriptor = Get32(file, F::kDirectoryOffsetAt);
    struct Case {
        const char* what;
        size_t at;
        uint8_t value;
    } cases[] = {
        {"version 2", F::kVersionAt, 2},
        {"version 4", F::kVersionAt, 4},
        {"magic", F::kMagicAt + 7, 'C'},
        {"index kind 3", descriptor, 3},
        {"page width not in bytes", descriptor + F::kDescPageBitsAt, 12},
        {"second descriptor past the end", F::kIndexCountAt, 200},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bad = file;
        bad[c.at] = c.value;
        Resign(bad);
        DatabaseReader reader;
        EXPECT_FALSE(OpenBytes(reader, dir, bad)) << c.what;
    }
}

TEST(DatabaseReader, TablesOutsideTheFileLeaveTheIndexEmpty) {
    TempFolder dir;
    std::vector<Record> records = RandomRecords(30, 6);
    const std::vector<uint8_t> file = BuildDatabaseFile(records, Options(PageMethod::kStored));
    const size_t descriptor = Get32(file, F::kDirectoryOffsetAt);
    const size_t index = Get32(file, descriptor + F::kDescIndexOffsetAt);
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
    } cases[] = {
        {"index past the end", descriptor + F::kDescIndexOffsetAt, 0xFFFFFFF0},
        {"bucket count past the end", index + F::kIndexBucketCountAt, 0x7FFFFFFF},
        {"used count disagrees with bitmap", index + F::kIndexUsedCountAt, 3},
        {"record count past the end", F::kRecordCountAt, 0x10000000},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bad = file;
        Put32(bad, c.at, c.value);
        Resign(bad);
        DatabaseReader reader;
        ASSERT_TRUE(OpenBytes(reader, dir, bad)) << c.what;
        EXPECT_TRUE(reader.Find(Blob(records[0].key.data(), 16)).empty()) << c.what;
    }

    {
        // Entries of no width: any record count would fit the file.
        std::vector<uint8_t> bad = file;
        for (size_t at :
             {F::kDescKeyWidthAt, F::kDescKeyWidthAt + 1, F::kDescPageBitsAt, F::kDescSlotBitsAt})
            bad[descriptor + at] = 0;
        Put32(bad, F::kRecordCountAt, 0xFFFFFFF0);
        Resign(bad);
        DatabaseReader reader;
        ASSERT_TRUE(OpenBytes(reader, dir, bad));
        EXPECT_TRUE(reader.Find(Blob(records[0].key.data(), 0)).empty());
    }

    // A metadata block declared far past the end reads as none, without allocating it.
    std::vector<uint8_t> bad = file;
    Put32(bad, F::kMetadataOffsetAt, 100);
    Put32(bad, F::kMetadataLengthAt, 0xFFFFFFFF);
    Resign(bad);
    DatabaseReader reader;
    ASSERT_TRUE(OpenBytes(reader, dir, bad));
    EXPECT_TRUE(reader.ReadMetadata().empty());
}

TEST(DatabaseReader, BadPagesFailTheLookupNeverYieldZeros) {
    TempFolder dir;
    std::vector<Record> records = RandomRecords(30, 7);
    std::vector<uint8_t> file = BuildDatabaseFile(records, Options(PageMethod::kLzma));
    const size_t pages = Get32(file, F::kPageAreaOffsetAt);
    Blob key(records[0].key.data(), 16);

    std::vector<uint8_t> damaged = file;  // compressed bytes changed, digest renewed
    for (size_t i = pages + F::kPageHeaderSize + F::kLzmaPropsSize; i < pages + 60; ++i)
        damaged[i] ^= 0x5A;
    Resign(damaged);
    DatabaseReader reader;
    ASSERT_TRUE(OpenBytes(reader, dir, damaged));
    EXPECT_THROW(reader.Find(key), std::runtime_error);

    std::vector<uint8_t> moved = file;  // page area past the end of the file
    Put32(moved, F::kPageAreaOffsetAt, static_cast<uint32_t>(file.size()));
    Resign(moved);
    ASSERT_TRUE(OpenBytes(reader, dir, moved));
    EXPECT_THROW(reader.Find(key), std::runtime_error);

    ASSERT_TRUE(OpenBytes(reader, dir, file));
    std::shared_ptr<const Page> page = reader.ReadPage(0);
    ASSERT_TRUE(page);
    EXPECT_THROW(reader.ReadRecord({0, static_cast<uint16_t>(page->ItemCount())}),
                 std::out_of_range);
}

TEST(DatabaseReader, PageCacheKeepsTheTenMostRecentPages) {
    TempFolder dir;
    DatabaseOptions options = Options(PageMethod::kStored);
    options.page_size = 64;  // a few records per page
    DatabaseReader reader;
    ASSERT_TRUE(OpenBytes(reader, dir, BuildDatabaseFile(RandomRecords(200, 8), options)));
    for (uint32_t p = 0; p < 11; ++p) ASSERT_TRUE(reader.ReadPage(p));
    EXPECT_EQ(reader.PagesDecoded(), 11u);
    reader.ReadPage(10);
    reader.ReadPage(1);
    EXPECT_EQ(reader.PagesDecoded(), 11u);  // still cached
    reader.ReadPage(0);
    EXPECT_EQ(reader.PagesDecoded(), 12u);  // the first page read was evicted
}

TEST(DecodePage, ChecksHeaderPayloadAndOffsets) {
    // length, tail, count, method, then the payload.
    auto page = [](std::vector<uint8_t> payload, uint16_t length, uint16_t tail, uint16_t count,
                   uint8_t method) {
        std::vector<uint8_t> p = {
            uint8_t(length), uint8_t(length >> 8), uint8_t(tail), uint8_t(tail >> 8),
            uint8_t(count),  uint8_t(count >> 8),  method};
        p.insert(p.end(), payload.begin(), payload.end());
        return p;
    };
    // Two items "ab" and "c": offsets 0, 2, 3.
    std::vector<uint8_t> data = {0, 0, 2, 0, 3, 0, 'a', 'b', 'c'};
    auto good = DecodePage(page(data, 9, 0, 2, 0));
    ASSERT_TRUE(good);
    ASSERT_EQ(good->ItemCount(), 2u);
    EXPECT_EQ(std::string(good->Item(0).begin(), good->Item(0).end()), "ab");
    EXPECT_EQ(std::string(good->Item(1).begin(), good->Item(1).end()), "c");

    auto empty = DecodePage(page({0, 0}, 2, 0, 0, 0));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->ItemCount(), 0u);

    EXPECT_FALSE(DecodePage(page(data, 10, 0, 2, 0)));  // length beyond the payload
    EXPECT_FALSE(DecodePage(page(data, 9, 10, 2, 0)));  // tail beyond the page
    EXPECT_FALSE(DecodePage(page(data, 9, 0, 5, 0)));   // offsets beyond the data
    EXPECT_FALSE(DecodePage(page(data, 9, 0, 2, 1)));   // unknown method
    EXPECT_FALSE(DecodePage(page({0, 0, 3, 0, 2, 0, 'a', 'b', 'c'}, 9, 0, 2, 0)));  // decreasing
    EXPECT_FALSE(DecodePage(page({0, 0, 2, 0, 4, 0, 'a', 'b', 'c'}, 9, 0, 2, 0)));  // past end
    EXPECT_FALSE(DecodePage(page({0x5D, 0, 0, 1, 0, 1, 2, 3, 4, 5}, 9, 0, 2, 2)));  // bad LZMA
    EXPECT_FALSE(DecodePage(page({225, 0, 0, 1, 0, 1, 2, 3, 4, 5}, 9, 0, 2, 2)));   // bad props
    EXPECT_FALSE(DecodePage(std::vector<uint8_t>{1, 2, 3}));
}

TEST(DatabaseSet, OpensOnlyConsistentSets) {
    TempFolder dir;
    std::vector<Record> records = RandomRecords(40, 9);
    DatabaseOptions options = Options(PageMethod::kStored);
    DatabaseSet set;

    WriteDatabaseSet(dir.Path(), "gms", records, options, 0 + 3);
    ASSERT_TRUE(set.Open(dir.Wide("gms.cdb")));
    EXPECT_EQ(set.Find(Blob(records[3].key.data(), 16)).size(), 1u);

    std::filesystem::remove(dir.Path() / "gms0002.cdb");
    EXPECT_FALSE(set.Open(dir.Wide("gms.cdb")));

    // A part with another key width.
    DatabaseOptions wide = options;
    wide.key_width = 32;
    WriteFile(dir.Path() / "gms0002.cdb", BuildDatabaseFile(std::vector<Record>{}, wide));
    EXPECT_FALSE(set.Open(dir.Wide("gms.cdb")));

    // A main file without a part record.
    WriteFile(dir.Path() / "gms.cdb", BuildDatabaseFile(std::vector<Record>{}, options));
    EXPECT_FALSE(set.Open(dir.Wide("gms.cdb")));

    WriteDatabaseSet(dir.Path(), "pes", {}, options, 0);
    ASSERT_TRUE(set.Open(dir.Wide("pes.cdb")));
    EXPECT_EQ(set.PartCount(), 0u);
    EXPECT_TRUE(set.Find(Blob(records[3].key.data(), 16)).empty());

    EXPECT_EQ(DatabaseSet::GetPartPath(u"/a.b/gms.cdb", 12), u"/a.b/gms0012.cdb");
    EXPECT_EQ(DatabaseSet::GetPartPath(u"/a.b/gms", 3), u"/a.b/gms0003.cdb");
}

}  // namespace
}  // namespace Umbrane::Data
