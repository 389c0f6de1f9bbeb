// The service's digests when the engine, or its hash object, fails them.
#include <gtest/gtest.h>

#include "velnor/engine/engine_library.h"
#include "velnor/engine/hash_algorithm.h"

namespace {

using Velnor::Engine::HashFailure;

TEST(ServiceHashWithoutEngine, NoEngineMeansNoDigest) {
    // A relative path is never loaded: it would be looked up along a search path.
    Velnor::Engine::EngineLibrary relative("libumbrane.so");
    EXPECT_EQ(relative.CreateInstance(), nullptr);
    Velnor::Engine::EngineLibrary engine("/nonexistent/libumbrane.so");
    EXPECT_EQ(engine.CreateInstance(), nullptr);

    EXPECT_THROW(Velnor::Service::MD5HashAlgorithm{engine}, HashFailure);
    EXPECT_EQ(Velnor::Service::ComputeSha256(engine, u"text"), std::nullopt);
    EXPECT_EQ(Velnor::Service::ComputeFileMd5(engine, u"/proc/self/exe"), std::nullopt);
    EXPECT_THROW(Velnor::Service::HashAlgorithm::FromEngineObject(nullptr), std::invalid_argument);
}

// An engine hash object that fails every step, or hands back a wrong array.
struct FailingEngineHash final : Umbrane::IHashAlgorithm {
    int refs = 1;
    HRESULT finalResult = E_FAIL;
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    HRESULT Initialize() override { return S_OK; }
    HRESULT TransformBlock(const uint8_t*, uint64_t) override { return S_OK; }
    HRESULT TransformFinalBlock(SAFEARRAY** hash) override {
        *hash = nullptr;
        return finalResult;
    }
    HRESULT GetHash(SAFEARRAY**) override { return E_FAIL; }
    HRESULT GetHashSize(int32_t* size) override {
        *size = 16;
        return S_OK;
    }
};

TEST(ServiceHashWithoutEngine, AFailedFinishIsAnErrorNotAZeroDigest) {
    FailingEngineHash engine;
    {
        auto hash = Velnor::Service::HashAlgorithm::FromEngineObject(&engine);
        EXPECT_EQ(engine.refs, 2);
        hash->Initialize();
        EXPECT_THROW(hash->HashFinal(), HashFailure);
        engine.finalResult = S_OK;  // success without an array
        EXPECT_THROW(hash->HashFinal(), HashFailure);
    }
    EXPECT_EQ(engine.refs, 1);
}

}  // namespace
