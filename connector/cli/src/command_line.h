// The command line of Velnor.Connector.Cli: a command word and its options.
//
// Word mode: "scan --type=quick --path="/x y"" (options with two hyphens, "name" or
// "name=value", a value in double quotes loses them). Slash mode, the deprecated form: the
// first argument begins with "/" and every argument is a bare option. Names and the command
// are lower-cased (A-Z only); a repeated option or a word-mode argument without the hyphens
// makes the whole line unusable (an empty command).
#pragma once

#include <string>
#include <vector>

namespace ConnectorCli {

struct Option {
    std::u16string name;   // lower-cased
    std::u16string value;  // as typed, outer quotes removed
};

struct ParsedCommandLine {
    std::u16string command;  // lower-cased; empty when the line gave nothing usable
    std::vector<Option> options;
    bool slashMode = false;
};

ParsedCommandLine ParseArguments(const std::vector<std::u16string>& arguments);

// A-Z to a-z; every other character stays.
std::u16string ToLower(std::u16string text);
bool EqualsIgnoreCase(const std::u16string& a, const std::u16string& b);
// The first option of that name (lower-cased first); one with empty name and value when
// there is none.
Option FindOption(const ParsedCommandLine& line, const std::u16string& name);
bool HasOption(const ParsedCommandLine& line, const std::u16string& name);
// The text before the last "\" or "/"; empty when there is none.
std::u16string GetDirectoryName(const std::u16string& path);

}  // namespace ConnectorCli
