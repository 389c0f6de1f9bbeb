// The whole disk under a block device, as sysfs describes it: its kind, whether it hangs
// below a USB device, and its identity texts. These are the attribute files that libudev
// reads (it needs no udevd for them); reading them under a root of our choosing lets the
// same code run over the fake trees of the tests.
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/text.h"
#include "velnor/removable/removable_drives.h"

namespace Velnor::Removable {

namespace {

namespace fs = std::filesystem;

// Attribute files are small; a longer one is cut here rather than read whole.
constexpr size_t kAttributeLimit = 4096;
// The descriptor buffer that the serial comes from has this size; so has our view of it.
constexpr size_t kSerialViewLimit = 10000;
constexpr size_t kCleanLimit = 999;

std::string ReadAttribute(const fs::path& file, size_t limit = kAttributeLimit) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::string text(limit, '\0');
    in.read(text.data(), static_cast<std::streamsize>(limit));
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

// sysfs ends a text attribute with a newline.
std::string TextAttribute(const fs::path& file) {
    std::string text = ReadAttribute(file);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
    return text;
}

std::string SubsystemOf(const fs::path& device) {
    std::error_code error;
    fs::path target = fs::read_symlink(device / "subsystem", error);
    return error ? std::string() : target.filename().string();
}

bool IsUsbDevice(const fs::path& device) {
    if (SubsystemOf(device) != "usb") return false;
    const std::string uevent = ReadAttribute(device / "uevent");
    return uevent.find("DEVTYPE=usb_device") != std::string::npos;
}

// The unit serial of SCSI VPD page 0x80: a four-byte header whose last two bytes give the
// length, then the serial. The length is trusted only as far as the file goes.
std::string UnitSerial(const fs::path& disk) {
    const std::string page = ReadAttribute(disk / "device" / "vpd_pg80", kSerialViewLimit);
    if (page.size() < 4 || static_cast<unsigned char>(page[1]) != 0x80) return {};
    const size_t declared = (static_cast<size_t>(static_cast<unsigned char>(page[2])) << 8) |
                            static_cast<unsigned char>(page[3]);
    return page.substr(4, std::min(declared, page.size() - 4));
}

bool Printable(unsigned char c) { return std::isprint(c) != 0; }
bool Blank(unsigned char c) { return std::isspace(c) != 0; }

}  // namespace

std::string CleanString(std::string_view text) {
    text = text.substr(0, std::min(text.size(), kSerialViewLimit));
    text = text.substr(0, std::min(text.size(), text.find('\0')));

    // Pairs of hexadecimal digits, blanks counting as 0, each pair a printable byte or 0.
    std::string out;
    bool hex = true;
    int high = -1;
    for (char raw : text) {
        const unsigned char c = static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(raw)));
        int digit;
        if (Blank(c)) {
            digit = 0;
        } else if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else {
            hex = false;
            break;
        }
        if (high < 0) {
            high = digit;
            continue;
        }
        const unsigned char byte = static_cast<unsigned char>(high * 16 + digit);
        high = -1;
        if (byte != 0 && !Printable(byte)) {
            hex = false;
            break;
        }
        out.push_back(static_cast<char>(byte));
    }
    if (hex) {
        // A zero byte ends the decoded text.
        out.resize(std::min(out.size(), out.find('\0')));
    } else {
        const bool printable = std::all_of(text.begin(), text.end(), [](char c) {
            return Printable(static_cast<unsigned char>(c));
        });
        out = printable ? std::string(text) : std::string();
    }

    // Neighbours change places; an odd last character changes place with the end and goes.
    for (size_t i = 0; i + 1 < out.size(); i += 2) std::swap(out[i], out[i + 1]);
    if (out.size() % 2 == 1) out.pop_back();

    auto first = std::find_if_not(out.begin(), out.end(),
                                  [](char c) { return Blank(static_cast<unsigned char>(c)); });
    auto last = std::find_if_not(out.rbegin(), out.rend(), [](char c) {
                    return Blank(static_cast<unsigned char>(c));
                }).base();
    out = first < last ? std::string(first, last) : std::string();
    if (out.size() > kCleanLimit) out.resize(kCleanLimit);
    return out;
}

std::optional<DiskFacts> ReadDiskFacts(dev_t device, const std::string& sysfsRoot) {
    const fs::path link = fs::path(sysfsRoot) / "dev" / "block" /
                          (std::to_string(major(device)) + ":" + std::to_string(minor(device)));
    std::error_code error;
    fs::path node = fs::canonical(link, error);
    if (error) return std::nullopt;
    DiskFacts facts;
    facts.deviceName = node.filename().string();
    // A partition's whole disk is the folder above it.
    if (fs::exists(node / "partition", error)) node = node.parent_path();
    facts.name = node.filename().string();

    const fs::path root = fs::canonical(sysfsRoot, error);
    for (fs::path up = node.parent_path(); !error && up.has_relative_path() && up != root;
         up = up.parent_path()) {
        if (SubsystemOf(up) == "usb") facts.usb = true;
        if (IsUsbDevice(up)) {
            facts.properties.InterfaceSerial = platform::FromUtf8(TextAttribute(up / "serial"));
            break;
        }
    }

    // Optical drives call themselves removable too; the drive type puts them apart.
    if (facts.name.starts_with("sr")) {
        facts.kind = kDriveCdRom;
    } else if (TextAttribute(node / "removable") == "1") {
        facts.kind = kDriveRemovable;
    } else if (facts.name.starts_with("zram") || facts.name.starts_with("ram")) {
        facts.kind = kDriveRamDisk;
    } else {
        facts.kind = kDriveFixed;
    }
    facts.properties.VendorId = platform::FromUtf8(TextAttribute(node / "device" / "vendor"));
    facts.properties.ProductId = platform::FromUtf8(TextAttribute(node / "device" / "model"));
    facts.properties.SerialNumber = platform::FromUtf8(CleanString(UnitSerial(node)));
    return facts;
}

}  // namespace Velnor::Removable
