#include "umbrane/patch/patch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "platform/text.h"
#include "support/database_fixture.h"
#include "umbrane/cryptography/crc32c.h"
#include "umbrane/data/bytes.h"
#include "umbrane/data/database.h"
#include "velnor/signatures/patch_maker.h"

namespace Umbrane::Patch {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Testing::TempFolder;
using Velnor::Signatures::AppendControlValue;
using Velnor::Signatures::AssembleDiff;
using Velnor::Signatures::DiffParts;
using Velnor::Signatures::ReadFile;
using Velnor::Signatures::WriteFile;

uint32_t Crc(const Bytes& b) { return Cryptography::Crc32CUpdate(b.data(), b.size(), 0); }

struct Entry {
    std::string name;
    Bytes diff;
};

// A manifest over entries; each entry's CRC and size are those of its diff.
Bytes Manifest(const std::vector<Entry>& entries) {
    Bytes m;
    Data::AppendLE(m, kManifestMagic, 4);
    Data::AppendLE(m, 0, 4);
    Data::AppendLE(m, 1, 4);
    Data::AppendLE(m, 2, 4);
    Data::AppendLE(m, entries.size(), 4);
    for (const Entry& e : entries) {
        Data::AppendLE(m, Crc(e.diff), 4);
        Data::AppendLeb128(m, e.diff.size());
        Data::AppendLeb128(m, e.name.size());
        m.insert(m.end(), e.name.begin(), e.name.end());
    }
    Data::StoreLE(m.data() + 4, Cryptography::Crc32CUpdate(m.data() + 8, m.size() - 8, 0), 4);
    return m;
}

Bytes Text(const char* s) { return Bytes(s, s + std::strlen(s)); }

// A diff over old with control triples and the given streams.
Bytes Diff(const Bytes& old_bytes, const Bytes& new_bytes, std::vector<int64_t> triples,
           Bytes difference, Bytes extra) {
    DiffParts parts{old_bytes.size(), Crc(old_bytes), new_bytes.size(), Crc(new_bytes)};
    for (int64_t v : triples) AppendControlValue(parts.control, v);
    parts.difference = std::move(difference);
    parts.extra = std::move(extra);
    return AssembleDiff(parts);
}

class PatchFolders : public ::testing::Test {
  protected:
    fs::path Source() const { return root_.Path() / "source"; }
    fs::path PatchDir() const { return root_.Path() / "patch"; }
    fs::path Target() const { return root_.Path() / "target"; }
    std::u16string W(const fs::path& p) const { return platform::FromUtf8(p.string()); }
    bool Apply() const { return ApplyPatch(W(Source()), W(PatchDir()), W(Target())); }
    bool TargetEmpty() const { return fs::is_empty(Target()); }
    void SetUp() override {
        for (const auto& p : {Source(), PatchDir(), Target()}) fs::create_directories(p);
    }
    void WritePatch(const std::vector<Entry>& entries) {
        for (const Entry& e : entries) WriteFile(PatchDir() / (e.name + ".diff"), e.diff);
        WriteFile(PatchDir() / "patch.manifest", Manifest(entries));
    }

    TempFolder root_;
};

TEST_F(PatchFolders, GeneratedPatchRebuildsTheNextVersionExactly) {
    auto records = Testing::RandomRecords(3000, 11);
    Velnor::Signatures::DatabaseOptions options;
    options.method = Velnor::Signatures::PageMethod::kLzma;
    Velnor::Signatures::WriteDatabaseSet(Source(), "gms", records, options, 3);
    records.erase(records.begin() + 100, records.begin() + 150);
    auto more = Testing::RandomRecords(80, 12);
    records.insert(records.begin() + 7, more.begin(), more.end());
    options.version = 2;
    fs::path next = root_.Path() / "next";
    Velnor::Signatures::WriteDatabaseSet(next, "gms", records, options, 3);

    EXPECT_EQ(Velnor::Signatures::MakePatch(Source(), next, PatchDir(), 1, 2), 4u);
    auto manifest = ReadManifest(W(PatchDir() / "patch.manifest"));
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->from_version, 1u);
    EXPECT_EQ(manifest->to_version, 2u);
    ASSERT_TRUE(Apply());
    for (const auto& file : fs::directory_iterator(next))
        EXPECT_EQ(ReadFile(Target() / file.path().filename()), ReadFile(file.path()))
            << file.path();
    for (const auto& file : fs::directory_iterator(Target()))
        EXPECT_EQ(file.path().extension(), ".cdb");  // no partial files left over

