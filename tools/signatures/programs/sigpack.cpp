// velnor-sigpack: signs an update package's folder for the service's update client: writes
// FOLDER/package.sig over the package's signed list (kind, version, every file's digest).
//
//   velnor-sigpack --key PRIVATE_KEY.pem --kind program|database --version N FOLDER
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

#include "velnor/cloud/package_signature.h"
#include "velnor/signatures/tool_main.h"

namespace {

constexpr char kUsage[] =
    "Usage: velnor-sigpack --key PRIVATE_KEY.pem --kind program|database --version N FOLDER\n"
    "\n"
    "Signs an update package before it is packed: writes FOLDER/package.sig, the signature\n"
    "over the package's signed list (its kind, its version and the SHA-256 of every file in\n"
    "FOLDER), made with the update publisher's private key (PEM, Ed25519 or RSA; RSA signs\n"
    "with PSS and SHA-256). FOLDER is the package's version folder, named with N: the\n"
    "program build for a program package, the database version for a complete database,\n"
    "a single database package or a patch. Any file changed, added or removed afterwards,\n"
    "or the package offered under another kind or version, fails the service's check.\n"
    "\n"
    "Exit status: 0 signed; 1 an error (named on standard error).\n";

int Run(int argc, char** argv) {
    std::string key, folder, kindText;
    std::optional<Velnor::Cloud::PackageKind> kind;
    std::optional<uint32_t> version;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--", 0) != 0) {
            if (!folder.empty()) throw std::runtime_error("one FOLDER only");
            folder = arg;
            continue;
        }
        if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
        const char* value = argv[++i];
        if (arg == "--key") {
            key = value;
        } else if (arg == "--kind") {
            kindText = value;
            kind = Velnor::Cloud::ParsePackageKind(kindText);
            if (!kind) throw std::runtime_error(std::string("unknown kind ") + value);
        } else if (arg == "--version") {
            version = Velnor::Signatures::ParseNumberArgument(value, INT32_MAX);
        } else {
            throw std::runtime_error("unknown option " + arg);
        }
    }
    if (key.empty() || !kind || !version || folder.empty())
        throw std::runtime_error("--key, --kind, --version and FOLDER are required");
    const std::string failure = Velnor::Cloud::SignPackage(folder, *kind, *version, key);
    if (!failure.empty()) throw std::runtime_error(failure);
    std::printf("signed %s: %s package, version %u\n", folder.c_str(), kindText.c_str(), *version);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return Velnor::Signatures::RunTool("velnor-sigpack", kUsage, argc, argv, Run);
}
