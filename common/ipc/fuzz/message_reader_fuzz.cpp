// Reads arbitrary bytes as a request, a response, an event and a stored-value record. The
// reader must never read outside the message nor crash; whatever it accepts must write back
// to bytes that read again to the very same message.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ipc/envelopes.h"

namespace {

template <class Envelope>
void Check(const SerializedObject& message) {
    Envelope first;
    try {
        BinaryReader reader(message);
        first.Deserialize(reader);
    } catch (const MessageFormatError&) {
        return;
    }
    const SerializedObject written = SerializeMessage(first);
    Envelope second;
    BinaryReader again(written);
    second.Deserialize(again);  // must not throw: the writer made these bytes
    const SerializedObject rewritten = SerializeMessage(second);
    if (again.Position() != written.Length() || rewritten.Length() != written.Length() ||
        (written.Length() != 0 &&
         std::memcmp(written.Data(), rewritten.Data(), written.Length()) != 0)) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const SerializedObject message(data, size);
    Check<ServiceRequest>(message);
    Check<ServiceResponse>(message);
    Check<ServiceEvent>(message);
    try {
        ServiceEncrptionStruct record(data, size);
    } catch (const MessageFormatError&) {
    }
    return 0;
}
