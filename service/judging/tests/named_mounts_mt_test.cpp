// The mount table asked from many threads while the rules they ask with keep changing (each
// change reads the table again, on whichever thread asks first): no thread is ever told to
// skip the name of a file on a mount that its own rules relate to.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "velnor/volumes/volume.h"
#include "named_mounts.h"

namespace Velnor::Judging {
namespace {

class TableSource final : public Velnor::Volumes::VolumeSource {
  public:
    bool ReadMountInfo(std::string& text, int&) override {
        text =
            "1 0 8:1 / / rw - ext4 /dev/vda rw\n"
            "20 1 0:5 / /proc rw - proc proc rw\n"
            "30 1 0:30 / /srv/data rw - tmpfs tmpfs rw\n"
            "31 1 0:31 / /srv/other rw - tmpfs tmpfs rw\n";
        return true;
    }
    std::optional<Velnor::Volumes::ProbeFacts> Probe(const std::string&) override {
        return std::nullopt;
    }
    std::optional<Velnor::Volumes::SpaceFacts> StatFs(const std::string&) override {
        return std::nullopt;
    }
};

TEST(NamedMountsThreads, NoThreadSkipsANameItsOwnRulesMayMatch) {
    Velnor::Volumes::ScopedVolumeSource scope(std::make_shared<TableSource>());
    NamedMounts mounts({});
    using Rows = ExclusionList::Rows;
    // Each rule set relates to one of the two mounts and not the other.
    const std::shared_ptr<const Rows> sets[] = {
        std::make_shared<const Rows>(Rows{{u"/srv/data/", 0, u""}}),
        std::make_shared<const Rows>(Rows{{u"/srv/other/x.bin", 0, u""}}),
    };
    const uint64_t relatedTo[] = {30, 31};
    std::atomic<int> wrong{0};
    std::atomic<int> skipped{0};
    std::vector<std::thread> askers;
    for (int t = 0; t < 6; ++t) {
        askers.emplace_back([&, t] {
            for (int i = 0; i < 20000; ++i) {
                const int set = (i / (t + 1)) % 2;
                if (!mounts.MayName(relatedTo[set], u"/var/lib/velnor", sets[set])) ++wrong;
                if (!mounts.MayName(1, u"/var/lib/velnor", sets[set])) ++wrong;
                if (!mounts.MayName(relatedTo[1 - set], u"/var/lib/velnor", sets[set])) ++skipped;
            }
        });
    }
    for (std::thread& asker : askers) asker.join();
    EXPECT_EQ(wrong, 0);
    // The table served some answers that skip the name, between its readings.
    EXPECT_GT(skipped, 0);
}

}  // namespace
}  // namespace Velnor::Judging
