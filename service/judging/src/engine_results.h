// What the on-demand and the on-access scans share of the engine's answer for one file: the
// texts read from it.
#pragma once

#include <string>

#include "platform/com/bstr.h"
#include "platform/com/com_ptr.h"
#include "umbrane/scanning.h"

namespace Velnor::Judging {

// The text of a BSTR the engine handed over, which is freed.
inline std::u16string TakeText(BSTR text) {
    std::u16string value(platform::com::BstrView(text));
    SysFreeString(text);
    return value;
}

// The MD5 text of the scanned content; empty when the engine gives none.
inline std::u16string Md5Of(Umbrane::IFileScanResult& result) {
    BSTR md5 = nullptr;
    if (FAILED(result.GetMD5(&md5))) return {};
    return TakeText(md5);
}

}  // namespace Velnor::Judging
