// The removable-drive control: the known removable drives, the watcher thread, and what an
// arrival or a removal sets off.
#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>

#include "velnor/volumes/mount_table_watch.h"
#include "platform/text.h"
#include "velnor/removable/removable_drives.h"

namespace Velnor::Removable {

namespace {

// A udev monitor of block devices from the kernel's own announcements (there may be no
// udevd to pass them on); null when the netlink socket is not available.
struct UdevMonitor {
    udev* context = nullptr;
    udev_monitor* monitor = nullptr;

    UdevMonitor() {
        context = udev_new();
        if (context == nullptr) return;
        monitor = udev_monitor_new_from_netlink(context, "kernel");
        if (monitor == nullptr ||
            udev_monitor_filter_add_match_subsystem_devtype(monitor, "block", nullptr) < 0 ||
            udev_monitor_enable_receiving(monitor) < 0) {
            Release();
        }
    }
    ~UdevMonitor() {
        Release();
        if (context != nullptr) udev_unref(context);
    }
    UdevMonitor(const UdevMonitor&) = delete;
    UdevMonitor& operator=(const UdevMonitor&) = delete;

    void Release() {
        if (monitor != nullptr) udev_monitor_unref(monitor);
        monitor = nullptr;
    }
    int Descriptor() const { return monitor != nullptr ? udev_monitor_get_fd(monitor) : -1; }
    void Drain() {
        while (udev_device* device = udev_monitor_receive_device(monitor)) udev_device_unref(device);
    }
};

class RemovableControl final : public Seams::RemovableDriveControl {
    static constexpr std::chrono::milliseconds kLongestDelay{2000};

  public:
    RemovableControl(const Seams::ServiceSite& site, Seams::RemovableDriveHost& host,
                     RemovableControlOptions options)
        : site_(site),
          host_(host),
          settle_(options.settle),
          inventory_(std::move(options.inventory)),
          stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          mountTable_(std::move(options.mountTable)) {}

    ~RemovableControl() override {
        if (mountTable_) mountTable_->Unlisten(listener_);
        if (stop_ >= 0) {
            const uint64_t one = 1;
            [[maybe_unused]] ssize_t written = ::write(stop_, &one, sizeof one);
        }
        if (thread_.joinable()) thread_.join();
        if (stop_ >= 0) ::close(stop_);
        if (mounts_ >= 0) ::close(mounts_);
    }

    void Start() override {
        if (thread_.joinable() || stop_ < 0) return;
        // The watches open before the drives are listed, so that no change falls between.
        udev_ = std::make_unique<UdevMonitor>();
        if (udev_->Descriptor() < 0) {
            site_.log("Removable drives: no device monitor; mount changes still watched");
        }
        // The process's watch of its mount table tells of each change through mounts_.
        mounts_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (!mountTable_) mountTable_ = std::make_shared<const Velnor::Volumes::MountTableWatch>();
        if (mounts_ >= 0)
            listener_ = mountTable_->Listen([fd = mounts_] {
                const uint64_t one = 1;
                [[maybe_unused]] ssize_t written = ::write(fd, &one, sizeof one);
            });
        if (mounts_ < 0 || !mountTable_->Watching())
            site_.log("Removable drives: the mount table cannot be watched");
        {
            std::lock_guard hold(knownLock_);
            for (LogicalDriveInfo& drive : inventory_.EnumerateDrives(kDriveRemovable, false)) {
                if (drive.State == 1 && !Known(drive.VolumeName)) known_.push_back(std::move(drive));
            }
        }
        thread_ = std::thread([this] { Watch(); });
    }

  private:
    bool Known(const std::u16string& volumeName) const {
        return std::any_of(known_.begin(), known_.end(), [&](const LogicalDriveInfo& drive) {
            return drive.VolumeName == volumeName;
        });
    }