    Data::DatabaseSet set;
    ASSERT_TRUE(set.Open(W(Target() / "gms.cdb")));
    EXPECT_EQ(set.Find(Data::Blob(more[5].key.data(), 16)).size(), 1u);
}

TEST_F(PatchFolders, ManifestNamesOutsideTheDatabaseFilesAreRefused) {
    WriteFile(Source() / "gms.cdb", Text("old"));
    Bytes diff = Diff(Text("old"), Text("new"), {0, 3, 0}, {}, Text("new"));
    for (const char* name :
         {"../x", "../gms.cdb", "sub/gms.cdb", "/tmp/gms.cdb", "foo.cdb", "gms00001.cdb",
          "gms001.cdb", "GMS.cdb", "gms.cdbx", "gmsabcd.cdb", "patch.manifest", ""}) {
        std::vector<Entry> entries = {{"gms.cdb", diff}, {name, diff}};
        WriteFile(PatchDir() / "gms.cdb.diff", diff);
        WriteFile(PatchDir() / "patch.manifest", Manifest(entries));
        EXPECT_FALSE(Apply()) << name;
        EXPECT_TRUE(TargetEmpty()) << name;
        EXPECT_FALSE(fs::exists(root_.Path() / "x"));
    }
    EXPECT_TRUE(IsDatabaseFileName(u"uas0042.cdb"));
    EXPECT_TRUE(IsDatabaseFileName(u"pes.cdb"));
}

TEST_F(PatchFolders, DamagedManifestsAndDiffsChangeNothing) {
    const Bytes old_bytes = Text("old"), new_bytes = Text("new!");
    WriteFile(Source() / "gbs.cdb", old_bytes);
    Bytes diff = Diff(old_bytes, new_bytes, {0, 4, 0}, {}, Text("new!"));

    WritePatch({});
    EXPECT_TRUE(Apply());  // no entries: success, nothing written
    EXPECT_TRUE(TargetEmpty());

    Bytes manifest = Manifest({{"gbs.cdb", diff}});
    manifest[8] ^= 1;  // from-version changed under the CRC
    WriteFile(PatchDir() / "patch.manifest", manifest);
    WriteFile(PatchDir() / "gbs.cdb.diff", diff);
    EXPECT_FALSE(Apply());

    WritePatch({{"gbs.cdb", diff}});
    Bytes longer = diff;
    longer.push_back(0);
    WriteFile(PatchDir() / "gbs.cdb.diff", longer);
    EXPECT_FALSE(Apply());
    EXPECT_TRUE(TargetEmpty());

    WriteFile(Source() / "gbs.cdb", Text("odd"));  // not the file the diff was made for
    WritePatch({{"gbs.cdb", diff}});
    EXPECT_FALSE(Apply());
    EXPECT_TRUE(TargetEmpty());

    WriteFile(Source() / "gbs.cdb", old_bytes);
    EXPECT_TRUE(Apply());
    EXPECT_EQ(ReadFile(Target() / "gbs.cdb"), new_bytes);
}

