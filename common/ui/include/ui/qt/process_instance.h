// Starts another program or opens a document or web address for the desktop programs.
//
// A program is started from its absolute path with an argument list, never through a
// shell and never looked up on PATH, so no part of a path or argument can change what
// runs. Documents and web addresses go to the desktop's handler (QDesktopServices).
#pragma once

#include <QString>
#include <QStringList>

#include <memory>

namespace Velnor::details {

class ProcessInstance {
  public:
    static std::shared_ptr<ProcessInstance> Create() { return std::make_shared<ProcessInstance>(); }

    // True: a file that is not an executable program, or a web address, is opened by the
    // desktop's handler for it. False: File must be a program.
    bool UseShell = true;
    QString WorkingFolder;  // empty: the caller's current folder
    QString File;           // absolute program or document path, or a web address
    QStringList Parameters;

    // True when a process of our own was started (its id is then ProcessId). Opening a
    // document or address through the desktop gives false even when it opens, as the
    // process that shows it is not ours. Empty or relative paths give false.
    bool Start();
    qint64 ProcessId() const noexcept { return pid_; }

  private:
    qint64 pid_ = 0;
};

}  // namespace Velnor::details
