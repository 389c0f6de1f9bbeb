#include "platform/com/com.h"

#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>

using platform::com::BstrView;
using platform::com::ComPtr;
using platform::com::MakeBstr;
using platform::com::MakeByteArray;

namespace {

static_assert(!std::has_virtual_destructor_v<IUnknown>);
static_assert(sizeof(IEnumVARIANT) == sizeof(void*), "interfaces hold only their vtable");

// Counts references so the tests can see who took and dropped them.
struct Counted final : IUnknown {
    int refs = 1;
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (iid != IUnknown::kIid) return E_NOINTERFACE;
        *object = this;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
};

TEST(Guid, MakeGuidReadsTheRegistryText) {
    constexpr GUID g = platform::com::MakeGuid("984734bc-0FC9-4442-B58E-1B2625260918");
    EXPECT_EQ(g.Data1, 0x984734BCu);
    EXPECT_EQ(g.Data2, 0x0FC9);
    EXPECT_EQ(g.Data3, 0x4442);
    const uint8_t tail[8] = {0xB5, 0x8E, 0x1B, 0x26, 0x25, 0x26, 0x09, 0x18};
    EXPECT_EQ(std::memcmp(g.Data4, tail, 8), 0);
    // Windows memory layout: Data1 little-endian first.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&g)[0], 0xBC);
}

TEST(Bstr, LayoutPrefixTerminatorAndEmbeddedNuls) {
    const char16_t text[] = u"a\0b";
    platform::com::UniqueBstr b(SysAllocStringLen(text, 3));
    ASSERT_TRUE(b);
    uint32_t prefix;
    std::memcpy(&prefix, reinterpret_cast<char*>(b.get()) - 4, 4);
    EXPECT_EQ(prefix, 6u);
    EXPECT_EQ(SysStringLen(b.get()), 3u);
    EXPECT_EQ(b.get()[3], u'\0');
    EXPECT_EQ(BstrView(b.get()), std::u16string_view(text, 3));

    // SysAllocString stops at the first NUL; odd byte lengths are kept exactly.
    platform::com::UniqueBstr head(SysAllocString(text));
    EXPECT_EQ(SysStringLen(head.get()), 1u);
    platform::com::UniqueBstr odd(SysAllocStringByteLen("abc", 3));
    EXPECT_EQ(SysStringByteLen(odd.get()), 3u);
    EXPECT_EQ(SysStringLen(odd.get()), 1u);

    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);
}

TEST(SafeArray, ByteVectorBoundsLocksAndCopy) {
    const uint8_t bytes[] = {1, 2, 3};
    auto array = MakeByteArray(bytes);
    VARTYPE vt = 0;
    ASSERT_EQ(SafeArrayGetVartype(array.get(), &vt), S_OK);
    EXPECT_EQ(vt, VT_UI1);
    LONG lower = -1, upper = -1;
    EXPECT_EQ(SafeArrayGetLBound(array.get(), 1, &lower), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(array.get(), 1, &upper), S_OK);
    EXPECT_EQ(lower, 0);
    EXPECT_EQ(upper, 2);
    EXPECT_EQ(SafeArrayGetUBound(array.get(), 2, &upper), DISP_E_BADINDEX);

    void* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(array.get(), &data), S_OK);
    EXPECT_EQ(SafeArrayDestroy(array.get()), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(SafeArrayUnaccessData(array.get()), S_OK);

    SAFEARRAY* copy = nullptr;
    ASSERT_EQ(SafeArrayCopy(array.get(), &copy), S_OK);
    platform::com::UniqueSafeArray owned(copy);
    auto view = platform::com::ByteArrayView(copy);
    EXPECT_EQ(std::vector<uint8_t>(view.begin(), view.end()), std::vector<uint8_t>({1, 2, 3}));

    auto empty = MakeByteArray({});
    EXPECT_EQ(SafeArrayGetUBound(empty.get(), 1, &upper), S_OK);
    EXPECT_EQ(upper, -1);
    EXPECT_EQ(SafeArrayCreateVector(VT_I4, 0, 1), nullptr);
}

TEST(Variant, CopyAndClearOwnWhatTheyHold) {
    VARIANT a, b;
    VariantInit(&a);
    VariantInit(&b);

    a.vt = VT_BSTR;
    a.bstrVal = MakeBstr(u"text").release();
    ASSERT_EQ(VariantCopy(&b, &a), S_OK);
    EXPECT_NE(b.bstrVal, a.bstrVal);
    EXPECT_EQ(BstrView(b.bstrVal), u"text");

    EXPECT_EQ(VariantClear(&a), S_OK);
    EXPECT_EQ(a.vt, VT_EMPTY);

    // Copying over b frees its BSTR first (LeakSanitizer would see it otherwise); an
    // object gets one reference per holder.
    Counted object;
    VARIANT unk;
    VariantInit(&unk);
    unk.vt = VT_UNKNOWN;
    unk.punkVal = &object;
    ASSERT_EQ(VariantCopy(&b, &unk), S_OK);
    EXPECT_EQ(object.refs, 2);
    EXPECT_EQ(VariantClear(&b), S_OK);
    EXPECT_EQ(object.refs, 1);
    EXPECT_EQ(b.vt, VT_EMPTY);

    VARIANT bad;
    VariantInit(&bad);
    bad.vt = 0x0fff;
    EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
    EXPECT_EQ(bad.vt, 0x0fff);
}

TEST(Variant, VarCmpOrdersNumbersAndTexts) {
    auto make = [](VARTYPE vt, int64_t v) {
        VARIANT x;
        VariantInit(&x);
        x.vt = vt;
        x.llVal = v;
        return x;
    };
    struct Case {
        VARIANT left, right;
        HRESULT want;
    } cases[] = {
        {make(VT_I4, 1), make(VT_I4, 2), VARCMP_LT},
        {make(VT_UI8, -1), make(VT_I8, -1), VARCMP_GT},  // 2^64-1 against -1
        {make(VT_I2, 7), make(VT_UI1, 7), VARCMP_EQ},
        {make(VT_NULL, 0), make(VT_I4, 0), VARCMP_NULL},
        {make(VT_I4, 0), make(VT_BSTR, 0), DISP_E_TYPEMISMATCH},
    };
    for (const Case& c : cases) EXPECT_EQ(VarCmp(&c.left, &c.right, 0x400, 0), c.want);

    auto x = MakeBstr(u"ab"), y = MakeBstr(u"b");
    VARIANT l = make(VT_BSTR, 0), r = make(VT_BSTR, 0);
    l.bstrVal = x.get();
    r.bstrVal = y.get();
    EXPECT_EQ(VarCmp(&l, &r, 0x400, 0), VARCMP_LT);
}

TEST(ComPtr, HoldsOneReferenceAndQueries) {
    Counted object;
    {
        ComPtr<IUnknown> p(&object);
        EXPECT_EQ(object.refs, 2);
        ComPtr<IUnknown> q = p;
        EXPECT_EQ(object.refs, 3);
        auto r = p.As<IUnknown>();
        EXPECT_EQ(object.refs, 4);
        EXPECT_FALSE(p.As<IEnumVARIANT>());
    }
    EXPECT_EQ(object.refs, 1);
}

}  // namespace
