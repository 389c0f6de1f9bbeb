#include "support/scan_setup.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace Velnor::ScanDriver::Testing {

namespace fs = std::filesystem;

ScanFolder::ScanFolder() {
    std::string pattern = (fs::temp_directory_path() / "velnor-scan-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    fs::create_directories(Db());
}

ScanFolder::~ScanFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void ScanFolder::MakeSets(std::string_view gms, std::string_view gbs, std::string_view pes) {
    for (auto [set, list] : {std::pair{"gms", gms}, {"gbs", gbs}, {"pes", pes}}) {
        const fs::path file = Put(std::string(set) + ".txt", list);
        int status = 0;
        RunCommand(std::string(VELNOR_SIGMAKE_PROGRAM) + " --set " + set + " --out " +
                       Db().string() + " " + file.string(),
                   &status);
        if (status != 0) throw std::runtime_error("the generator failed for " + std::string(set));
    }
}

fs::path ScanFolder::Put(const std::string& name, std::string_view bytes) const {
    const fs::path path = path_ / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
    return path;
}

std::string RunCommand(const std::string& command, int* status) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
    std::string output;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    const int raw = ::pclose(pipe);
    if (status) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return output;
}

std::string EicarTestFile() {
    return "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}

namespace {

void Put16(std::string& b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }
void Put32(std::string& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }

}  // namespace

std::string SmallPe(std::string* sectionBytes) {
    constexpr size_t kPe = 0x40, kOptional = kPe + 24, kSection = kOptional + 224;
    constexpr size_t kRaw = 0x200, kRawSize = 0x200, kVirtualSize = 0x100;
    std::string b(kRaw + kRawSize, '\0');
    b[0] = 'M';
    b[1] = 'Z';
    Put32(b, 0x3C, kPe);
    std::memcpy(&b[kPe], "PE\0\0", 4);
    Put16(b, kPe + 4, 0x14C);          // i386
    Put16(b, kPe + 6, 1);              // one section
    Put16(b, kPe + 20, 224);           // SizeOfOptionalHeader
    Put16(b, kPe + 22, 0x0102);        // executable, 32-bit
    Put16(b, kOptional, 0x10B);        // PE32
    Put32(b, kOptional + 16, 0x1000);  // AddressOfEntryPoint
    Put32(b, kOptional + 28, 0x400000);
    Put32(b, kOptional + 32, 0x1000);  // SectionAlignment
    Put32(b, kOptional + 36, 0x200);   // FileAlignment
    Put16(b, kOptional + 40, 4);
    Put16(b, kOptional + 48, 4);
    Put32(b, kOptional + 56, 0x2000);  // SizeOfImage
    Put32(b, kOptional + 60, 0x200);   // SizeOfHeaders
    Put16(b, kOptional + 68, 2);       // GUI
    Put32(b, kOptional + 92, 16);      // NumberOfRvaAndSizes
    std::memcpy(&b[kSection], ".text", 5);
    Put32(b, kSection + 8, kVirtualSize);
    Put32(b, kSection + 12, 0x1000);
    Put32(b, kSection + 16, kRawSize);
    Put32(b, kSection + 20, kRaw);
    Put32(b, kSection + 36, 0x60000020);
    // A few instructions that return at once, then a pattern of low entropy.
    const char code[] = "\x55\x89\xE5\x31\xC0\x5D\xC3";
    std::memcpy(&b[kRaw], code, sizeof code - 1);
    for (size_t i = 16; i < kRawSize; ++i) b[kRaw + i] = static_cast<char>(i % 7);
    if (sectionBytes) *sectionBytes = b.substr(kRaw, kVirtualSize);
    return b;
}

}  // namespace Velnor::ScanDriver::Testing
