#include "mail_sender_verdict.h"

#include "kestrin/encoding.h"
#include "platform/com/bstr.h"
#include "platform/com/com_ptr.h"
#include "platform/com/variant.h"

namespace {

using platform::com::ComPtr;

// How long one check may wait for the engine's answer: the request thread must not be held
// by a slow lookup.
constexpr int32_t kEngineWaitMs = 1500;

class EngineSenderVerdict final : public ForwardingProtectionOperations {
  public:
    EngineSenderVerdict(std::unique_ptr<ProtectionOperations> inner,
                        std::function<std::shared_ptr<Umbrane::IUmbrane>()> engine)
        : ForwardingProtectionOperations(std::move(inner)), engine_(std::move(engine)) {}

    int32_t GetDomainVerdict(const std::string& address) override {
        std::shared_ptr<Umbrane::IUmbrane> engine = engine_ ? engine_() : nullptr;
        if (!engine) return 0;
        // Each byte of the address becomes one character, as the web filter asks the engine.
        auto url = platform::com::MakeBstr(Kestrin::Encoding::WidenBytes(address));
        Umbrane::ITask* raw = nullptr;
        if (FAILED(engine->ScanUrlAsync(url.get(), &raw)) || raw == nullptr) return 0;
        auto task = ComPtr<Umbrane::ITask>::Attach(raw);
        if (task->Wait(kEngineWaitMs) != S_OK) return 0;
        VARIANT result;
        VariantInit(&result);
        int32_t category = 0;
        if (SUCCEEDED(task->GetResult(&result)) && result.vt == VT_UNKNOWN &&
            result.punkVal != nullptr) {
            Umbrane::IUrlScanResult* scan = nullptr;
            if (SUCCEEDED(result.punkVal->QueryInterface(Umbrane::IUrlScanResult::kIid,
                                                         reinterpret_cast<void**>(&scan))) &&
                scan != nullptr) {
                if (FAILED(scan->GetCategory(&category))) category = 0;
                scan->Release();
            }
        }
        VariantClear(&result);
        return category;
    }

  private:
    std::function<std::shared_ptr<Umbrane::IUmbrane>()> engine_;
};

}  // namespace

std::unique_ptr<ProtectionOperations> WithEngineSenderVerdict(
    std::unique_ptr<ProtectionOperations> inner,
    std::function<std::shared_ptr<Umbrane::IUmbrane>()> engine) {
    return std::make_unique<EngineSenderVerdict>(std::move(inner), std::move(engine));
}
