#include "support/fat_image.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace fat_test {

namespace {

std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string Capture(const std::string& command, int* status) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return output;
    std::array<char, 4096> block;
    size_t n;
    while ((n = fread(block.data(), 1, block.size(), pipe)) > 0) output.append(block.data(), n);
    const int rc = ::pclose(pipe);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return output;
}

}  // namespace

std::string FatImage::ManyName(int i) { return "Many a long name " + std::to_string(i) + ".dat"; }

FatImage::FatImage() {
    image_ = folder_.Path() + "/volume.img";
    const std::string files = folder_.Path() + "/files";
    std::filesystem::create_directories(files + "/many");
    std::ofstream(files + "/hello.txt") << "hello\n";
    std::ofstream(files + "/big.bin") << std::string(5000, 'x');
    for (int i = 0; i < kManyFiles; ++i) std::ofstream(files + "/many/" + ManyName(i)) << i;

    const std::string img = Quote(image_);
    const std::string script =
        "mkfs.fat -F 32 -S 512 -s 1 -C --invariant " + img + " 34000 >/dev/null && " + "mmd -i " +
        img + " '::/Program Files' '::/Program Files/Sub dir' ::/Many && " + "mcopy -i " + img +
        " " + Quote(files + "/hello.txt") + " '::/Program Files/A long file name.txt' && " +
        "mcopy -i " + img + " " + Quote(files + "/big.bin") + " ::/README.TXT && " + "mcopy -i " +
        img + " " + Quote(files + "/hello.txt") + " ::/NOEXT && " + "mcopy -i " + img + " " +
        Quote(files) + "/many/* ::/Many/";
    if (Run(script) != 0) throw std::runtime_error("could not make the FAT image");
}

int FatImage::Run(const std::string& command) const {
    const int rc = std::system(("MTOOLS_SKIP_CHECK=1 " + command).c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::vector<uint8_t> FatImage::Bytes() const {
    std::ifstream in(image_, std::ios::binary);
    std::vector<uint8_t> bytes(std::filesystem::file_size(image_));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

uint32_t FatImage::ShowFatFirstCluster(const std::string& mtoolsPath) const {
    int status = 0;
    const std::string out = Capture(
        "MTOOLS_SKIP_CHECK=1 mshowfat -i " + Quote(image_) + " " + Quote(mtoolsPath), &status);
    const size_t open = out.find('<');
    if (status != 0 || open == std::string::npos) return 0;
    return static_cast<uint32_t>(std::stoul(out.substr(open + 1)));
}

bool FatImage::FsckClean(std::string* output) const {
    int status = 0;
    const std::string out = Capture("fsck.fat -n " + Quote(image_) + " 2>&1", &status);
    if (output) *output = out;
    return status == 0;
}

}  // namespace fat_test
