// Test support: a private scratch folder, files, the `7z` tool as an oracle, and a tar
// writer for members the tool will not make (climbing names, links).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sevenzip_test {

// A fresh folder, removed with everything in it when the object goes.
class ScratchFolder {
  public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
// Every path below folder (relative, sorted), folders included.
std::vector<std::string> ListTree(const std::string& folder);

// Runs a shell command; returns its exit status and puts its standard output in *output.
int Shell(const std::string& command, std::string* output = nullptr);
// Runs the 7z tool with arguments (already quoted), failing the test when it fails.
std::string SevenZipTool(const std::string& arguments);

// The standard anti-malware test file.
std::string EicarText();

// A ustar archive built member by member.
class TarWriter {
  public:
    void File(const std::string& name, const std::string& data, uint32_t mode = 0644);
    void Folder(const std::string& name);
    void Link(const std::string& name, const std::string& target, bool hard = false);
    std::string Bytes() const;

  private:
    void Header(const std::string& name, uint64_t size, char type, const std::string& link,
                uint32_t mode);
    std::string bytes_;
};

}  // namespace sevenzip_test
