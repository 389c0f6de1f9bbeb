#include "velnor/com/com_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "velnor/exceptions.h"

namespace {

using namespace Velnor::Com;

TEST(Bstr, EmptyTextIsNullAndCopiesKeepEmbeddedNuls) {
    BSTR text = reinterpret_cast<BSTR>(0x1);
    ToBstr(u"", &text);
    EXPECT_EQ(text, nullptr);
    ToBstr(std::u16string_view(u"ab\0cd", 5), &text);
    EXPECT_EQ(platform::com::BstrView(text), u"ab");  // up to the first NUL
    FreeBstr(text);

    platform::com::UniqueBstr source = platform::com::MakeBstr(std::u16string_view(u"x\0y", 3));
    BSTR copy = nullptr;
    ASSERT_EQ(CopyBstr(source.get(), &copy), S_OK);
    EXPECT_EQ(platform::com::BstrView(copy), std::u16string_view(u"x\0y", 3));
    FreeBstr(copy);
    EXPECT_EQ(CopyBstr(source.get(), nullptr), E_POINTER);
    copy = reinterpret_cast<BSTR>(0x1);
    EXPECT_EQ(CopyBstr(nullptr, &copy), S_OK);
    EXPECT_EQ(copy, nullptr);
}

VARIANT Make(VARTYPE vt, uint64_t bits) {
    VARIANT v{};
    v.vt = vt;
    v.ullVal = bits;
    return v;
}

TEST(ComVariant, CompareByTheLeftType) {
    EXPECT_EQ(ComVariant::Compare(Make(VT_UI4, 1), Make(VT_UI4, 0xFFFFFFFF)), VARCMP_LT);
    EXPECT_EQ(ComVariant::Compare(Make(VT_I1, 1), Make(VT_I1, 0xFF)), VARCMP_GT);
    EXPECT_EQ(ComVariant::Compare(Make(VT_UI8, ~0ull), Make(VT_UI8, ~0ull)), VARCMP_EQ);
    EXPECT_EQ(ComVariant::Compare(Make(VT_UI2, 2), Make(VT_UI2, 0xFFFF)), VARCMP_LT);
    // Others go to VarCmp: a signed 32-bit -1 is less than 1.
    EXPECT_EQ(ComVariant::Compare(Make(VT_I4, 0xFFFFFFFF), Make(VT_I4, 1)), VARCMP_LT);
}

TEST(ComVariant, DetachFreesWhatTheTargetHeld) {
    ComVariant held;
    VARIANT text{};
    text.vt = VT_BSTR;
    text.bstrVal = platform::com::MakeBstr(u"held").release();
    held.CopyFrom(text);
    VariantClear(&text);

    VARIANT out{};
    out.vt = VT_BSTR;
    out.bstrVal = platform::com::MakeBstr(u"freed first").release();  // a leak would show
    ASSERT_EQ(held.Detach(&out), S_OK);
    EXPECT_EQ(out.vt, VT_BSTR);
    EXPECT_EQ(platform::com::BstrView(out.bstrVal), u"held");
    EXPECT_EQ(held.Get().vt, VT_EMPTY);
    EXPECT_EQ(held.Detach(nullptr), E_POINTER);
    VariantClear(&out);

    VARIANT bad{};
    bad.vt = 0x0FFF;
    EXPECT_THROW(held.CopyFrom(bad), ComException);
    EXPECT_EQ(held.Get().vt, VT_ERROR);
}

TEST(SafeArray, BytesAndBounds) {
    const std::vector<uint8_t> bytes{1, 2, 3};
    auto array = platform::com::MakeByteArray(bytes);
    EXPECT_EQ(SafeArray::ToBytes(array.get()), bytes);
    EXPECT_EQ(SafeArray::GetLowerBound(array.get()), 0);
    EXPECT_EQ(SafeArray::GetUpperBound(array.get()), 2);
    EXPECT_THROW(SafeArray::GetLowerBound(nullptr), ComException);

    uint16_t words[2] = {};
    SAFEARRAY wide{1, 0, 2, 0, words, {{2, 0}}};
    EXPECT_THROW(SafeArray::ToBytes(&wide), std::invalid_argument);
}

// An enumerator over a fixed list of numbers.
class Numbers : public IEnumVARIANT {
  public:
    explicit Numbers(std::vector<int32_t> items) : items_(std::move(items)) {}
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override { return --refs_; }
    HRESULT Next(ULONG, VARIANT* item, ULONG*) override {
        if (at_ >= items_.size()) return S_FALSE;
        item->vt = VT_I4;
        item->lVal = items_[at_++];
        return S_OK;
    }
    HRESULT Skip(ULONG) override { return E_NOTIMPL; }
    HRESULT Reset() override {
        at_ = 0;
        return S_OK;
    }
    HRESULT Clone(IEnumVARIANT**) override { return E_NOTIMPL; }
    ULONG refs() const { return refs_; }

  private:
    std::vector<int32_t> items_;
    size_t at_ = 0;
    std::atomic<ULONG> refs_{1};
};

TEST(ComIterator, WalksTheEnumeratorFromItsStart) {
    Numbers numbers({4, 5, 6});
    VARIANT skipped{};
    numbers.Next(1, &skipped, nullptr);  // the walk resets first
    std::vector<int32_t> seen;
    for (const ComVariant& item : ComRange{&numbers}) seen.push_back(item.Get().lVal);
    EXPECT_EQ(seen, (std::vector<int32_t>{4, 5, 6}));
    EXPECT_EQ(numbers.refs(), 1u);  // references taken by the walk were given back

    Numbers none({});
    EXPECT_TRUE(ComRange{&none}.begin() == ComRange{&none}.end());
    EXPECT_TRUE(ComRange{nullptr}.begin() == ComRange{nullptr}.end());
}

}  // namespace
