// The certificate, name, entry, identifier and chain objects.
#include <gtest/gtest.h>

#include "platform/testing/test_certificates.h"
#include "umbrane/cryptography/x509.h"
#include "umbrane/impl/creators.h"
#include "velnor/com/com_helpers.h"

namespace {

using platform::com::ComPtr;
using platform::com::MakeBstr;
using namespace Umbrane;
using testing_support::CertificateSpec;

std::u16string Take(BSTR text) {
    std::u16string value = text != nullptr ? std::u16string(text) : u"(null)";
    SysFreeString(text);
    return value;
}

ComPtr<IX509Certificate> Certificate(const CertificateSpec& spec) {
    const auto made = testing_support::MakeCertificate(spec);
    return Impl::NewX509Certificate(Cryptography::X509Certificate::Share(made.x509.get()));
}

TEST(CertificateObjects, NamesEntriesAndIdentifiers) {
    CertificateSpec spec;
    spec.subject = {{"O", "Org"}, {"1.2.3.4.5", "odd"}};
    const auto certificate = Certificate(spec);
    int32_t version = 0;
    certificate->GetVersion(&version);
    EXPECT_EQ(version, 3);
    uint64_t notBefore = 0;
    ASSERT_EQ(certificate->GetNotBefore(&notBefore), S_OK);
    EXPECT_EQ(notBefore, 637134336000000000u - 504911232000000000u);  // 2020-01-01 as FILETIME

    ComPtr<IX500DistinguishedName> subject;
    ASSERT_EQ(certificate->GetSubjectName(subject.Put()), S_OK);
    BSTR text = nullptr;
    subject->GetSimpleName(&text);
    EXPECT_EQ(Take(text), u"Org");
    subject->GetName(&text);
    EXPECT_EQ(Take(text), u"/O=Org/1.2.3.4.5=odd");

    ComPtr<IX500DistinguishedNameEntry> entry;
    EXPECT_EQ(subject->FindByShortName(MakeBstr(u"CN").get(), entry.Put()), E_FAIL);
    EXPECT_EQ(subject->FindByShortName(nullptr, entry.Put()), E_INVALIDARG);
    ComPtr<IOid> commonName;
    {
        // An identifier object made from an entry: 2.5.4.10 is the organisation.
        ASSERT_EQ(subject->FindByShortName(MakeBstr(u"O").get(), entry.Put()), S_OK);
        ASSERT_EQ(entry->GetOid(commonName.Put()), S_OK);
        commonName->GetValue(&text);
        EXPECT_EQ(Take(text), u"2.5.4.10");
        commonName->GetLongName(&text);
        EXPECT_EQ(Take(text), u"organizationName");
    }
    ComPtr<IX500DistinguishedNameEntry> found;
    EXPECT_EQ(subject->FindByOid(commonName.Get(), found.Put()), S_OK);

    VARIANT item;
    VariantInit(&item);
    EXPECT_EQ(subject->GetItem(2, &item), E_BOUNDS);
    EXPECT_EQ(subject->GetItem(-1, &item), E_BOUNDS);
    ASSERT_EQ(subject->GetItem(1, &item), S_OK);
    auto odd = ComPtr<IUnknown>(item.punkVal).As<IX500DistinguishedNameEntry>();
    VariantClear(&item);
    odd->GetShortName(&text);
    EXPECT_EQ(Take(text), u"1.2.3.4.5");  // OpenSSL has no name for it
    ComPtr<IEnumVARIANT> none;
    EXPECT_EQ(subject->GetEnumerator(none.Put()), E_NOTIMPL);
}

TEST(CertificateObjects, ChainItemsAndEnumeration) {
    STACK_OF(X509)* stack = sk_X509_new_null();
    for (const char* name : {"leaf", "root"}) {
        CertificateSpec spec;
        spec.subject = {{"CN", name}};
        const auto made = testing_support::MakeCertificate(spec);
        X509_up_ref(made.x509.get());
        sk_X509_push(stack, made.x509.get());
    }
    const auto chain = Impl::NewX509Chain(Cryptography::X509Chain::Owning(stack));
    EXPECT_FALSE(chain.As<IReadOnlyList>());  // its own identifier only
    int32_t count = 0;
    chain->GetCount(&count);
    EXPECT_EQ(count, 2);

    std::vector<std::u16string> names;
    ComPtr<IEnumVARIANT> items;
    ASSERT_EQ(chain->GetEnumerator(items.Put()), S_OK);
    for (const auto& item : Velnor::Com::ComRange{items.Get()}) {
        auto certificate = ComPtr<IUnknown>(item.Get().punkVal).As<IX509Certificate>();
        ComPtr<IX500DistinguishedName> subject;
        certificate->GetSubjectName(subject.Put());
        BSTR text = nullptr;
        subject->GetSimpleName(&text);
        names.push_back(Take(text));
    }
    EXPECT_EQ(names, (std::vector<std::u16string>{u"leaf", u"root"}));

    VARIANT item;
    VariantInit(&item);
    ASSERT_EQ(chain->GetItem(-1, &item), S_OK);
    auto empty = ComPtr<IUnknown>(item.punkVal).As<IX509Certificate>();
    VariantClear(&item);
    int32_t version = -1;
    empty->GetVersion(&version);
    EXPECT_EQ(version, 0);
    SAFEARRAY* raw = nullptr;
    ASSERT_EQ(empty->GetRawData(&raw), S_OK);
    EXPECT_TRUE(platform::com::ByteArrayView(raw).empty());
    SafeArrayDestroy(raw);
}

}  // namespace
