#include "velnor/cloud/package_signature.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>

namespace Velnor::Cloud {
namespace {

// A package signature is a few hundred bytes; anything larger is not one.
constexpr std::uintmax_t kMaxSignatureBytes = 16384;

std::optional<std::string> Sha256Hex(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                     EVP_MD_CTX_free);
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

}  // namespace

std::optional<std::string> PackageDigestList(const std::string& folder) {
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
        if (relative == kPackageSignatureName) continue;
        files.emplace(relative, walk->path());
    }
    std::string list;
    for (const auto& [relative, path] : files) {
        const std::optional<std::string> digest = Sha256Hex(path);
        if (!digest) return std::nullopt;
        list += *digest + "  " + relative + "\n";
    }
    return list;
}

bool VerifyPackage(const std::string& folder, const std::string& publicKeyFile) {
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
    const std::optional<std::string> list = PackageDigestList(folder);
    if (!list || signature.empty()) return false;

    FILE* keyFile = std::fopen(publicKeyFile.c_str(), "re");
    if (keyFile == nullptr) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_PUBKEY(keyFile, nullptr, nullptr, nullptr), EVP_PKEY_free);
    std::fclose(keyFile);
    if (!key) return false;

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                     EVP_MD_CTX_free);
    if (!context) return false;
    EVP_PKEY_CTX* keyContext = nullptr;
    if (EVP_PKEY_is_a(key.get(), "ED25519")) {
        if (EVP_DigestVerifyInit(context.get(), &keyContext, nullptr, nullptr, key.get()) != 1)
            return false;
    } else if (EVP_PKEY_is_a(key.get(), "RSA")) {
        if (EVP_DigestVerifyInit(context.get(), &keyContext, EVP_sha256(), nullptr, key.get()) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PSS_PADDING) != 1 ||
            EVP_PKEY_CTX_set_rsa_pss_saltlen(keyContext, RSA_PSS_SALTLEN_AUTO) != 1)
            return false;
    } else {
        return false;  // no other key type is accepted
    }
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(),
                            reinterpret_cast<const unsigned char*>(list->data()),
                            list->size()) == 1;
}

}  // namespace Velnor::Cloud
