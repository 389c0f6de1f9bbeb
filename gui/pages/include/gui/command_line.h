// The command words of the main user interface and the parse of an argument list against
// them. The same parse serves the program's own arguments and those a second start
// forwards. The argument list is taken as it is: a "-path" value is one path, whatever
// characters it holds ("|" is a legal file-name character); several paths are given as
// several "-path" options.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

namespace Velnor::Gui {

struct OptionSpec {
    int32_t Id = 0;
    QString Name;
    QString Description;
};

struct CommandRecord {
    int32_t Type = 0;
    QString Word;
    QString Description;
    std::vector<OptionSpec> Options;
};

struct OptionValue {
    int32_t Id = 0;
    QString Name;
    QString Description;
    QString Value;
};

enum CommandType : int32_t {
    kNoCommand = 0,
    kScanCommand = 1,
    kSettingsCommand = 2,
    kHelpCommand = 3,
    kQuarantineCommand = 4,
    kLogsCommand = 5,
    kDisableNotificationsCommand = 6,
    kUpdateCommand = 7,
    kAboutCommand = 8,
    kScanRemovableDrivesCommand = 10,
};

inline constexpr int32_t kPathOption = 1;

// Dialog ids of the pages a command opens.
inline constexpr int kHomePage = 175;
inline constexpr int kScanPage = 186;
inline constexpr int kScanProgressPage = 181;
inline constexpr int kUpdatePage = 204;
inline constexpr int kQuarantinePage = 180;
inline constexpr int kAboutPage = 579;
inline constexpr int kHelpPage = 174;
inline constexpr int kSettingsPage = 188;

class CommandLine {
  public:
    CommandLine();

    // The command words in table order; words compare exactly, case-sensitively.
    static const std::vector<CommandRecord>& Table();

    // Parses the arguments (the first is the program). True when all of it was understood;
    // an unknown word leaves no command, and a bad option pair (odd count, an option the
    // command does not know) keeps the command and the options before it.
    bool Parse(const QStringList& arguments);

    const QString& ProgramPath() const noexcept { return program_path_; }
    const CommandRecord& Command() const noexcept { return command_; }
    const std::vector<OptionValue>& Options() const noexcept { return options_; }

    // The "-path" values that name a file or folder: empty and relative paths are dropped
    // (the service resolves nothing against our current folder).
    QStringList ScanPaths() const;
    // The page the command opens: the home page for no command, "logs" and
    // "disableNotifications".
    int TargetPage() const;

  private:
    QString program_path_;
    CommandRecord command_;
    std::vector<OptionValue> options_;
};

}  // namespace Velnor::Gui
