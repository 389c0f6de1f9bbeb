#include "command_line.h"

namespace ConnectorCli {

std::u16string ToLower(std::u16string text) {
    for (char16_t& c : text) {
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    }
    return text;
}

bool EqualsIgnoreCase(const std::u16string& a, const std::u16string& b) {
    return ToLower(a) == ToLower(b);
}

ParsedCommandLine ParseArguments(const std::vector<std::u16string>& arguments) {
    ParsedCommandLine line;
    if (arguments.empty()) return line;
    line.slashMode = !arguments[0].empty() && arguments[0][0] == u'/';
    line.command = ToLower(arguments[0]);
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::u16string& argument = arguments[i];
        Option option;
        if (line.slashMode) {
            option.name = ToLower(argument);
        } else {
            if (argument.size() < 2 || argument[0] != u'-' || argument[1] != u'-') return {};
            const size_t equals = argument.find(u'=', 2);
            if (equals == std::u16string::npos) {
                option.name = ToLower(argument.substr(2));
            } else {
                option.name = ToLower(argument.substr(2, equals - 2));
                option.value = argument.substr(equals + 1);
                if (option.value.size() >= 2 && option.value.front() == u'"' &&
                    option.value.back() == u'"') {
                    option.value = option.value.substr(1, option.value.size() - 2);
                }
            }
        }
        if (HasOption(line, option.name)) return {};
        line.options.push_back(std::move(option));
    }
    return line;
}

Option FindOption(const ParsedCommandLine& line, const std::u16string& name) {
    const std::u16string wanted = ToLower(name);
    for (const Option& option : line.options) {
        if (option.name == wanted) return option;
    }
    return {};
}

bool HasOption(const ParsedCommandLine& line, const std::u16string& name) {
    const std::u16string wanted = ToLower(name);
    for (const Option& option : line.options) {
        if (option.name == wanted) return true;
    }
    return false;
}

std::u16string GetDirectoryName(const std::u16string& path) {
    const size_t last = path.find_last_of(u"\\/");
    return last == std::u16string::npos ? std::u16string() : path.substr(0, last);
}

}  // namespace ConnectorCli
