// Certificate, name and chain wrappers over certificates the test makes itself.
#include "umbrane/cryptography/x509.h"

#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "platform/testing/test_certificates.h"

namespace {

using namespace Umbrane::Cryptography;
using testing_support::CertificateSpec;
using testing_support::MakeCertificate;

X509Certificate Wrap(const testing_support::Certificate& made) {
    return X509Certificate::Share(made.x509.get());
}

TEST(X509Name, SimpleNameFollowsItsOrderOfPreference) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> subject;
        std::string simple;
    };
    const Case cases[] = {
        {{{"C", "TR"}, {"O", "Org"}, {"OU", "Unit"}}, "Unit"},
        {{{"emailAddress", "a@b.example"}}, "a@b.example"},
        {{{"O", "Org"}}, "Org"},
        {{{"CN", "First"}, {"CN", "Second"}}, "First"},
        {{{"C", "TR"}}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) {
        CertificateSpec spec;
        spec.subject = c.subject;
        const X509Certificate certificate = Wrap(MakeCertificate(spec));
        EXPECT_EQ(certificate.GetSubjectName().GetSimpleName(), c.simple);
        EXPECT_EQ(certificate.GetSubjectName().GetEntries().size(), c.subject.size());
    }
}

TEST(X509Name, EntriesCarryIdentifierShortNameAndValue) {
    CertificateSpec spec;
    spec.subject = {{"C", "TR"}, {"CN", "Name"}, {"1.2.3.4.5.6.7", "odd"}};
    const X509Certificate certificate = Wrap(MakeCertificate(spec));
    const X500DistinguishedName& name = certificate.GetSubjectName();
    EXPECT_EQ(name.GetName(), "/C=TR/CN=Name/1.2.3.4.5.6.7=odd");
    ASSERT_EQ(name.GetEntries().size(), 3u);
    EXPECT_EQ(name.GetEntries()[1].GetOid(), "2.5.4.3");
    EXPECT_EQ(name.GetEntries()[1].GetShortName(), "CN");
    EXPECT_EQ(name.GetEntries()[1].GetValue(), "Name");
    // An identifier OpenSSL has no name for stands in for its own short name.
    EXPECT_EQ(name.GetEntries()[2].GetShortName(), "1.2.3.4.5.6.7");
    EXPECT_EQ(&name.FindByShortName("OU"), &X500DistinguishedNameEntry::Empty());
    EXPECT_EQ(name.FindByOid("2.5.4.6").GetValue(), "TR");
}

TEST(X509Certificate, CopiesOutEveryField) {
    CertificateSpec spec;
    spec.notBefore = 1577836800;  // 2020-01-01 00:00:00 UTC
    spec.serial = 0x1234;
    const auto made = MakeCertificate(spec);
    const X509Certificate certificate = Wrap(made);

    EXPECT_EQ(certificate.GetNotBefore().GetTicks(), 637134336000000000u);
    EXPECT_EQ(certificate.GetNotBefore().GetKind(), DateTimeKind::Utc);
    EXPECT_EQ(certificate.GetNotAfter().GetYear(), 2100);
    EXPECT_EQ(certificate.GetVersion(), 3);
    EXPECT_EQ(certificate.GetSerialNumber(), (std::vector<uint8_t>{0x12, 0x34}));
    EXPECT_EQ(certificate.GetThumbprint().size(), 20u);
    EXPECT_EQ(certificate.GetSignatureAlgorithm(), "1.2.840.10045.4.3.2");  // ecdsa-with-SHA256
    EXPECT_EQ(certificate.GetIssuerName().GetName(), "/CN=Test");
    EXPECT_FALSE(certificate.GetPublicKey().empty());

    // The DER round-trips, and a decoded copy reports the same.
    const auto& der = certificate.GetRawData();
    const X509Certificate decoded = X509Certificate::Decode(der.data(), der.size());
    EXPECT_EQ(decoded.GetThumbprint(), certificate.GetThumbprint());
    EXPECT_EQ(decoded.GetPublicKey(), certificate.GetPublicKey());
}

TEST(X509Certificate, NoCertificateGivesTheEmptyForms) {
    const X509Certificate none;
    EXPECT_EQ(none.GetVersion(), 0);
    EXPECT_EQ(none.GetNotAfter().GetRaw(), 0u);
    EXPECT_TRUE(none.GetRawData().empty());
    EXPECT_TRUE(none.GetSubjectName().GetEntries().empty());
    EXPECT_EQ(X509Certificate::Decode("junk", 4).Get(), nullptr);
}

TEST(X509Certificate, NamesKeepTheirCertificateAlive) {
    X500DistinguishedName name;
    {
        const auto made = MakeCertificate({});
        name = Wrap(made).GetSubjectName();
    }
    // The certificate went with its last holder other than the name; the name's structure
    // must still be readable.
    EXPECT_EQ(X509_NAME_entry_count(name.Get()), 1);
}

TEST(X509Chain, CountsIteratesAndAnswersOutsideIndexes) {
    STACK_OF(X509)* stack = sk_X509_new_null();
    CertificateSpec first;
    first.subject = {{"CN", "one"}};
    CertificateSpec second;
    second.subject = {{"CN", "two"}};
    for (const auto& spec : {first, second}) {
        const auto made = MakeCertificate(spec);
        X509_up_ref(made.x509.get());
        sk_X509_push(stack, made.x509.get());
    }
    const X509Chain chain = X509Chain::Owning(stack);
    EXPECT_EQ(chain.Count(), 2);
    std::vector<std::string> names;
    for (const X509Certificate& certificate : chain) {
        names.push_back(certificate.GetSubjectName().GetSimpleName());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(chain.GetCertificate(-1).Get(), nullptr);
    EXPECT_EQ(chain.GetCertificate(2).Get(), nullptr);
    EXPECT_EQ(X509Chain().Count(), 0);
}

TEST(OpenSslNames, ObjectIdentifiersAndDigests) {
    const auto object = OpenSsl::ObjectFromText("2.5.4.3");
    ASSERT_TRUE(object);
    EXPECT_EQ(OpenSsl::ToDottedText(object.Get()), "2.5.4.3");
    EXPECT_EQ(OpenSsl::ToShortName(object.Get()), "CN");
    EXPECT_EQ(OpenSsl::ToLongName(object.Get()), "commonName");
    EXPECT_FALSE(OpenSsl::ObjectFromText("commonName"));  // numeric form only

    EXPECT_EQ(OpenSsl::Evp::FromNid(NID_sha256).GetName(), "SHA256");
    EXPECT_EQ(OpenSsl::Evp::FromNid(NID_sha256).GetSize(), 32u);
    EXPECT_EQ(OpenSsl::Evp::FromNid(NID_commonName).Get(), nullptr);
    EXPECT_EQ(OpenSsl::Evp().GetName(), "");
}

}  // namespace
