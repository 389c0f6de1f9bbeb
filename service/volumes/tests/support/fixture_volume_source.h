// Volume facts from tables instead of the running system, for the tests of the volume
// table and of what reads it.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "velnor/volumes/volume.h"

namespace fs_test {

class FixtureVolumeSource : public Kestrin::IO::VolumeSource {
  public:
    bool ReadMountInfo(std::string& text, int& error) override {
        if (failWith) {
            error = failWith;
            return false;
        }
        text = mountInfo;
        return true;
    }
    std::optional<Kestrin::IO::ProbeFacts> Probe(const std::string& device) override {
        auto it = probes.find(device);
        if (it == probes.end()) return std::nullopt;
        return it->second;
    }
    std::optional<Kestrin::IO::SpaceFacts> StatFs(const std::string& mountPoint) override {
        auto it = spaces.find(mountPoint);
        if (it == spaces.end()) return std::nullopt;
        return it->second;
    }

    std::string mountInfo;
    int failWith = 0;  // errno value of a failing mount table
    std::map<std::string, Kestrin::IO::ProbeFacts> probes;
    std::map<std::string, Kestrin::IO::SpaceFacts> spaces;
};

}  // namespace fs_test
