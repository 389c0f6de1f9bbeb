#include "gui/command_line.h"

#include <QDir>

namespace Velnor::Gui {

CommandLine::CommandLine() = default;

const std::vector<CommandRecord>& CommandLine::Table() {
    static const std::vector<CommandRecord> table = {
        {kScanCommand, "scan", {}, {{kPathOption, "-path", {}}}},
        {kSettingsCommand, "settings", {}, {}},
        {kHelpCommand, "help", {}, {}},
        {kQuarantineCommand, "quarantine", {}, {}},
        {kUpdateCommand, "update", {}, {}},
        {kLogsCommand, "logs", {}, {}},
        {kDisableNotificationsCommand, "disableNotifications", {}, {}},
        {kAboutCommand, "about", {}, {}},
        {kScanRemovableDrivesCommand, "scanRemovableDrives", {}, {}},
    };
    return table;
}

bool CommandLine::Parse(const QStringList& arguments) {
    program_path_ = arguments.value(0);
    command_ = CommandRecord();
    options_.clear();
    if (arguments.size() < 2) return true;
    const CommandRecord* match = nullptr;
    for (const CommandRecord& record : Table()) {
        if (record.Word == arguments[1]) {
            match = &record;
            break;
        }
    }
    if (!match) return false;
    command_ = *match;
    // Options come in name-and-value pairs.
    if (arguments.size() % 2 != 0) return false;
    for (qsizetype i = 2; i + 1 < arguments.size(); i += 2) {
        const OptionSpec* spec = nullptr;
        for (const OptionSpec& option : command_.Options) {
            if (option.Name == arguments[i]) spec = &option;
        }
        if (!spec) return false;
        options_.push_back({spec->Id, spec->Name, spec->Description, arguments[i + 1]});
    }
    return true;
}

QStringList CommandLine::ScanPaths() const {
    QStringList paths;
    for (const OptionValue& option : options_) {
        if (option.Id != kPathOption) continue;
        if (option.Value.isEmpty() || !QDir::isAbsolutePath(option.Value)) continue;
        paths << option.Value;
    }
    return paths;
}

int CommandLine::TargetPage() const {
    switch (command_.Type) {
        case kScanCommand:
            return ScanPaths().isEmpty() ? kScanPage : kScanProgressPage;
        case kScanRemovableDrivesCommand:
            return kScanProgressPage;
        case kSettingsCommand:
            return kSettingsPage;
        case kHelpCommand:
            return kHelpPage;
        case kQuarantineCommand:
            return kQuarantinePage;
        case kUpdateCommand:
            return kUpdatePage;
        case kAboutCommand:
            return kAboutPage;
        default:
            return kHomePage;
    }
}

}  // namespace Velnor::Gui
