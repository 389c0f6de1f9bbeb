// The judgement of a running program's image, before a process is ended for it: the
// program's own image (/proc/PID/exe while the process is there), known threats only, by
// the file judge's chain for process images (a clean record of any signature set will do,
// and so will a scan under way: neither is a reason to end a program).
//
// What a detection of the image leads to (its report, the threat action on the image) is the
// caller's: the image is judged here, nothing is recorded or done.
//
// Threads: any, at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/unique_fd.h"
#include "velnor/judging/file_judge.h"

namespace Velnor::Judging {

struct ProcessImageScanResult {
    int32_t code = 4;  // 4 not scanned, 1 clean or let be, 2 infected, 3 suspicious
    std::u16string path;
    std::u16string md5;
    std::u16string threatName;
};

struct ProcessImageJudgement {
    ProcessImageScanResult result;
    Judgement judgement;  // the judge's, for the report of a detection
    uid_t fileOwner = 0;  // the image's owner, whose clients hear of a detection
    // The suggested action of the settings the image was judged under: what a detection's
    // report has done to the image.
    int32_t suggestedAction = 0;
    // The engine found the image infected now: a detection to report (one that came from a
    // record was reported when it was found).
    bool ToReport() const { return result.code == 2 && judgement.decidedBy == DecidedBy::Engine; }
};

// The image of process `processId` (0: none) as it runs, read-only, or the file at `path`
// once the process is gone; invalid when neither opens.
platform::UniqueFd OpenProcessImage(const std::u16string& path, uint32_t processId);

// Judges the image open on `fd` (borrowed), named `path` in reports. `named`: the path names
// that very file here, so rules by name apply; else the content alone is judged. A
// descriptor that is not a regular file's is not scanned (code 4).
ProcessImageJudgement JudgeProcessImage(const FileJudge& judge, int fd, const std::u16string& path,
                                        uint32_t processId, bool named);

}  // namespace Velnor::Judging
