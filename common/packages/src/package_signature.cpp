#include "velnor/cloud/package_signature.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>

namespace Velnor::Cloud {
namespace {

// A package signature is a few hundred bytes; anything larger is not one.
constexpr std::uintmax_t kMaxSignatureBytes = 16384;

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

std::optional<std::string> Sha256Hex(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    DigestContext context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return std::nullopt;
    char buffer[65536];
    while (in) {
        in.read(buffer, sizeof buffer);
        if (in.gcount() > 0 &&
            EVP_DigestUpdate(context.get(), buffer, static_cast<size_t>(in.gcount())) != 1)
            return std::nullopt;
    }
    if (in.bad()) return std::nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1) return std::nullopt;
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

const char* KindName(PackageKind kind) {
    return kind == PackageKind::Program ? "program" : "database";
}

Key ReadKey(const std::string& file, bool privateKey) {
    Key key(nullptr, EVP_PKEY_free);
    FILE* in = std::fopen(file.c_str(), "re");
    if (in == nullptr) return key;
    key.reset(privateKey ? PEM_read_PrivateKey(in, nullptr, nullptr, nullptr)
                         : PEM_read_PUBKEY(in, nullptr, nullptr, nullptr));
    std::fclose(in);
    return key;
}

// Prepares context for signing or verifying with key: Ed25519 as it is, RSA with PSS over
// SHA-256. False for any other key type.
bool InitForKey(EVP_MD_CTX* context, EVP_PKEY* key, bool sign) {
    EVP_PKEY_CTX* keyContext = nullptr;
    if (EVP_PKEY_is_a(key, "ED25519")) {
        return (sign ? EVP_DigestSignInit(context, &keyContext, nullptr, nullptr, key)
                     : EVP_DigestVerifyInit(context, &keyContext, nullptr, nullptr, key)) == 1;
    }
    if (!EVP_PKEY_is_a(key, "RSA")) return false;
    return (sign ? EVP_DigestSignInit(context, &keyContext, EVP_sha256(), nullptr, key)
                 : EVP_DigestVerifyInit(context, &keyContext, EVP_sha256(), nullptr, key)) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PSS_PADDING) == 1 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(
               keyContext, sign ? RSA_PSS_SALTLEN_DIGEST : RSA_PSS_SALTLEN_AUTO) == 1;
}

const unsigned char* Bytes(const std::string& text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

std::optional<PackageKind> ParsePackageKind(std::string_view text) {
    if (text == "program") return PackageKind::Program;
    if (text == "database") return PackageKind::Database;
    return std::nullopt;
}

std::optional<std::string> PackageSignedList(const std::string& folder, PackageKind kind,
                                             int64_t version) {
    std::error_code error;
    std::map<std::string, std::filesystem::path> files;  // sorted by relative path bytes
    std::filesystem::recursive_directory_iterator walk(folder, error), end;
    if (error) return std::nullopt;
    for (; walk != end; walk.increment(error)) {
        if (error) return std::nullopt;
        const std::filesystem::file_status status = walk->symlink_status(error);
        if (error) return std::nullopt;
        if (std::filesystem::is_directory(status)) continue;
        if (!std::filesystem::is_regular_file(status)) return std::nullopt;
        const std::string relative = walk->path().lexically_relative(folder).string();
        if (std::any_of(relative.begin(), relative.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
            return std::nullopt;
        if (relative == kPackageSignatureName) continue;
        files.emplace(relative, walk->path());
    }
    std::string list = std::string("velnor-package 1\nkind ") + KindName(kind) + "\nversion " +
                       std::to_string(version) + "\n";
    for (const auto& [relative, path] : files) {
        const std::optional<std::string> digest = Sha256Hex(path);
        if (!digest) return std::nullopt;
        list += *digest + "  " + relative + "\n";
    }
    return list;
}

bool VerifyPackage(const std::string& folder, PackageKind kind, int64_t version,
                   const std::string& publicKeyFile) {
    if (publicKeyFile.empty()) return false;
    const std::filesystem::path signaturePath =
        std::filesystem::path(folder) / kPackageSignatureName;
    std::error_code error;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(signaturePath, error)) ||
        std::filesystem::file_size(signaturePath, error) > kMaxSignatureBytes || error)
        return false;
    std::ifstream in(signaturePath, std::ios::binary);
    const std::string signature((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
    const std::optional<std::string> list = PackageSignedList(folder, kind, version);
    if (!list || signature.empty()) return false;
    const Key key = ReadKey(publicKeyFile, false);
    DigestContext context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!key || !context || !InitForKey(context.get(), key.get(), false)) return false;
    return EVP_DigestVerify(context.get(), Bytes(signature), signature.size(), Bytes(*list),
                            list->size()) == 1;
}

std::string SignPackage(const std::string& folder, PackageKind kind, int64_t version,
                        const std::string& privateKeyFile) {
    const Key key = ReadKey(privateKeyFile, true);
    if (!key) return "cannot read a PEM private key from " + privateKeyFile;
    const std::optional<std::string> list = PackageSignedList(folder, kind, version);
    if (!list) {
        return "cannot list " + folder +
               " (a file that cannot be read, a link or a device, or a name with a control "
               "character)";
    }
    DigestContext context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || !InitForKey(context.get(), key.get(), true))
        return "the key is neither Ed25519 nor RSA";
    size_t size = 0;
    if (EVP_DigestSign(context.get(), nullptr, &size, Bytes(*list), list->size()) != 1)
        return "the signature cannot be made";
    std::string signature(size, '\0');
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       Bytes(*list), list->size()) != 1)
        return "the signature cannot be made";
    signature.resize(size);
    const std::string path = (std::filesystem::path(folder) / kPackageSignatureName).string();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(signature.data(), static_cast<std::streamsize>(signature.size()));
    out.close();
    if (!out) return "cannot write " + path;
    return {};
}

}  // namespace Velnor::Cloud
