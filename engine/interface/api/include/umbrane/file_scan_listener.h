// The caller's side of a file-scan task: a listener that hands the result of each scanned
// file to OnResult, for programs that call ScanFileAsync.
//
// The object is reference counted: made with new (one reference for its maker), deleted by
// the last Release from whichever thread makes it. The engine takes no reference of its
// own, so the maker keeps its reference while the task runs; a maker that gives up waiting
// on a task may keep the object alive for calls that still come. OnResult runs on the
// threads of the task's work, possibly several at once.
#pragma once

#include <atomic>

#include "platform/com/com_ptr.h"
#include "umbrane/scanning.h"

namespace Umbrane {

class FileScanResultListener : public IFileScanTaskEventListener {
  public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (iid == IUnknown::kIid || iid == IFileScanTaskEventListener::kIid) {
            *object = static_cast<IFileScanTaskEventListener*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return references_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override {
        const ULONG left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }

    HRESULT OnFileScanning(IFileScanningEventArgument*) override { return S_OK; }
    HRESULT OnFileScanned(IFileScannedEventArgument* argument) override {
        IFileScanResult* raw = nullptr;
        if (argument == nullptr || FAILED(argument->GetResult(&raw)) || raw == nullptr) return S_OK;
        OnResult(platform::com::ComPtr<IFileScanResult>::Attach(raw));
        return S_OK;
    }

  protected:
    FileScanResultListener() = default;
    FileScanResultListener(const FileScanResultListener&) = delete;
    FileScanResultListener& operator=(const FileScanResultListener&) = delete;
    // After every slot of the interface, so it moves none the engine calls.
    virtual ~FileScanResultListener() = default;

    // The result of one scanned file.
    virtual void OnResult(platform::com::ComPtr<IFileScanResult> result) = 0;

  private:
    std::atomic<ULONG> references_{1};
};

}  // namespace Umbrane
