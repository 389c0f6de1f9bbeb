#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/com/com.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "umbrane/data/database.h"
#include "umbrane/scanning.h"
#include "velnor/engine/engine_host.h"

namespace Velnor::Engine {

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
            if (tag == Tag('U', 'A', 'S')) {
                facts.uasVersion = version;
                facts.uasLoaded = true;
            }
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
    explicit LibraryEngineProvider(Velnor::Engine::EngineLibrary& library) : library_(library) {}

    bool Bind() override {
        createInstance_ = library_.CreateInstance();
        return createInstance_ != nullptr;
    }

    std::unique_ptr<EngineObject> Create() override {
        if (createInstance_ == nullptr) return nullptr;
        ComPtr<Umbrane::IUmbrane> engine;
        HRESULT result = createInstance_(&Umbrane::IUmbrane::kIid, &Umbrane::IUmbrane::kIid,
                                         engine.PutVoid());
        if (result < 0 || !engine) return nullptr;
        return std::make_unique<UmbraneEngineObject>(std::move(engine));
    }

    std::string WhyNotLoaded(const std::u16string& folder, std::string_view file) override {
        const std::string path = platform::ToUtf8(folder) + "/" + std::string(file);
        const platform::UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
        struct stat info {};
        if (!fd.Valid()) return path + ": " + std::strerror(errno);
        if (::fstat(fd.Get(), &info) != 0) return path + ": " + std::strerror(errno);
        if (!S_ISREG(info.st_mode)) return path + ": not a regular file";
        if (info.st_size == 0) return path + ": the file is empty";
        // The engine's own reader tells whether the file and its parts check.
        Umbrane::Data::DatabaseSet set;
        if (!set.Open(platform::FromUtf8(path)))
            return path + ": damaged (its header, digest or part files do not check)";
        return {};
    }

  private:
    Velnor::Engine::EngineLibrary& library_;
    Umbrane::CreateInstanceFunction createInstance_ = nullptr;  // set by Bind
};

}  // namespace

std::unique_ptr<EngineProvider> MakeLibraryEngineProvider(Velnor::Engine::EngineLibrary& library) {
    return std::make_unique<LibraryEngineProvider>(library);
}

}  // namespace Velnor::Engine
