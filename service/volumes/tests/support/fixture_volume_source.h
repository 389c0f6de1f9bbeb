// Volume facts from tables instead of the running system, for the tests of the volume
// table and of what reads it.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "velnor/volumes/volume.h"

namespace fs_test {

class FixtureVolumeSource : public Velnor::Volumes::VolumeSource {
  public:
    bool ReadMountInfo(std::string& text, int& error) override {
        if (failWith) {
            error = failWith;
            return false;
        }
        text = mountInfo;
        return true;
    }
    std::optional<Velnor::Volumes::ProbeFacts> Probe(const std::string& device) override {
        auto it = probes.find(device);
        if (it == probes.end()) return std::nullopt;
        return it->second;
    }
    std::optional<Velnor::Volumes::SpaceFacts> StatFs(const std::string& mountPoint) override {
        auto it = spaces.find(mountPoint);
        if (it == spaces.end()) return std::nullopt;
        return it->second;
    }

    std::string mountInfo;
    int failWith = 0;  // errno value of a failing mount table
    std::map<std::string, Velnor::Volumes::ProbeFacts> probes;
    std::map<std::string, Velnor::Volumes::SpaceFacts> spaces;
};

}  // namespace fs_test
