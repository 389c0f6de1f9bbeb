// Reads a volume image the way an investigation of a disk would: every directory that can
// be reached (within a budget), and a few path lookups. Errors are expected; crashes, leaks,
// hangs and undefined behaviour are not.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "velnor/io/stream.h"
#include "velnor/volumes/fat32.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using Kestrin::Util::Fat32Api;
    try {
        Fat32Api volume(std::make_unique<Velnor::IO::MemoryStream>(data, size));
        for (const char16_t* path : {u"", u"\\Program Files\\A long file name.txt",
                                     u"\\PROGRA~1\\ALONGF~1.TXT", u"\\Many\\x", u"README.TXT"}) {
            try {
                volume.FindEntry(path);
            } catch (const Velnor::Volumes::Fat32Error&) {
            }
        }
        std::deque<uint32_t> pending{volume.Geometry().rootCluster};
        for (int budget = 64; budget > 0 && !pending.empty(); --budget) {
            const uint32_t cluster = pending.front();
            pending.pop_front();
            try {
                auto directory = volume.OpenDirectory(cluster, u"", nullptr);
                for (const auto& [name, entry] : directory->children) {
                    if (entry->isDirectory)
                        pending.push_back(entry->firstCluster);
                    else if (volume.IsInUse(entry->firstCluster))
                        volume.ChainLength(entry->firstCluster);
                }
            } catch (const Velnor::Volumes::Fat32Error&) {
            }
        }
    } catch (const Velnor::Volumes::Fat32Error&) {
    }
    return 0;
}
