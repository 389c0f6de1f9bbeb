#include "velnor/judging/process_image.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/text.h"
#include "velnor/judging/file_open.h"

namespace Velnor::Judging {

platform::UniqueFd OpenProcessImage(const std::u16string& path, uint32_t processId) {
    constexpr int kOpen = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    // The program's own image, whatever its name shows in this namespace; the name when the
    // process is gone.
    platform::UniqueFd fd;
    if (processId != 0) fd.Reset(::open(("/proc/" + std::to_string(processId) + "/exe").c_str(), kOpen));
    if (!fd) fd.Reset(::open(platform::ToUtf8(path).c_str(), kOpen));
    return fd;
}

ProcessImageJudgement JudgeProcessImage(const FileJudge& judge, int fd, const std::u16string& path,
                                        uint32_t processId, bool named) {
    ProcessImageJudgement judged;
    ProcessImageScanResult& result = judged.result;
    result.path = path;
    JudgedFile file;
    // A name that is not this file's here decides nothing (the judge checks it as well).
    file.name = named ? path : std::u16string();
    file.statusTakenAt = VerdictFiles::SystemFileTime();
    if (fd < 0 || !StatDescriptor(fd, file.status) || !S_ISREG(file.status.stx_mode)) return judged;
    file.fd = fd;
    judged.fileOwner = file.status.stx_uid;
    const ScanOptions settings = judge.Options();
    judged.suggestedAction = settings.suggestedAction;
    judged.judgement = judge.Judge(file, {Occasion::ProcessImage, processId, false}, settings);
    const Judgement& judgement = judged.judgement;
    switch (judgement.verdict) {
        case FileVerdict::Infected:
            result.code = 2;
            result.md5 = judgement.md5;
            result.threatName = judgement.threatName;
            break;
        case FileVerdict::Suspicious: result.code = 3; break;
        case FileVerdict::Error: result.code = 4; break;
        case FileVerdict::NotScanned: result.code = judgement.decidedBy == DecidedBy::Engine ? 4 : 1; break;
        default: result.code = 1; break;
    }
    return judged;
}

}  // namespace Velnor::Judging
