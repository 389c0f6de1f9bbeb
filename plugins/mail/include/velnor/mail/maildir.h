// One Maildir as the mail plug-in handles it: the messages of new/ and cur/, and the move of
// a flagged message, with its new header, into the ".INFECTED" folder beside them.
//
// Every folder is opened without following a symbolic link; a message is a regular file
// opened the same way. A move never loses the message: the new file is written in
// .INFECTED/tmp, synced, linked into .INFECTED/new or .INFECTED/cur (never over another
// file), the folder synced, and only then the original removed (and only while its name
// still names the file that was read). One Maildir object is used by one thread at a time.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Velnor::Mail {

inline constexpr char kInfectedFolder[] = ".INFECTED";

enum class Subfolder { New, Cur };

const char* SubfolderName(Subfolder sub);

// An open message: its descriptor, its status and the start of its bytes.
struct OpenMessage {
    ~OpenMessage();
    int fd = -1;
    struct stat status {};
    std::string head;  // the first bytes, enough for the header block (see ParseHeaders)
};

class Maildir {
  public:
    // Opens the Maildir at root (its new/ and cur/ must be folders); nullopt with the reason
    // in *error otherwise, also when a component is a symbolic link.
    static std::unique_ptr<Maildir> Open(const std::string& root, std::string* error);
    ~Maildir();
    Maildir(const Maildir&) = delete;
    Maildir& operator=(const Maildir&) = delete;

    const std::string& Root() const noexcept { return root_; }
    // True for the plug-in's own ".INFECTED" folder, whose flagged messages stay where they are.
    bool IsInfectedFolder() const;

    // The names of the messages in the subfolder (regular entries not starting with ".").
    std::vector<std::string> List(Subfolder sub) const;
    // The message whose unique name (the file name before its ":") is unique, in new/ or
    // cur/; false when neither holds it.
    bool Locate(std::string_view unique, Subfolder& sub, std::string& name) const;

    // Whether the subfolder's entry `name` is the file `status` describes (not through a link).
    bool Holds(Subfolder sub, const std::string& name, const struct stat& status) const;

    enum class OpenFailure { None, Missing, NotAMessage, Unreadable };
    // Opens a message; null with the reason when it is missing, not a regular file (a link,
    // a folder) or cannot be read now; *failure, when given, says which.
    std::unique_ptr<OpenMessage> OpenMessageFile(Subfolder sub, const std::string& name,
                                                 std::string* error,
                                                 OpenFailure* failure = nullptr) const;

    // Writes header followed by the message's bytes from bodyOffset on into
    // .INFECTED/<sub>/<name> (another unique name when that exists), then removes the
    // original. Returns the new file's path, or nullopt with the reason; on failure the
    // original is untouched and no partial file is left.
    std::optional<std::string> MoveToInfected(Subfolder sub, const std::string& name,
                                              const OpenMessage& message,
                                              const std::string& header, size_t bodyOffset,
                                              std::string* error);

    // The same for a message that stays in this folder: the new file goes beside the
    // original under a fresh unique name (the information part kept), then the original is
    // removed. Mail clients take a file's bytes as fixed, so a changed message is a new one.
    std::optional<std::string> ReplaceInPlace(Subfolder sub, const std::string& name,
                                              const OpenMessage& message, const std::string& header,
                                              size_t bodyOffset, std::string* error);

  private:
    Maildir(std::string root, int rootFd, int newFd, int curFd)
        : root_(std::move(root)), rootFd_(rootFd), newFd_(newFd), curFd_(curFd) {}
    int SubFd(Subfolder sub) const { return sub == Subfolder::New ? newFd_ : curFd_; }
    // Writes the copy into target (a Maildir folder: tmp/ and sub made when missing), then
    // removes the original; targetPath names target in the result.
    std::optional<std::string> PlaceCopy(int target, const std::string& targetPath, Subfolder sub,
                                         const std::string& name, const OpenMessage& message,
                                         const std::string& header, size_t bodyOffset,
                                         std::string* error);

    std::string root_;
    int rootFd_ = -1, newFd_ = -1, curFd_ = -1;
};

// A unique Maildir file name: seconds, pid, a counter and random bits, and the host.
std::string UniqueMessageName();

}  // namespace Velnor::Mail
