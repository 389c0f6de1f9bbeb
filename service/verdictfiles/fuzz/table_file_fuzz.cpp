// The table-file loader over arbitrary bytes, for the three record and key sizes of the
// verdict caches. A file that loads must satisfy the table's invariants and come back
// unchanged from a save's encoding.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "velnor/verdictfiles/cache_table.h"

namespace {

using namespace Velnor::VerdictFiles;

constexpr GUID kGuid = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};

template <size_t R, size_t K>
void Check(std::span<const uint8_t> bytes) {
    ScanCacheFile<R, K> table("/nonexistent/fuzz.vxc", kGuid, [] { return int64_t{0}; });
    std::string error;
    if (!table.LoadBytes(bytes, error)) {
        if (error.empty()) std::abort();  // a refusal always says why
        return;
    }
    TableFile::Contents contents;
    if (!TableFile::Decode(bytes, kGuid, R, K, contents, error)) std::abort();
    std::unique_lock<std::shared_mutex> lock(table.Mutex());
    if (table.LiveCount() + table.FreeCount() != table.SlotCount()) std::abort();
    for (size_t i = 0; i < contents.keySlots.size(); ++i) {
        typename ScanCacheFile<R, K>::Key key;
        std::copy_n(contents.keys.begin() + static_cast<ptrdiff_t>(i * K), K, key.begin());
        if (table.Find(key) != contents.keySlots[i]) std::abort();
    }
    // Re-encoding what was read gives a file that decodes to the same table.
    const std::vector<uint8_t> again = TableFile::Encode(kGuid, R, K, contents);
    TableFile::Contents second;
    if (!TableFile::Decode(again, kGuid, R, K, second, error) ||
        second.records != contents.records || second.keys != contents.keys ||
        second.keySlots != contents.keySlots || second.freeSlots != contents.freeSlots) {
        std::abort();
    }
    // The loaded table goes on working: a new key takes the oldest free slot or a new one.
    typename ScanCacheFile<R, K>::Key fresh;
    fresh.fill(0xFE);
    const size_t before = table.SlotCount();
    const auto [slot, existed] = table.FindOrAllocate(fresh);
    if (!existed && slot >= table.SlotCount()) std::abort();
    if (!existed && table.FreeCount() == 0 && table.SlotCount() > before + 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    Check<41, 16>(bytes);
    Check<41, 32>(bytes);
    Check<5, 32>(bytes);
    Check<17, 32>(bytes);
    return 0;
}
