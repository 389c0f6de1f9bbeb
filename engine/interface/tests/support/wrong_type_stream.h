#pragma once

#include <future>

#include "umbrane/impl/task_impl.h"
#include "umbrane/impl/unknown_impl.h"
#include "umbrane/stream.h"

namespace testing_support {

using namespace Umbrane;

// A caller stream whose asynchronous reads and writes answer with a task of the wrong
// type (a 64-bit count where a 32-bit one belongs), and whose plain reads fail.
class WrongTypeStream final : public Impl::UnknownImpl<IStream> {
  public:
    HRESULT CanRead(int32_t* v) override { return *v = 1, S_OK; }
    HRESULT CanSeek(int32_t* v) override { return *v = 0, S_OK; }
    HRESULT CanWrite(int32_t* v) override { return *v = 0, S_OK; }
    HRESULT GetLength(int64_t*) override { return E_NOTIMPL; }
    HRESULT GetPosition(int64_t*) override { return E_NOTIMPL; }
    HRESULT SetPosition(int64_t) override { return E_NOTIMPL; }
    HRESULT Read(uint8_t*, int32_t, int32_t* read) override { return *read = 0, E_ACCESSDENIED; }
    HRESULT ReadByte(int32_t*) override { return E_NOTIMPL; }
    HRESULT Seek(int64_t, int32_t, int64_t*) override { return E_NOTIMPL; }
    HRESULT SetLength(int64_t) override { return E_NOTIMPL; }
    HRESULT Write(const uint8_t*, int32_t, int32_t*) override { return E_NOTIMPL; }
    HRESULT WriteByte(uint8_t) override { return E_NOTIMPL; }
    HRESULT ReadAsync(uint8_t*, int32_t, IUnknown*, ITask** task) override { return Five(task); }
    HRESULT WriteAsync(const uint8_t*, int32_t, IUnknown*, ITask** task) override {
        return Five(task);
    }
    HRESULT CopyTo(IStream*, int32_t, uint64_t*) override { return E_NOTIMPL; }
    HRESULT CopyToAsync(IStream*, int32_t, IUnknown*, ITask**) override { return E_NOTIMPL; }
    HRESULT Flush() override { return S_OK; }
    HRESULT FlushAsync(ITask**) override { return E_NOTIMPL; }

  private:
    static HRESULT Five(ITask** task) {
        std::promise<int64_t> done;
        done.set_value(5);
        *task = Impl::MakeObject<Interop::TaskImpl<int64_t>>(done.get_future().share()).Detach();
        return S_OK;
    }
};

}  // namespace testing_support
