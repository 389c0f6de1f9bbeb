// What the on-demand and the on-access scans share of the engine's answer for one file:
// the listener that keeps it and the texts read from it.
#pragma once

#include <mutex>
#include <string>

#include "platform/com/bstr.h"
#include "platform/com/com_ptr.h"
#include "umbrane/file_scan_listener.h"
#include "umbrane/scanning.h"

namespace Velnor::Protection {

// The text of a BSTR the engine handed over, which is freed.
inline std::u16string TakeText(BSTR text) {
    std::u16string value(platform::com::BstrView(text));
    SysFreeString(text);
    return value;
}

// Keeps the result of the one file a scan is made for. The engine takes no reference on
// it; the scan's caller detaches it once its wait is over, so that a late call after a
// time-out changes nothing.
class DetachableResult final : public Umbrane::FileScanResultListener {
  public:
    // The result, if one came; later calls are ignored.
    platform::com::ComPtr<Umbrane::IFileScanResult> Detach() {
        std::lock_guard hold(lock_);
        detached_ = true;
        return std::move(result_);
    }

  private:
    void OnResult(platform::com::ComPtr<Umbrane::IFileScanResult> result) override {
        std::lock_guard hold(lock_);
        if (!detached_ && !result_) result_ = std::move(result);
    }

    std::mutex lock_;
    bool detached_ = false;
    platform::com::ComPtr<Umbrane::IFileScanResult> result_;
};

// The MD5 text of the scanned content; empty when the engine gives none.
inline std::u16string Md5Of(Umbrane::IFileScanResult& result) {
    BSTR md5 = nullptr;
    if (FAILED(result.GetMD5(&md5))) return {};
    return TakeText(md5);
}

}  // namespace Velnor::Protection
