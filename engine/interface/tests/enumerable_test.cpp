#include "umbrane/impl/enumerable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using platform::com::BstrView;
using platform::com::ComPtr;
using Texts = std::vector<std::u16string>;

HRESULT ToBstr(const std::u16string& text, VARIANT* out) {
    out->vt = VT_BSTR;
    out->bstrVal = platform::com::MakeBstr(text).release();
    return S_OK;
}

ComPtr<IEnumVARIANT> Enumerate(const Texts& texts) {
    auto enumerable = Umbrane::Impl::MakeObject<Umbrane::Impl::EnumerableImpl<Texts>>(
        &texts, Velnor::Com::VariantConverter<Texts>(&ToBstr));
    ComPtr<IEnumVARIANT> enumerator;
    EXPECT_EQ(enumerable->GetEnumerator(enumerator.Put()), S_OK);
    return enumerator;
}

// Fetches up to `count` items and gives their texts.
std::vector<std::u16string> Fetch(IEnumVARIANT& e, ULONG count, HRESULT expected) {
    std::vector<VARIANT> items(std::max<ULONG>(count, 1));  // Next(0) still needs a buffer
    for (auto& v : items) VariantInit(&v);
    ULONG fetched = 99;
    EXPECT_EQ(e.Next(count, items.data(), &fetched), expected);
    std::vector<std::u16string> texts;
    for (ULONG i = 0; i < fetched; ++i) texts.emplace_back(BstrView(items[i].bstrVal));
    for (auto& v : items) VariantClear(&v);
    return texts;
}

TEST(Enumerator, NextSkipResetAndClone) {
    const Texts texts = {u"a", u"b", u"c"};
    auto e = Enumerate(texts);

    EXPECT_EQ(Fetch(*e, 0, S_OK), Texts{});
    VARIANT two[2];
    EXPECT_EQ(e->Next(2, two, nullptr), E_POINTER);  // position unchanged
    EXPECT_EQ(Fetch(*e, 1, S_OK), Texts{u"a"});

    ComPtr<IEnumVARIANT> clone;
    ASSERT_EQ(e->Clone(clone.Put()), S_OK);
    EXPECT_EQ(Fetch(*e, 5, S_FALSE), (Texts{u"b", u"c"}));
    EXPECT_EQ(Fetch(*clone, 1, S_OK), Texts{u"b"});  // independent of its origin

    ASSERT_EQ(e->Reset(), S_OK);
    EXPECT_EQ(e->Skip(10), S_FALSE);
    EXPECT_EQ(Fetch(*e, 1, S_FALSE), Texts{});
    ASSERT_EQ(e->Reset(), S_OK);
    EXPECT_EQ(Fetch(*e, 1, S_OK), Texts{u"a"});

    const Texts none;
    EXPECT_EQ(Fetch(*Enumerate(none), 1, S_FALSE), Texts{});
}

TEST(Enumerator, AFailingConversionGivesBackNothing) {
    const Texts texts = {u"a", u"b", u"c"};
    int calls = 0;
    auto failsOnThird = [&](const std::u16string& text, VARIANT* out) {
        return ++calls == 3 ? E_OUTOFMEMORY : ToBstr(text, out);
    };
    auto e = Umbrane::Impl::MakeObject<Velnor::Com::EnumVariantImpl<Texts>>(&texts, failsOnThird);
    VARIANT items[3];
    for (auto& v : items) VariantInit(&v);
    ULONG fetched = 99;
    EXPECT_EQ(e->Next(3, items, &fetched), E_OUTOFMEMORY);
    EXPECT_EQ(fetched, 0u);
    for (auto& v : items) EXPECT_EQ(v.vt, VT_EMPTY);  // already-filled items were cleared
}

}  // namespace
