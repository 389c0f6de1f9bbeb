// The system event log. One entry is one syslog line under the source's name as identity
// (facility daemon); when the process runs from a console or under our foreground runner
// rather than under systemd, the line is also written to standard output as
// "<source>: <text>", so that whoever started the program sees its progress.
//
// Writes never fail towards the caller: a log that cannot be written is skipped.
// Safe from any thread; each entry is written whole.
#pragma once

#include <functional>
#include <string_view>

namespace platform::eventlog {

enum class Level { Information, Warning, Error };

void Write(std::string_view source, Level level, std::string_view text);

// Also called with every entry (tests, and tools that show the log); pass an empty
// function to stop. Any thread; the observer runs on the writing thread.
using Observer = std::function<void(std::string_view source, Level level, std::string_view text)>;
void SetObserver(Observer observer);

}  // namespace platform::eventlog
