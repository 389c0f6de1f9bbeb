// Which messages of one Maildir the checker has judged, by their Maildir unique name (the
// file name before its ":" information part), so that a message is judged once whether the
// mail client has moved it from new/ to cur/ or changed its flags meanwhile.
//
// The record is kept across runs in a file of one unique name per line, written by appending
// whole lines; a last line without its line end (a run cut off while writing) is ignored.
// Opening it forgets the names of messages no longer in new/ or cur/ and rewrites the file
// (a new file renamed into place), so it does not grow with mail long gone.
//
// Threads: any member from any thread; one lock guards the set and the file.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace Velnor::Mail {

// The unique part of a Maildir file name: everything before the first ":".
std::string_view UniqueNameOf(std::string_view fileName);

// Where the record of the Maildir at root is kept: $XDG_STATE_HOME/velnor/mail/ (default
// ~/.local/state/velnor/mail/), one file per Maildir named by a hash of its real path.
// Empty when neither XDG_STATE_HOME nor HOME names an absolute folder, or root cannot be
// resolved.
std::string JudgedRecordPath(const std::string& root);

class JudgedMessages {
  public:
    // The record in file (made with its folders, 0700, when missing), keeping only the names
    // in present. An empty file path, or a file that cannot be written, gives a record kept
    // in memory only (*error then says why).
    static std::unique_ptr<JudgedMessages> Open(const std::string& file,
                                                const std::set<std::string>& present,
                                                std::string* error);
    ~JudgedMessages();
    JudgedMessages(const JudgedMessages&) = delete;
    JudgedMessages& operator=(const JudgedMessages&) = delete;

    bool Contains(std::string_view unique) const;
    // Records the name; false when it was already there. A name with a line break is kept in
    // memory only.
    bool Add(std::string_view unique);
    size_t Size() const;

  private:
    JudgedMessages(int fd, std::set<std::string, std::less<>> names)
        : fd_(fd), names_(std::move(names)) {}

    mutable std::mutex lock_;
    int fd_ = -1;
    std::set<std::string, std::less<>> names_;
};

}  // namespace Velnor::Mail
