// Signed PE images for tests, made by the tests themselves: certificates from the openssl
// tool and signatures from osslsigncode, in a private temporary folder.
//
//   "root-leaf"  a publisher under the stored root "Microsoft Test Root"
//   "other-leaf" a publisher under the stored root "Velnor Test Root"
//   "fake"       a self-made certificate that only calls itself "Microsoft Corporation"
//
// StorePath() holds both roots. Create() once per test suite, Destroy() at its end.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pe_builder.h"

namespace Umbrane::Testing {

class SignedImages {
  public:
    static std::vector<uint8_t> ReadAll(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    static void WriteAll(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }

    static void Create() {
        char pattern[] = "/tmp/signed-images-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        Dir() = pattern;
        const std::string d = Dir().string();
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        std::ofstream(Dir() / "leaf.ext") << "basicConstraints=CA:false\n"
                                             "extendedKeyUsage=codeSigning\n";
        for (std::string root : {"root", "other"}) {
            const std::string cn = root == "root" ? "Microsoft Test Root" : "Velnor Test Root";
            Shell("openssl req -x509" + ec + " -days 30 -keyout " + d + "/" + root + ".key -out " +
                  d + "/" + root + ".pem -subj '/CN=" + cn +
                  "' -addext basicConstraints=critical,CA:true"
                  " -addext keyUsage=critical,keyCertSign,cRLSign");
            const std::string leaf = d + "/" + root + "-leaf";
            Shell("openssl req" + ec + " -keyout " + leaf + ".key -out " + leaf +
                  ".csr -subj '/CN=Velnor Test Publisher'");
            Shell("openssl x509 -req -days 30 -in " + leaf + ".csr -CA " + d + "/" + root +
                  ".pem -CAkey " + d + "/" + root + ".key -CAcreateserial -extfile " + d +
                  "/leaf.ext -out " + leaf + ".pem");
        }
        Shell("openssl req -x509" + ec + " -days 30 -keyout " + d + "/fake.key -out " + d +
              "/fake.pem -subj '/CN=Microsoft Corporation' -addext extendedKeyUsage=codeSigning");
        auto store = ReadAll(Dir() / "root.pem"), other = ReadAll(Dir() / "other.pem");
        store.insert(store.end(), other.begin(), other.end());
        WriteAll(StorePath(), store);
        WriteAll(Dir() / "unsigned.exe", Unsigned());
    }

    static void Destroy() { std::filesystem::remove_all(Dir()); }

    static std::filesystem::path StorePath() { return Dir() / "store.pem"; }

    // A small valid image with a correct header checksum.
    static std::vector<uint8_t> Unsigned() {
        PeSpec spec;
        spec.sections[0].data.assign(0x400, 0xC3);
        auto bytes = BuildPe(spec);
        FixChecksum(bytes);
        return bytes;
    }

    // The unsigned image signed by the named certificate with hash "sha256" or "sha1".
    static std::vector<uint8_t> Signed(const std::string& certificate, const std::string& hash) {
        const std::string d = Dir().string();
        const std::string out = d + "/" + certificate + "-" + hash + ".exe";
        std::filesystem::remove(out);
        Shell("osslsigncode sign -certs " + d + "/" + certificate + ".pem -key " + d + "/" +
              certificate + ".key -h " + hash + " -in " + d + "/unsigned.exe -out " + out);
        return ReadAll(out);
    }

    // A copy of a signed image with one byte of its PKCS#7 signature value changed and the
    // header checksum made right again: the image digest still matches, the signature no
    // longer verifies. The value is the last field of the signer's record, so the last byte
    // of the DER structure (30 82 hi lo; the entry may be padded beyond it).
    static std::vector<uint8_t> WithDamagedSignatureValue(std::vector<uint8_t> bytes) {
        const PeImage image(
            std::make_shared<detail::RawMemoryViewImpl>(bytes.data(), bytes.size()));
        const uint64_t der = image.DataDirectory(4).VirtualAddress + 8;
        EXPECT_EQ(bytes.at(der + 1), 0x82);
        bytes.at(der + 4 + (bytes.at(der + 2) << 8 | bytes.at(der + 3)) - 1) ^= 0x55;
        FixChecksum(bytes);
        return bytes;
    }

    // A copy of a signed image with one byte of its code changed after signing, the header
    // checksum made right again: the image digest no longer matches.
    static std::vector<uint8_t> WithChangedCode(std::vector<uint8_t> bytes) {
        const PeImage image(
            std::make_shared<detail::RawMemoryViewImpl>(bytes.data(), bytes.size()));
        bytes.at(image.Sections().at(0).PointerToRawData) ^= 1;
        FixChecksum(bytes);
        return bytes;
    }

  private:
    static std::filesystem::path& Dir() {
        static std::filesystem::path dir;
        return dir;
    }

    static void Shell(const std::string& command) {
        ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
    }
};

}  // namespace Umbrane::Testing
