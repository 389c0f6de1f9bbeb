#include "intent_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/text.h"
#include "platform/unique_fd.h"
#include "velnor/seams/quarantine_archive.h"

namespace Velnor::Threats {

namespace {

constexpr std::string_view kIntentExtension = ".intent";

std::string IntentPath(const std::string& folder, const std::u16string& id) {
    return folder + "/" + platform::ToUtf8(id) + platform::ToUtf8(Seams::kQuarantineArchiveSuffix) +
           std::string(kIntentExtension);
}

std::string Hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

std::optional<std::string> Unhex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < text.size(); i += 2) {
        int high = digit(text[i]), low = digit(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>((high << 4) | low);
    }
    return out;
}

}  // namespace

bool WriteIntent(const std::string& folder, const std::u16string& id, const Intent& intent) {
    const ::Quarantine& row = intent.row;
    const PackedIdentity& identity = intent.identity;
    std::vector<std::string> fields = {
        platform::ToUtf8(row.Name),         platform::ToUtf8(row.Reason),
        std::to_string(row.Date),           std::to_string(row.Size),
        row.IsSigned ? "1" : "0",           platform::ToUtf8(row.MD5Hash),
        std::to_string(identity.device),    std::to_string(identity.inode),
        platform::ToUtf8(identity.md5),     std::to_string(identity.size),
        std::to_string(identity.modifiedNs), std::to_string(intent.owner),
        std::to_string(intent.fileOwner),   std::to_string(identity.changedNs),
        std::to_string(identity.type),      identity.onOverlay ? "1" : "0"};
    std::string text;
    for (const std::string& field : fields) text += Hex(field) + "\n";
    const std::string path = IntentPath(folder, id);
    const std::string temporary = folder + "/." + path.substr(folder.size() + 1) + ".tmp";
    platform::UniqueFd file(
        open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return false;
    bool written = write(file.Get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                   fsync(file.Get()) == 0;
    file.Reset();
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::optional<Intent> ReadIntent(const std::string& folder, const std::u16string& id) {
    std::ifstream in(IntentPath(folder, id));
    std::vector<std::string> fields;
    for (std::string line; std::getline(in, line);) {
        std::optional<std::string> field = Unhex(line);
        if (!field) return std::nullopt;
        fields.push_back(std::move(*field));
    }
    // 11 fields at first, then the owners, then the rest of the file's identity (an
    // intent without it names a file only by device and inode).
    if (fields.size() != 11 && fields.size() != 13 && fields.size() != 16) return std::nullopt;
    try {
        Intent intent;
        intent.row.Id = id;
        intent.row.Name = platform::FromUtf8(fields[0]);
        intent.row.Reason = platform::FromUtf8(fields[1]);
        intent.row.Date = std::stoll(fields[2]);
        intent.row.Size = std::stoll(fields[3]);
        intent.row.IsSigned = fields[4] == "1";
        intent.row.MD5Hash = platform::FromUtf8(fields[5]);
        intent.identity.device = static_cast<dev_t>(std::stoull(fields[6]));
        intent.identity.inode = static_cast<ino_t>(std::stoull(fields[7]));
        intent.identity.md5 = platform::FromUtf8(fields[8]);
        intent.identity.size = std::stoll(fields[9]);
        intent.identity.modifiedNs = std::stoll(fields[10]);
        if (fields.size() >= 13) {
            intent.owner = static_cast<uid_t>(std::stoul(fields[11]));
            intent.fileOwner = static_cast<uid_t>(std::stoul(fields[12]));
        }
        if (fields.size() == 16) {
            intent.identity.changedNs = std::stoll(fields[13]);
            intent.identity.type = static_cast<uint32_t>(std::stoul(fields[14]));
            intent.identity.onOverlay = fields[15] == "1";
        }
        return intent;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool RemoveIntent(const std::string& folder, const std::u16string& id) {
    return unlink(IntentPath(folder, id).c_str()) == 0;
}

bool HasIntent(const std::string& folder, const std::u16string& id) {
    struct stat st {};
    return lstat(IntentPath(folder, id).c_str(), &st) == 0;
}

std::optional<std::u16string> IntentId(const std::string& fileName) {
    std::string tail =
        platform::ToUtf8(Seams::kQuarantineArchiveSuffix) + std::string(kIntentExtension);
    if (fileName.size() <= tail.size() || !fileName.ends_with(tail) || fileName.front() == '.') {
        return std::nullopt;
    }
    return platform::FromUtf8(fileName.substr(0, fileName.size() - tail.size()));
}

}  // namespace Velnor::Threats