TEST_F(PatchFolders, ControlTriplesAreFollowedExactly) {
    const Bytes old_bytes = Text("abc");
    struct Case {
        const char* what;
        Bytes expected;
        std::vector<int64_t> triples;
        Bytes difference, extra;
        bool ok;
    } cases[] = {
        {"negative move", Text("abcbc"), {3, 0, -2, 2, 0, 0}, Bytes(5, 0), {}, true},
        {"idle triple first", Text("bc"), {0, 0, 1, 2, 0, 0}, Bytes(2, 0), {}, true},
        {"difference past the old end", Text("abcXY"), {5, 0, 0}, {0, 0, 0, 'X', 'Y'}, {}, true},
        {"bytes added to old", Text("bcd"), {3, 0, 0}, {1, 1, 1}, {}, true},
        {"empty result", {}, {}, {}, {}, true},
        {"x past the new size", Text("ab"), {3, 0, 0}, Bytes(3, 0), {}, false},
        {"y past the new size", Text("ab"), {0, 3, 0}, {}, Text("abc"), false},
        {"old position before the file", Text("ab"), {0, 0, -1, 2, 0, 0}, Bytes(2, 0), {}, false},
        {"old position past the file", Text("ab"), {0, 0, 4, 2, 0, 0}, Bytes(2, 0), {}, false},
        {"control stream ends early", Text("ab"), {1, 0, 0}, Bytes(1, 0), {}, false},
        {"extra stream ends early", Text("abcd"), {0, 4, 0}, {}, Text("ab"), false},
        {"endless idle triples", Text("a"), std::vector<int64_t>(3 * 2000, 0), {}, {}, false},
    };
    WriteFile(Source() / "pes.cdb", old_bytes);
    for (const Case& c : cases) {
        Bytes diff = Diff(old_bytes, c.expected, c.triples, c.difference, c.extra);
        WriteFile(PatchDir() / "pes.cdb.diff", diff);
        bool ok = ApplyDiff(W(Source() / "pes.cdb"), W(PatchDir() / "pes.cdb.diff"),
                            W(Target() / "pes.cdb"));
        EXPECT_EQ(ok, c.ok) << c.what;
        if (ok)
            EXPECT_EQ(ReadFile(Target() / "pes.cdb"), c.expected) << c.what;
        else
            EXPECT_TRUE(TargetEmpty()) << c.what;
        fs::remove(Target() / "pes.cdb");
    }
}

TEST_F(PatchFolders, DiffHeadersAreCheckedBeforeUse) {
    const Bytes old_bytes = Text("abc");
    WriteFile(Source() / "uas.cdb", old_bytes);
    auto apply = [&](const Bytes& diff) {
        WriteFile(PatchDir() / "uas.cdb.diff", diff);
        return ApplyDiff(W(Source() / "uas.cdb"), W(PatchDir() / "uas.cdb.diff"),
                         W(Target() / "uas.cdb"));
    };
    auto resign = [](Bytes& diff) {
        Data::StoreLE(diff.data() + 4,
                      Cryptography::Crc32CUpdate(diff.data() + 8, diff.size() - 8, 0), 4);
    };
    Bytes good = Diff(old_bytes, Text("abc"), {3, 0, 0}, Bytes(3, 0), {});
    EXPECT_TRUE(apply(good));

    Bytes magic = good;
    magic[0] = 'X';
    resign(magic);
    EXPECT_FALSE(apply(magic));

    Bytes crc = good;
    crc[4] ^= 1;
    EXPECT_FALSE(apply(crc));

    // A varint 80 00 in the header.
    Bytes varint = {'V', 'D', 'F', 0, 0, 0, 0, 0, 0x80, 0x00};
    resign(varint);
    EXPECT_FALSE(apply(varint));

    // A declared output beyond the cap is refused before anything is produced.
    DiffParts huge{old_bytes.size(), Crc(old_bytes), kMaxPatchedFileSize + 1, 0};
    AppendControlValue(huge.control, 0);
    EXPECT_FALSE(apply(AssembleDiff(huge)));

    // Stream lengths that run past the file.
    DiffParts parts{old_bytes.size(), Crc(old_bytes), 3, Crc(Text("abc"))};
    Bytes lying = AssembleDiff(parts);
    EXPECT_FALSE(apply(Bytes(lying.begin(), lying.end() - 20)));
}

}  // namespace
}  // namespace Umbrane::Patch
