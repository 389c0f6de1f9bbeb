// The name a file was opened or found under, for the scans that judge it through its
// descriptor. A caller that knows the name gives it; one that would have to ask the kernel
// for it (a system call while the opener waits) gives a way to read it instead, and the
// name is read the first time something asks for it, at most once. Most opens are judged
// without their name: no rule can name the file, and nothing is reported.
//
// Threads: one at a time (the judging thread); a copy reads on its own.
#pragma once

#include <functional>
#include <string>
#include <utility>

namespace Velnor::Judging {

class FileName {
  public:
    FileName() = default;
    // A known name; empty: none known.
    FileName(std::u16string known)
        : text_(std::move(known)) {}  // NOLINT(google-explicit-constructor)
    // A name read on request, by `read` (an empty text: none known). `read` must work for
    // as long as the name may be asked for: the caller's descriptor stays open that long.
    explicit FileName(std::function<std::u16string()> read) : read_(std::move(read)) {}

    const std::u16string& Get() const {
        if (read_) {
            text_ = read_();
            read_ = nullptr;
        }
        return text_;
    }
    // Asking costs nothing: the name was given, or read already.
    bool Known() const { return !read_; }

  private:
    mutable std::u16string text_;
    mutable std::function<std::u16string()> read_;
};

}  // namespace Velnor::Judging
