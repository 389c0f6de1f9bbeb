// HTTP request reassembly over the engine's parser: the input is cut into segments (each
// led by a length byte) of two connections, fed in turn; every URL that comes out is
// canonicalised. The table must stay within its bounds.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "velnor/engine/engine_library.h"
#include "host_canonical.h"
#include "http_sessions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace Velnor::NetFilter;
    static Velnor::Engine::EngineLibrary engine(UMBRANE_LIBRARY_PATH);
    ConnectionTable table(engine);
    uint8_t ip[20] = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, 6, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
    uint8_t tcp[20] = {0xC3, 0x50, 0, 80, 0, 0, 0, 1, 0, 0, 0, 1, 0x50, 0x18};
    size_t at = 0;
    int turn = 0;
    while (at < size) {
        const uint8_t lead = data[at++];
        const size_t length = std::min<size_t>(size - at, size_t(lead & 0x7F) * 4 + 1);
        tcp[1] = uint8_t(0x50 + (turn++ & 1));
        tcp[13] = lead & 0x80 ? 0x19 : 0x18;  // some segments end their connection
        std::vector<std::string> urls;
        if (table.OnHttpPayload(MakeConnectionKey(ip, tcp, data + at, length), &urls)) {
            if (urls.empty() || urls[0].size() > kMaxHost) std::abort();
            for (const std::string& url : urls) {
                if (url.size() > kMaxHost + kMaxUrl) std::abort();
                std::string host;
                ParseUrl(url, &host);
            }
        }
        if (table.Size() > kMaxConnections || table.Bytes() > kMaxTableBytes) std::abort();
        at += length;
    }
    return 0;
}
