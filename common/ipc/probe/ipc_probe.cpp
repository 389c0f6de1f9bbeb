// velnor-ipc-probe: a user-side program in miniature. It links only velnor_ipc, the way the
// console tool, the UI, the tray and the plug-ins do, and touches what they touch (a
// request envelope on the wire, a GUID, text, the time and a pipe), so that its
// dynamic dependencies are those of every such program. The link dependency test reads
// them with ldd.
#include <cstdio>
#include <string>

#include "ipc/envelopes.h"
#include "ipc/pipe.h"
#include "kestrin/guid.h"
#include "kestrin/string_util.h"
#include "platform/text.h"
#include "velnor/date_time.h"

int main(int argc, char**) {
    const SerializedObject request = ServiceRequest::MakeSimple(ServiceRequestKind::GetSystemInfo);
    const ServiceRequest parsed(request);
    const std::u16string id = Kestrin::Guid::NewGuidString();
    const std::string upper = platform::ToUtf8(Kestrin::StringUtil::ToUpper(id));
    Kestrin::Pipe pipe(u"\\\\.\\pipe\\velnor-probe", Kestrin::Pipe::ClientEnd, 3);
    // Only asked to connect when told to: the test runs it for ldd alone.
    const bool connected = argc > 1 && pipe.Connect();
    std::printf("%d %s %d %lld\n", static_cast<int>(parsed.Kind), upper.c_str(), connected,
                static_cast<long long>(DateTime::UtcNow().GetTicks()));
    return 0;
}