    void Watch() {
        using Clock = std::chrono::steady_clock;
        pollfd fds[3] = {{stop_, POLLIN, 0}, {mounts_, POLLIN, 0}, {udev_->Descriptor(), POLLIN, 0}};
        // A burst of changes is looked at once it has rested, and a steady stream of them
        // at least every kLongestDelay.
        std::optional<Clock::time_point> first, last;
        for (;;) {
            int timeout = -1;
            if (first) {
                const Clock::time_point due = std::min(*last + settle_, *first + kLongestDelay);
                timeout = static_cast<int>(std::max<int64_t>(
                    0, std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now())
                           .count()));
            }
            const int ready = ::poll(fds, 3, timeout);
            if (ready < 0) {
                if (errno == EINTR) continue;
                site_.log("Removable drives: waiting for changes failed; watching ends");
                break;
            }
            if (fds[0].revents != 0) break;
            bool changed = false;
            if ((fds[1].revents & POLLIN) != 0) {
                uint64_t count = 0;
                [[maybe_unused]] ssize_t got = ::read(mounts_, &count, sizeof count);
                changed = true;
            }
            if ((fds[2].revents & POLLIN) != 0) {
                udev_->Drain();
                changed = true;
            }
            const Clock::time_point now = Clock::now();
            if (changed) {
                if (!first) first = now;
                last = now;
            }
            if (first && (now >= *last + settle_ || now >= *first + kLongestDelay)) {
                first.reset();
                last.reset();
                Check();
            }
        }
    }

    // Drives gone, then drives come, against what is known.
    void Check() {
        std::lock_guard hold(knownLock_);
        const std::vector<LogicalDriveInfo> current =
            inventory_.EnumerateDrives(kDriveRemovable, false);
        OnDeviceRemoveComplete(current);
        OnDeviceArrival(current);
    }

    // Known drives no longer present are announced as removed and forgotten.
    void OnDeviceRemoveComplete(const std::vector<LogicalDriveInfo>& current) {
        std::vector<LogicalDriveInfo> removed;
        std::erase_if(known_, [&](const LogicalDriveInfo& drive) {
            const bool present =
                std::any_of(current.begin(), current.end(), [&](const LogicalDriveInfo& d) {
                    return d.VolumeName == drive.VolumeName;
                });
            if (!present) removed.push_back(drive);
            return !present;
        });
        for (const LogicalDriveInfo& drive : removed) {
            ProcessRemovableDrives(drive.RootPath, false, current);
        }
    }

    // Ready drives not known yet are recorded, then processed in order.
    void OnDeviceArrival(const std::vector<LogicalDriveInfo>& current) {
        std::vector<std::u16string> arrived;
        for (const LogicalDriveInfo& drive : current) {
            if (drive.State != 1 || Known(drive.VolumeName)) continue;
            known_.push_back(drive);
            arrived.push_back(drive.RootPath);
        }
        for (const std::u16string& root : arrived) ProcessRemovableDrives(root, true, current);
    }

    void ProcessRemovableDrives(const std::u16string& root, bool arrived,
                                const std::vector<LogicalDriveInfo>& current) {
        const std::string rootText = platform::ToUtf8(root);
        if (arrived) {
            // A drive on the whitelist is trusted: neither scanned nor announced.
            if (!CheckRemovableDiskWhiteList(inventory_.IdentityOf(root), host_.RemovableDiskWhiteList())) {
                site_.log("Removable drive " + rootText + " is on the whitelist");
                return;
            }
            const int32_t mode = host_.RemovableMediaScanType();
            if (mode == 1) return;
            if (mode == 2 || mode == 3) {
                host_.StartRemovableDriveScan({root});
                site_.events.Send(ServiceEventKind::AskScanRemovableDrives);
                return;
            }
        }
        ServiceHardwareChangedEventArgument changed;
        if (!arrived) changed.Drives.push_back({root, 2});
        for (const LogicalDriveInfo& drive : current) {
            changed.Drives.push_back({drive.RootPath, drive.RootPath == root ? (arrived ? 1 : 2) : 0});
        }
        site_.log(std::string("Removable drive ") + (arrived ? "arrived: " : "removed: ") + rootText);
        site_.events.Broadcast(ServiceEvent::Make<ServiceEventKind::HardwareChanged>(changed));
    }

    Seams::ServiceSite site_;
    Seams::RemovableDriveHost& host_;
    const std::chrono::milliseconds settle_;
    const DriveInventory inventory_;
    const int stop_;
    std::unique_ptr<UdevMonitor> udev_;  // made by Start, then used by the thread alone
    std::shared_ptr<const Velnor::Volumes::MountTableWatch> mountTable_;
    uint64_t listener_ = 0;
    int mounts_ = -1;  // readable after a change of the mount table
    std::mutex knownLock_;
    std::vector<LogicalDriveInfo> known_;  // ready drives, by volume name
    std::thread thread_;
};

}  // namespace

std::unique_ptr<Seams::RemovableDriveControl> MakeRemovableDriveControl(
    const Seams::ServiceSite& site, Seams::RemovableDriveHost& host,
    RemovableControlOptions options) {
    return std::make_unique<RemovableControl>(site, host, std::move(options));
}

}  // namespace Velnor::Removable
