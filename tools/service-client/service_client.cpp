// velnor-service-client: asks the running protection service one request and prints the
// answer by field name. Used to show a service answering; see kUsage for the command line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "ipc/envelopes.h"
#include "ipc/pipe.h"

namespace {

constexpr char kUsage[] =
    "Usage: velnor-service-client [--wait SECONDS] [--request KIND]\n"
    "\n"
    "Sends one request to the protection service and prints its answer, one field a line.\n"
    "\n"
    "  --request KIND   the request kind, a number (default 36, GetSystemInfo); only kinds\n"
    "                   without an argument can be sent\n"
    "  --wait SECONDS   keep trying to reach the service for up to SECONDS (default 0: one\n"
    "                   try)\n"
    "  --help           this text\n"
    "\n"
    "The service listens at $VELNOR_ROOT/run/velnor/velnor; VELNOR_ROOT is empty (the real\n"
    "root) for an installed service, or the folder a test run was installed into.\n"
    "\n"
    "Exit status: 0 the service answered; 1 it could not be reached, or the connection or\n"
    "the answer broke; 2 bad arguments; 3 the service sent the empty reply (it refused the\n"
    "request, the request failed, or the kind has no answer).\n";

const std::u16string kRequestPipe = u"\\\\.\\pipe\\velnor";

struct Options {
    int waitSeconds = 0;
    int kind = static_cast<int>(ServiceRequestKind::GetSystemInfo);
    bool help = false;
};

// A whole decimal number in [min, max]; std::invalid_argument naming the option otherwise.
int ParseNumber(const std::string& option, const std::string& text, long min, long max) {
    size_t used = 0;
    long value = 0;
    try {
        value = std::stol(text, &used, 10);
    } catch (const std::exception&) {
        used = 0;
    }
    if (text.empty() || used != text.size() || value < min || value > max) {
        throw std::invalid_argument(option + " takes a whole number from " +
                                    std::to_string(min) + " to " + std::to_string(max) +
                                    ", not \"" + text + "\"");
    }
    return static_cast<int>(value);
}

Options ParseArguments(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--wait") {
            options.waitSeconds = ParseNumber(arg, value(), 0, 3600);
        } else if (arg == "--request") {
            options.kind = ParseNumber(arg, value(), INT32_MIN, INT32_MAX);
        } else {
            throw std::invalid_argument("unknown argument \"" + arg + "\"");
        }
    }
    const auto kind = static_cast<ServiceRequestKind>(options.kind);
    if (!options.help && ServiceRequest::NewArgument(kind) != nullptr) {
        throw std::invalid_argument("request " + std::to_string(options.kind) + " (" +
                                    KindName(kind) +
                                    ") carries an argument, which this client cannot send");
    }
    return options;
}

std::string KindText(int kind, const char* name) {
    return std::to_string(kind) + " (" + (name ? name : "not a known kind") + ")";
}

// Passwords and secrets are never shown, only whether one was sent.
bool IsSecret(std::string_view field) {
    return field.find("Password") != field.npos || field.find("Secret") != field.npos;
}

// Each field of the argument on a line of its own: "Name: value".
template <class T>
void PrintFields(const T& argument) {
    T::WireFields([&](const char* name, auto member) {
        const auto& value = argument.*member;
        std::cout << name << ": ";
        if constexpr (requires { value.empty(); }) {
            if (IsSecret(name)) {
                std::cout << (value.empty() ? "(none)" : "(sent, not shown)") << '\n';
                return;
            }
        }
        wire::PrintValue(std::cout, value);
        std::cout << '\n';
    });
}

template <class T>
void PrintArgument(const ServiceResponse& response) {
    if constexpr (!std::is_void_v<T>) {
        if (auto argument = response.ArgumentAs<T>()) PrintFields(*argument);
    }
}

void PrintResponse(const ServiceResponse& response) {
    const int kind = static_cast<int>(response.Kind);
    std::cout << "Response: " << KindText(kind, KindName(response.Kind)) << '\n';
#define VELNOR_CLIENT_PRINT_(number, name, Class) \
    case ServiceResponseKind::name:               \
        PrintArgument<Class>(response);           \
        break;
    switch (response.Kind) {
        VELNOR_RESPONSE_KINDS(VELNOR_CLIENT_PRINT_)
        default:
            break;
    }
#undef VELNOR_CLIENT_PRINT_
    std::cout.flush();
}

int Ask(const Options& options) {
    const auto kind = static_cast<ServiceRequestKind>(options.kind);
    const std::string request = KindText(options.kind, KindName(kind));
    const std::string socket = Kestrin::SocketPathOf(kRequestPipe);
    Kestrin::Pipe pipe(kRequestPipe, Kestrin::Pipe::ClientEnd, 3);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(options.waitSeconds);
    while (!pipe.Connect()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            const char* root = std::getenv("VELNOR_ROOT");
            std::fprintf(stderr,
                         "velnor-service-client: no service answers at %s (VELNOR_ROOT is %s%s%s",
                         socket.c_str(), root ? "\"" : "", root ? root : "not set: the real root",
                         root ? "\"" : "");
            if (options.waitSeconds > 0) std::fprintf(stderr, "; tried for %d s", options.waitSeconds);
            std::fprintf(stderr,
                         ").\nStart the service, or set VELNOR_ROOT to the folder it was "
                         "installed into.\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    if (!pipe.WriteMessage(ServiceRequest::MakeSimple(kind))) {
        std::fprintf(stderr, "velnor-service-client: request %s could not be sent to %s.\n",
                     request.c_str(), socket.c_str());
        return 1;
    }
    const SerializedObject reply = pipe.ReadMessage();
    if (reply.Empty() && pipe.GetState() != Kestrin::Pipe::Connected) {
        std::fprintf(stderr, "velnor-service-client: the service closed the connection without "
                             "answering request %s.\n",
                     request.c_str());
        return 1;
    }
    if (reply.Empty()) {
        std::fprintf(stderr,
                     "velnor-service-client: the service sent the empty reply to request %s: it "
                     "refused it (a privileged kind asked by a user who is neither root nor an "
                     "administrator, or a kind it does not know), the request failed, or the "
                     "kind has no answer. The service log tells which.\n",
                     request.c_str());
        return 3;
    }
    try {
        ServiceResponse response;
        BinaryReader reader(reply);
        response.Deserialize(reader);
        PrintResponse(response);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "velnor-service-client: malformed answer to request %s: %s\n",
                     request.c_str(), error.what());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        options = ParseArguments(argc, argv);
    } catch (const std::invalid_argument& error) {
        std::fprintf(stderr, "velnor-service-client: %s\n(--help shows the usage)\n",
                     error.what());
        return 2;
    }
    if (options.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    return Ask(options);
}
