#include "password_command.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

#include "commands.h"
#include "ipc/envelopes.h"
#include "ipc/pipe.h"
#include "platform/text.h"

namespace ConnectorCli {

namespace {

const std::u16string kRequestPipe = u"\\\\.\\pipe\\velnor";
// A service that is starting is given this long to take the connection.
constexpr auto kConnectLimit = std::chrono::seconds(5);
constexpr int kReplyLimitMs = 30000;

template <class Text>
void Wipe(Text& text) {
    std::fill(text.begin(), text.end(), typename Text::value_type{});
    text.clear();
}

// The terminal's settings while its echo is off, given back by a stop signal too: a user
// who presses Ctrl-C at the prompt keeps a terminal that shows what is typed.
struct termios gSavedTerminal {};
int gTerminal = -1;

void RestoreTerminalAndStop(int signal) {
    if (gTerminal >= 0) ::tcsetattr(gTerminal, TCSAFLUSH, &gSavedTerminal);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

class EchoOff {
  public:
    explicit EchoOff(int fd) {
        if (::tcgetattr(fd, &gSavedTerminal) != 0) return;
        gTerminal = fd;
        struct sigaction restore {};
        restore.sa_handler = RestoreTerminalAndStop;
        for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &restore, &previous_[i]);
        struct termios quiet = gSavedTerminal;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    ~EchoOff() {
        if (gTerminal < 0) return;
        ::tcsetattr(gTerminal, TCSAFLUSH, &gSavedTerminal);
        gTerminal = -1;
        for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

  private:
    static constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGQUIT};
    struct sigaction previous_[3] {};
};

// Asks for the password on a terminal (twice: a typing error must not set a password
// nobody knows), or reads the first line of other input.
bool ReadNewPassword(int input, std::string& password, std::ostream& out, std::ostream& prompts) {
    const auto sayUnread = [&] {
        out << "No password was read: standard input gives it as one line of at most "
            << kPasswordLimit << " bytes; nothing was changed." << std::endl;
    };
    if (!::isatty(input)) {
        if (ReadSecretLine(input, password)) return true;
        sayUnread();
        return false;
    }
    std::string again;
    prompts << "New settings password: " << std::flush;
    bool read = ReadSecretLine(input, password);
    prompts << std::endl;
    if (read) {
        prompts << "The same again: " << std::flush;
        read = ReadSecretLine(input, again);
        prompts << std::endl;
    }
    if (!read) {
        Wipe(again);
        sayUnread();
        return false;
    }
    const bool same = password == again;
    Wipe(again);
    if (!same) {
        out << "The two passwords differ; nothing was changed." << std::endl;
        return false;
    }
    return true;
}

enum class Outcome { Changed, Refused, NotTaken, NoService, Broken };

// One request and its reply on the connected pipe; an empty reply while the connection
// stands is the service's refusal.
bool Ask(Kestrin::Pipe& pipe, const SerializedObject& request, ServiceResponse& response,
         bool& refused) {
    refused = false;
    if (!pipe.WriteMessage(request)) return false;
    const SerializedObject reply = pipe.ReadMessage();
    if (reply.Empty()) {
        refused = pipe.GetState() == Kestrin::Pipe::Connected;
        return false;
    }
    try {
        BinaryReader reader(reply);
        response.Deserialize(reader);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

Outcome Store(const std::u16string& password) {
    Kestrin::Pipe pipe(kRequestPipe, Kestrin::Pipe::ClientEnd, 3);
    if (!Kestrin::ConnectWithin(pipe, kConnectLimit)) return Outcome::NoService;
    pipe.SetIdleTimeout(kReplyLimitMs);
    ServiceUserPassword argument;
    argument.Password = password;
    const SerializedObject set = ServiceRequest::Make<ServiceRequestKind::SetSettingsPassword>(argument);
    const SerializedObject check =
        ServiceRequest::Make<ServiceRequestKind::VerifySettingsPassword>(argument);
    Wipe(argument.Password);
    ServiceResponse response;
    bool refused = false;
    if (!Ask(pipe, set, response, refused)) return refused ? Outcome::Refused : Outcome::Broken;
    if (response.Kind != ServiceResponseKind::UserPassword) return Outcome::Broken;
    // Read back: the service now takes the new password.
    if (!Ask(pipe, check, response, refused)) return Outcome::Broken;
    const auto answer = response.ArgumentAs<ServiceVerifySettingsPasswordResponse>();
    if (!answer) return Outcome::Broken;
    return answer->IsValid ? Outcome::Changed : Outcome::NotTaken;
}

}  // namespace

bool ReadSecretLine(int input, std::string& text) {
    Wipe(text);
    std::unique_ptr<EchoOff> quiet;
    if (::isatty(input)) quiet = std::make_unique<EchoOff>(input);
    bool any = false;
    bool tooLong = false;
    for (;;) {
        char byte = 0;
        const ssize_t got = ::read(input, &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        any = true;
        if (byte == '\n') break;
        if (text.size() < kPasswordLimit + 1) {
            text.push_back(byte);
        } else {
            tooLong = true;  // read to the line's end all the same, keeping nothing more
        }
        byte = 0;
    }
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (tooLong || text.size() > kPasswordLimit) {
        Wipe(text);
        return false;
    }
    return any;
}

bool RunPasswordCommand(const ParsedCommandLine& line, int input, std::ostream& out,
                        std::ostream& prompts) {
    const bool setOnly = line.options.size() == 1 && line.options[0].name == u"set";
    if (!setOnly || !line.options[0].value.empty()) {
        if (HasOption(line, u"set") && !FindOption(line, u"set").value.empty()) {
            out << "The password is read from standard input, never from the command line, "
                   "where every user sees it: give --set alone; nothing was changed."
                << std::endl;
        } else {
            out << "Usage: Velnor.Connector.Cli password --set (the new settings password is "
                   "read from standard input)"
                << std::endl;
        }
        return false;
    }
    std::string typed;
    if (!ReadNewPassword(input, typed, out, prompts)) return false;
    if (typed.empty()) {
        out << "The settings password may not be empty; nothing was changed." << std::endl;
        return false;
    }
    std::u16string password = platform::FromUtf8(typed);
    Wipe(typed);
    const Outcome outcome = Store(password);
    Wipe(password);
    switch (outcome) {
        case Outcome::Changed:
            out << "The settings password was changed." << std::endl;
            return true;
        case Outcome::Refused:
            out << "The service refused: only root and the members of its administrator group "
                   "(the setting adminGroup, velnor(8)) may set the settings password."
                << std::endl;
            return false;
        case Outcome::NotTaken:
            out << "The service stored the password but does not take it; set it again." << std::endl;
            return false;
        case Outcome::NoService:
            SayServiceNotRunning(out);
            return false;
        case Outcome::Broken:
            break;
    }
    out << "The protection service did not answer in time, or the connection to it broke; the "
           "password may not have changed."
        << std::endl;
    return false;
}

}  // namespace ConnectorCli
