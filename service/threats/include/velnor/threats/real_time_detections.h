// What becomes of a detection found in real time (an open or a written close the file
// filter asked about, a content the cloud called infected after its open, a running
// program's image): the threat action by the suggested action, a ScanLogDetail row under the
// real-time ScanLogs row and that row's infected count raised, and the clients told: the
// file's owner's (with root and the administrators), and a refused opener who is neither,
// with the path alone. One object serves every road, so that the real-time row's count is
// raised by one at a time, and each user's detection lines are held to one budget a minute
// and its rows to its bound: the detections its opens and writes found are counted against
// it (the detected file's owner's where no such user is known; the starter's lines of a
// program the process guard reported), so that what one user does never hides or pushes out
// the detection another user's or root's open met.
//
// The process-image scan judges a program's image (velnor/judging/process_image.h) before
// a process is ended for it, and reports a detection of the image on the same road; the
// threat actions ask it for the processes they end.
//
// Threads: every member from any thread at once (the real-time workers, the cloud's thread,
// the threat actions' thread).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velnor/judging/file_judge.h"
#include "velnor/judging/process_image.h"
#include "velnor/seams/service_site.h"

namespace Velnor::Threats {

class ThreatActions;

// The user whose doing found a detection in real time.
struct Finder {
    uid_t uid = 0;
    bool wrote = false;  // its written file's close was judged; else its open was
};

// A detection as its report carries it.
struct RealTimeDetection {
    std::u16string path;
    std::u16string threat;
    std::u16string md5;
    int64_t size = 0;
    int32_t engineStatus = 2;  // the engine's status of an infected file
    uid_t fileOwner = 0;       // whose clients hear of it (besides root and the administrators)
    std::string occasion;      // how the file filter found it ("open refused"), if it did
    // The user whose open (refused, or gone on unjudged) or write found it, when known: its
    // lines and row are counted against that user; else against the file's owner.
    std::optional<Finder> finder;
};

class RealTimeDetections {
  public:
    // `judge` judges process images; `actions` acts on each detection (null: detections are
    // only recorded and told). Both outlive this object; the site is copied.
    RealTimeDetections(const Seams::ServiceSite& site, const Judging::FileJudge& judge,
                       ThreatActions* actions);
    ~RealTimeDetections();
    RealTimeDetections(const RealTimeDetections&) = delete;
    RealTimeDetections& operator=(const RealTimeDetections&) = delete;

    // The road: the threat action by `action` (the suggested action), the detail row under
    // the real-time row and that row's count, and the clients told, each with what was done.
    // chosenId: the quarantine id chosen already, if any; judged: the descriptor the engine
    // read, when it is still open (-1: none), which the action then takes; refusedOpener: the
    // user whose open of the file was refused, who hears of it too (the path alone) when it
    // is not the owner; named: the path names the judged file here (else no action takes the
    // path, and the detection is only recorded and told).
    void Report(const RealTimeDetection& found, uint32_t processId, bool terminate, int32_t action,
                std::optional<std::u16string> chosenId = std::nullopt, int judged = -1,
                std::optional<uid_t> refusedOpener = std::nullopt, bool named = true);

    // Whether a running program's image is infected (a process is ended only for code 2).
    // `path` is the image's name as the process's /proc entry gives it. A detection is
    // reported before the return.
    Judging::ProcessImageScanResult ScanProcessImage(const std::u16string& path,
                                                     uint32_t processId);
    // The same for an image open on `fd` (borrowed), named `path` in reports. `named`: the
    // path names that very file here, so rules by name and the threat actions apply; else
    // the content alone is judged and a detection only recorded and told. A detection is
    // reported before the return, or left in *report when that is given.
    Judging::ProcessImageScanResult ScanProcessImage(int fd, const std::u16string& path,
                                                     uint32_t processId, bool named,
                                                     std::function<void()>* report);

    // A line about a detection in a program that `user` started from `path` (its process
    // ended, say), within that user's budget of such lines a minute.
    void LogStartedProgram(uid_t user, const std::u16string& path, std::string_view line);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Velnor::Threats
