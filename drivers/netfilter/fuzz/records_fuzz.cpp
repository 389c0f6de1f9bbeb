// The device socket's framing: requests as the daemon reads them and answers as the
// client reads them; what decodes must encode back to the same bytes, and the records of
// a batch must lie inside it and cover it exactly, or none is handed out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "netfilter/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    if (auto request = netfilter::DecodeRequest(bytes)) {
        auto again = netfilter::EncodeRequest(*request);
        if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
        netfilter::DecodeHeader(request->header);
        netfilter::DecodeAddress(request->address);
        netfilter::DecodeProgram(request->data);
    }
    netfilter::RecordReader reader(bytes);
    size_t covered = reader.Batch() ? netfilter::kBatchPrefix : 0, records = 0;
    for (std::span<const uint8_t> record; reader.Next(record); ++records) {
        if (record.data() < data || record.data() + record.size() > data + size) std::abort();
        covered += record.size() + (reader.Batch() ? netfilter::kRecordPrefix : 0);
    }
    if (reader.Broken() ? records != 0 : covered != size) std::abort();
    if (auto answer = netfilter::DecodeAnswer(bytes)) {
        auto again = netfilter::EncodeAnswer(*answer);
        if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
    }
    return 0;
}
