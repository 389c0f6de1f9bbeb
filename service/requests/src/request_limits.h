// Caps on what a request may carry, by what each text means: names and identifiers, paths
// (PATH_MAX), free texts, and lists by their item count. A request beyond a cap is refused
// whole (the dispatcher logs the reason and answers empty) before any part of the service
// stores or acts on it, so that no client can fill the disk or the memory with one field.
// Values that cannot be right (an exclusion that is not one exact absolute path, a negative
// size) are refused the same way.
#pragma once

#include <limits.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/messages.h"

namespace Velnor::Requests {

namespace request_limits {

inline constexpr size_t kName = 260;        // task names, identifiers, digests, statuses
inline constexpr size_t kPath = PATH_MAX;   // one path, in UTF-16 units
inline constexpr size_t kText = 4096;       // free texts: descriptions, addresses, type lists
inline constexpr size_t kSecret = 1024;     // passwords and keys
inline constexpr size_t kItems = 10000;     // items of one list

template <class Text>
void Check(const Text& text, size_t cap, std::string_view field) {
    if (text.size() > cap) {
        throw std::length_error(std::string(field) + " longer than " + std::to_string(cap) +
                                " characters (" + std::to_string(text.size()) + ")");
    }
}

template <class Item>
void CheckCount(const std::vector<Item>& items, std::string_view field) {
    if (items.size() > kItems) {
        throw std::length_error(std::string(field) + " holds more than " +
                                std::to_string(kItems) + " items (" +
                                std::to_string(items.size()) + ")");
    }
}

template <class Text>
void CheckEach(const std::vector<Text>& texts, size_t cap, std::string_view field) {
    CheckCount(texts, field);
    for (const Text& text : texts) Check(text, cap, field);
}

// A path the service resolves for a client is absolute: a relative one would be taken
// from the service's own folder ("/"), not the client's.
template <class Text>
void CheckAbsolute(const Text& text, std::string_view field) {
    if (text.empty() || text.front() != u'/') {
        throw std::invalid_argument(std::string(field) + " \"" +
                                    std::filesystem::path(text).string() + "\" is not absolute");
    }
}

}  // namespace request_limits

// Throws std::length_error naming the field over its cap. Arguments without texts or lists
// have nothing to check.
template <class Argument>
void CheckRequestLimits(const Argument&) {}

inline void CheckRequestLimits(const ServiceScanFilesRequest& a) {
    using namespace request_limits;
    Check(a.TaskName, kName, "task name");
    CheckEach(a.Paths, kPath, "scan path");
    for (const std::u16string& path : a.Paths) CheckAbsolute(path, "scan path");
}
inline void CheckRequestLimits(const ServiceIdListActionRequest& a) {
    request_limits::CheckEach(a.Ids, request_limits::kName, "identifier");
}
inline void CheckRequestLimits(const ServiceQuarantineRestoreLocationRequest& a) {
    using namespace request_limits;
    CheckEach(a.Ids, kName, "identifier");
    Check(a.Location, kPath, "restore location");
    CheckAbsolute(a.Location, "restore location");
}
inline void CheckRequestLimits(const ServiceQuarantineData& a) {
    using namespace request_limits;
    CheckCount(a.Items, "quarantine list");
    for (const Quarantine& item : a.Items) {
        Check(item.Id, kName, "quarantine identifier");
        Check(item.Name, kPath, "quarantine path");
        Check(item.Reason, kText, "quarantine reason");
        Check(item.MD5Hash, kName, "digest");
    }
}
// An exclusion names one file or folder exactly: absolute, without "." or ".." parts or
// doubled separators, not the root itself, and once per request.
inline void CheckRequestLimits(const ServiceWhiteListData& a) {
    using namespace request_limits;
    CheckCount(a.Items, "exclusion list");
    std::set<std::u16string> seen;
    for (const WhiteListData& item : a.Items) {
        Check(item.FileName, kPath, "exclusion path");
        Check(item.MD5Hash, kName, "digest");
        const std::filesystem::path path(item.FileName);
        if (!path.is_absolute() || item.FileName == u"/" ||
            path.lexically_normal().native() != path.native()) {
            throw std::invalid_argument("exclusion path \"" + path.string() +
                                        "\" is not an absolute, normalised path below /");
        }
        if (!seen.insert(item.FileName).second) {
            throw std::invalid_argument("exclusion path \"" + path.string() +
                                        "\" is named twice");
        }
    }
}
inline void CheckRequestLimits(const ServiceMaxFileSizeToBeScanned& a) {
    if (a.MaxFileSizeToBeScanned < 0) {
        throw std::out_of_range("maximum scan size " + std::to_string(a.MaxFileSizeToBeScanned) +
                                " is below 0");
    }
}
inline void CheckRequestLimits(const ServiceSetRemovableDiskWhiteListRequest& a) {
    using namespace request_limits;
    CheckCount(a.Items, "removable disk list");
    for (const RemovableDiskWhiteListData& item : a.Items) {
        Check(item.DriveName, kPath, "drive name");
        Check(item.SerialNumber, kName, "serial number");
        Check(item.VolumeGuidPath, kPath, "volume path");
    }
}
inline void CheckRequestLimits(const ServiceUserPassword& a) {
    request_limits::Check(a.Password, request_limits::kSecret, "password");
}
inline void CheckRequestLimits(const ServiceVerifyUninstallKeyRequest& a) {
    request_limits::Check(a.Key, request_limits::kSecret, "key");
}
inline void CheckRequestLimits(const ServiceFileTypesToBeScanned& a) {
    request_limits::Check(a.FileTypesToBeScanned, request_limits::kText, "file type list");
}
inline void CheckRequestLimits(const ServiceSetTimerSettingsRequest& a) {
    using namespace request_limits;
    Check(a.TaskName, kName, "task name");
    Check(a.TaskRepeatValue, kName, "repeat value");
    Check(a.TaskTimeInterval, kName, "time interval");
    Check(a.TaskId, kName, "task identifier");
    CheckCount(a.Days, "day list");
    CheckEach(a.CustomScanPaths, kPath, "scan path");
    for (const std::u16string& path : a.CustomScanPaths) CheckAbsolute(path, "scan path");
}
inline void CheckRequestLimits(const ServiceSetShredderMethodsRequest& a) {
    using namespace request_limits;
    Check(a.Id, kName, "identifier");
    Check(a.PathName, kPath, "path");
    Check(a.Status, kName, "status");
    CheckEach(a.Files, kPath, "file path");
}
inline void CheckRequestLimits(const ServiceSendToAnalysisRequest& a) {
    using namespace request_limits;
    Check(a.Id, kName, "identifier");
    Check(a.AnalysisUniqueId, kName, "identifier");
    Check(a.FileName, kPath, "file name");
    for (const std::u16string* text : {&a.Email, &a.Symptoms, &a.Description, &a.Source,
                                       &a.SiteAddress, &a.ApplicationName, &a.ApplicationGoal}) {
        Check(*text, kText, "analysis text");
    }
}
inline void CheckRequestLimits(const ServiceScanEmailSenderRequest& a) {
    request_limits::Check(a.SenderAddress, request_limits::kText, "sender address");
}
inline void CheckRequestLimits(const ServiceDigitalSignatureRequest& a) {
    request_limits::Check(a.Path, request_limits::kPath, "path");
}
inline void CheckRequestLimits(const ServiceSetRemoteAdminUrl& a) {
    request_limits::Check(a.Url, request_limits::kText, "address");
}
inline void CheckRequestLimits(const ServiceDomainBlockRequest& a) {
    request_limits::Check(a.Address, request_limits::kText, "address");
}
inline void CheckRequestLimits(const ServiceSaveSettingsRequest& a) {
    request_limits::CheckEach(a.Values, request_limits::kText, "setting");
}

}  // namespace Velnor::Requests
