#include "platform/com/com.h"
#include "platform/text.h"
// The engine's own declaration of its interfaces once the build has it; the host's
// minimal copy of the same slots until then.
#if __has_include("umbrane/scanning.h")
#include "umbrane/scanning.h"
#else
#include "umbrane_engine.h"
#endif
#include "velnor/host/engine_host.h"
#include "velnor/service/engine_library.h"

namespace {

using platform::com::ComPtr;

// Database type tags: three ASCII letters read as a little-endian int32.
constexpr int32_t Tag(char a, char b, char c) { return a | (b << 8) | (c << 16); }

class UmbraneEngineObject final : public EngineObject {
  public:
    explicit UmbraneEngineObject(ComPtr<Umbrane::IUmbrane> engine) : engine_(std::move(engine)) {}

    bool Initialize(const std::u16string& folder) override {
        platform::com::UniqueBstr path = platform::com::MakeBstr(folder);
        return engine_->Initialize(path.get()) >= 0;
    }

    std::optional<SignatureFacts> ReadFacts() override {
        SignatureFacts facts;
        ComPtr<Umbrane::IDatabaseInfo> info;
        if (engine_->GetDatabaseInfo(0, info.Put()) < 0 || !info) return std::nullopt;
        info->GetVersion(&facts.databaseVersion);
        info->GetCreationTime(&facts.databaseDate);
        int32_t count = 0;
        if (engine_->GetDatabaseCount(&count) < 0) return std::nullopt;
        for (int32_t index = 1; index < count; ++index) {
            int32_t tag = 0;
            if (engine_->GetDatabaseInfo(index, info.Put()) < 0 || !info ||
                info->GetType(&tag) < 0) {
                return std::nullopt;
            }
            int32_t version = 0;
            info->GetVersion(&version);
            if (tag == Tag('U', 'A', 'S')) facts.uasVersion = version;
            if (tag == Tag('G', 'B', 'S')) facts.gbsVersion = version;
            if (tag == Tag('P', 'E', 'S')) facts.pesVersion = version;
        }
        return facts;
    }

    void* Interface() override { return engine_.Get(); }

  private:
    ComPtr<Umbrane::IUmbrane> engine_;
};

class LibraryEngineProvider final : public EngineProvider {
  public:
    bool Bind() override {
        library_ = Umbrane::Interop::GetCreateInstance();
        return library_.createInstance != nullptr;
    }

    std::unique_ptr<EngineObject> Create() override {
        if (library_.createInstance == nullptr) return nullptr;
        ComPtr<Umbrane::IUmbrane> engine;
        HRESULT result = library_.createInstance(&Umbrane::IUmbrane::kIid, &Umbrane::IUmbrane::kIid,
                                                 engine.PutVoid());
        if (result < 0 || !engine) return nullptr;
        return std::make_unique<UmbraneEngineObject>(std::move(engine));
    }

  private:
    Umbrane::Interop::EngineLibrary library_;
};

}  // namespace

std::unique_ptr<EngineProvider> MakeLibraryEngineProvider() {
    return std::make_unique<LibraryEngineProvider>();
}
