// The library's binary layout, checked before anything relies on it: the vtable slots of a
// live handler are where our interface declarations put them, and a known archive opens
// and lists through our streams, callbacks and text conversion.
#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "callbacks.h"
#include "library.h"
#include "platform/com/com_ptr.h"
#include "platform/sevenzip/archive.h"
#include "platform/text.h"
#include "streams.h"

namespace {

using namespace SevenZip;
using platform::com::ComPtr;

const Library& Loaded() {
    const Library* library = Library::Load(std::string(SevenZipArchive::kDefaultLibraryPath));
    if (library == nullptr) throw std::runtime_error("7-Zip library not loadable");
    return *library;
}

// The demangled name of the function in vtable slot `slot` of object, or "" when the
// library exports no name for it.
std::string SlotName(void* object, int slot) {
    void** table = *static_cast<void***>(object);
    Dl_info info{};
    if (dladdr(table[slot], &info) == 0 || info.dli_sname == nullptr) return "";
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), &std::free);
    return name ? name.get() : info.dli_sname;
}

TEST(SevenZipProbe, HandlerSlotsMatchOurInterfaces) {
    const Library& library = Loaded();
    ComPtr<IInArchive> in;
    ASSERT_EQ(
        library.CreateObject(SevenZipArchive::Format::kSevenZip, IInArchive::kIid, in.PutVoid()),
        S_OK);
    ComPtr<IOutArchive> out;
    ASSERT_EQ(
        library.CreateObject(SevenZipArchive::Format::kSevenZip, IOutArchive::kIid, out.PutVoid()),
        S_OK);
    if (SlotName(in.Get(), 3).empty()) GTEST_SKIP() << "the library names no slots";
    // A virtual destructor in the library's IUnknown would sit in slots 3 and 4.
    const struct {
        void* object;
        int slot;
        const char* operation;
    } slots[] = {
        {in.Get(), 0, "QueryInterface("},
        {in.Get(), 2, "Release("},
        {in.Get(), 3, "::Open("},
        {in.Get(), 5, "::GetNumberOfItems("},
        {in.Get(), 6, "::GetProperty("},
        {in.Get(), 7, "::Extract("},
        {in.Get(), 12, "::GetArchivePropertyInfo("},
        {out.Get(), 3, "::UpdateItems("},
        {out.Get(), 4, "::GetFileTimeType("},
    };
    for (const auto& s : slots) {
        EXPECT_NE(SlotName(s.object, s.slot).find(s.operation), std::string::npos)
            << "slot " << s.slot << " is " << SlotName(s.object, s.slot);
    }
}

TEST(SevenZipProbe, ListsAKnownArchive) {
    const Library& library = Loaded();
    ComPtr<IInArchive> archive;
    ASSERT_EQ(library.CreateObject(SevenZipArchive::Format::kSevenZip, IInArchive::kIid,
                                   archive.PutVoid()),
              S_OK);
    const std::string probe = std::string(VELNOR_TEST_DATA_DIR) + "/probe.7z";
    platform::UniqueFd fd(open(probe.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    auto input = ComPtr<IInStream>::Attach(new InStreamWrapper(std::move(fd)));
    auto opener = ComPtr<IArchiveOpenCallback>::Attach(
        new ArchiveOpenCallback(library, std::u16string(SevenZipArchive::kDefaultPassword)));
    ASSERT_EQ(archive->Open(input.Get(), nullptr, opener.Get()), S_OK);

    uint32_t count = 0;
    ASSERT_EQ(archive->GetNumberOfItems(&count), S_OK);
    ASSERT_EQ(count, 2u);
    const struct {
        std::u16string path;
        uint64_t size;
    } expected[] = {{u"probe/alpha.txt", 6}, {u"probe/beta.txt", 15}};
    for (uint32_t i = 0; i < count; ++i) {
        PropValue value(library);
        ASSERT_EQ(archive->GetProperty(i, kpidPath, value.Put()), S_OK);
        ASSERT_EQ(value->vt, VT_BSTR);
        EXPECT_EQ(Library::FromBstr(value->bstrVal), expected[i].path);
        ASSERT_EQ(archive->GetProperty(i, kpidSize, value.Put()), S_OK);
        ASSERT_EQ(value->vt, VT_UI8);
        EXPECT_EQ(value->uhVal, expected[i].size);
        ASSERT_EQ(archive->GetProperty(i, kpidMTime, value.Put()), S_OK);
        ASSERT_EQ(value->vt, kVtFileTime);
        // 2020-01-02 03:04:05 UTC
        uint64_t ticks = (uint64_t{value->filetime.high} << 32) | value->filetime.low;
        EXPECT_EQ(ticks, (1577934245ull + 11644473600ull) * 10'000'000ull);
    }
}

// Text that crosses into the library's 4-byte characters and back, including a character
// beyond the basic plane and a lone surrogate (a file name's undecodable byte).
TEST(SevenZipProbe, TextRoundTripsThroughLibraryBstr) {
    const Library& library = Loaded();
    for (std::u16string text :
         {std::u16string(u""), std::u16string(u"Qorvin-Plendrax@4836"),
          std::u16string(u"\U0001F600/\u00e9"), std::u16string(u"bad\xDC80name")}) {
        Bstr b = library.AllocBstr(text);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(reinterpret_cast<uint32_t*>(b)[-1] % 4, 0u);
        EXPECT_EQ(Library::FromBstr(b), text);
        library.FreeBstr(b);
    }
}

}  // namespace
