// The request, header-collection and content objects, without a network.
#include <gtest/gtest.h>

#include "umbrane/http.h"
#include "umbrane/impl/creators.h"
#include "umbrane/impl/unknown_impl.h"
#include "velnor/com/com_helpers.h"
#include "velnor/io/stream.h"

namespace {

using platform::com::ComPtr;
using platform::com::MakeBstr;
using namespace Umbrane;

std::u16string Take(BSTR text) {
    std::u16string value = text != nullptr ? std::u16string(text) : u"(null)";
    SysFreeString(text);
    return value;
}

ComPtr<IHttpRequestMessage> NewRequest() {
    return Impl::NewHttpRequestMessage().As<IHttpRequestMessage>();
}

TEST(HttpRequestObject, StartsEmptyAndKeepsItsUriOnBadInput) {
    auto request = NewRequest();
    BSTR text = nullptr;
    ASSERT_EQ(request->GetMethod(&text), S_OK);
    EXPECT_EQ(Take(text), u"GET");
    ASSERT_EQ(request->GetRequestUri(&text), S_OK);
    EXPECT_EQ(Take(text), u"://:0");

    ASSERT_EQ(request->SetRequestUri(MakeBstr(u"https://example.com/a?b").get()), S_OK);
    EXPECT_EQ(request->SetRequestUri(MakeBstr(u"not a url").get()), E_INVALIDARG);
    EXPECT_EQ(request->SetRequestUri(nullptr), E_INVALIDARG);
    ASSERT_EQ(request->GetRequestUri(&text), S_OK);
    EXPECT_EQ(Take(text), u"https://example.com/a?b");
    EXPECT_EQ(request->SetMethod(nullptr), E_INVALIDARG);
    EXPECT_EQ(request->SetContent(nullptr), E_INVALIDARG);
    EXPECT_EQ(request->GetMethod(nullptr), E_POINTER);
}

TEST(HttpHeaderCollectionObject, ViewsOfOneRequestShareTheirHeaders) {
    auto request = NewRequest();
    ComPtr<IHttpHeaderCollection> first;
    ComPtr<IHttpHeaderCollection> second;
    ASSERT_EQ(request->GetHeaders(first.Put()), S_OK);
    ASSERT_EQ(request->GetHeaders(second.Put()), S_OK);
    EXPECT_NE(first.Get(), second.Get());

    EXPECT_EQ(first->Add(MakeBstr(u"X-Values").get(), MakeBstr(u"a").get()), S_OK);
    EXPECT_EQ(first->Add(MakeBstr(u"x-values").get(), MakeBstr(u"b").get()), S_OK);
    BSTR joined = nullptr;
    EXPECT_EQ(second->GetValue(MakeBstr(u"X-VALUES").get(), &joined), S_OK);
    EXPECT_EQ(Take(joined), u"a, b");

    ComPtr<IEnumerable> values;
    ASSERT_EQ(second->GetValues(MakeBstr(u"x-values").get(), values.Put()), S_OK);
    EXPECT_EQ(second->Set(MakeBstr(u"X-Values").get(), MakeBstr(u"c").get()), S_OK);
    EXPECT_EQ(second->Set(MakeBstr(u"Other").get(), MakeBstr(u"d").get()), S_FALSE);
    EXPECT_EQ(second->Remove(MakeBstr(u"Absent").get()), S_FALSE);
    EXPECT_EQ(second->Contains(MakeBstr(u"other").get()), S_OK);
    EXPECT_EQ(second->GetValue(MakeBstr(u"Absent").get(), &joined), S_FALSE);
    EXPECT_EQ(joined, nullptr);

    // The values taken before the Set are a snapshot.
    ComPtr<IEnumVARIANT> items;
    ASSERT_EQ(values->GetEnumerator(items.Put()), S_OK);
    std::vector<std::u16string> seen;
    for (const auto& item : Velnor::Com::ComRange{items.Get()}) {
        seen.emplace_back(item.Get().bstrVal);
    }
    EXPECT_EQ(seen, (std::vector<std::u16string>{u"a", u"b"}));

    int32_t count = 0;
    first->GetCount(&count);
    EXPECT_EQ(count, 2);
    VARIANT item;
    VariantInit(&item);
    EXPECT_EQ(first->GetItem(2, &item), E_BOUNDS);
    EXPECT_EQ(first->GetItem(-1, &item), E_BOUNDS);
    ASSERT_EQ(first->GetItem(0, &item), S_OK);
    ASSERT_EQ(item.vt, VT_UNKNOWN);
    const auto header = ComPtr<IUnknown>(item.punkVal).As<IHttpHeader>();
    VariantClear(&item);
    BSTR name = nullptr;
    header->GetName(&name);
    EXPECT_EQ(Take(name), u"X-Values");
    EXPECT_FALSE(header.As<IReadOnlyList>());  // a header answers only its own id

    // The collection stays usable after its request is gone.
    request.Reset();
    EXPECT_EQ(first->Clear(), S_OK);
    first->GetCount(&count);
    EXPECT_EQ(count, 0);
}

TEST(HttpContentObject, CopiesAndMeasuresTheRequestContent) {
    // A content object handed to SetContent is read through the request's own content.
    auto request = NewRequest();
    ComPtr<IHttpContent> empty;
    ASSERT_EQ(request->GetContent(empty.Put()), S_OK);
    ComPtr<IStream> none;
    EXPECT_EQ(empty->GetStream(none.Put()), S_OK);
    EXPECT_FALSE(none);
    uint64_t length = 7;
    EXPECT_EQ(empty->TryComputeLength(&length), S_FALSE);
    EXPECT_EQ(length, 7u);

    auto bytes = std::make_shared<Velnor::IO::MemoryStream>();
    bytes->Write("0123456789", 10);
    bytes->SetPosition(4);
    auto source = Impl::NewStream(bytes);

    // A caller content whose stream is the memory stream.
    struct CallerContent final : Impl::UnknownImpl<IHttpContent> {
        ComPtr<IStream> stream;
        HRESULT lengthAnswer = S_OK;
        HRESULT CopyToAsync(IStream*, IUnknown*, ITask**) override { return E_NOTIMPL; }
        HRESULT GetStream(IStream** out) override {
            *out = ComPtr<IStream>(stream).Detach();
            return S_OK;
        }
        HRESULT TryComputeLength(uint64_t* length) override {
            *length = 6;
            return lengthAnswer;
        }
    };
    auto caller = Impl::MakeObject<CallerContent>();
    caller->stream = source;
    ASSERT_EQ(request->SetContent(caller.Get()), S_OK);

    ComPtr<IHttpContent> content;
    ASSERT_EQ(request->GetContent(content.Put()), S_OK);
    EXPECT_EQ(content->TryComputeLength(&length), S_OK);
    EXPECT_EQ(length, 6u);
    caller->lengthAnswer = S_FALSE;
    EXPECT_EQ(content->TryComputeLength(&length), S_FALSE);

    auto sink = std::make_shared<Velnor::IO::MemoryStream>();
    auto destination = Impl::NewStream(sink);
    ComPtr<ITask> task;
    ASSERT_EQ(content->CopyToAsync(destination.Get(), nullptr, task.Put()), S_OK);
    EXPECT_EQ(task->Wait(-2), E_INVALIDARG);
    Velnor::Com::ComVariant result;
    ASSERT_EQ(task->GetResult(result.Put()), S_OK);
    ASSERT_EQ(result.Get().vt, VT_I8);
    EXPECT_EQ(result.Get().llVal, 6);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sink->Data()), sink->GetLength()),
              "456789");
}

}  // namespace
