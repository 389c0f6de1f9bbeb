// The IUnknown part of every engine class, and the way engine objects are made and
// handed out.
//
// A class derives from UnknownImpl<Main, Also...>: Main is its main interface (one chain
// of single inheritance, so one object pointer serves every interface of the chain) and
// Also lists the bases it answers QueryInterface for besides IUnknown and Main. Bases not
// listed are not answered, on purpose: some interfaces are reached only through the
// derived one. The object is laid out as its vtable pointer followed by a signed 32-bit
// count; the virtual destructor comes after all operations of Main, so it takes no slot
// a caller uses.
#pragma once

#include <atomic>
#include <exception>
#include <new>
#include <type_traits>
#include <utility>

#include "platform/com/com.h"
#include "velnor/exceptions.h"

namespace Umbrane::Impl {

template <class Main, class... Also>
class UnknownImpl : public Main {
    static_assert((std::is_base_of_v<Also, Main> && ...), "answered ids must be bases");

  public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (iid == IUnknown::kIid || iid == Main::kIid || ((iid == Also::kIid) || ...)) {
            *object = static_cast<Main*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override {
        return static_cast<ULONG>(refs_.fetch_add(1, std::memory_order_relaxed) + 1);
    }
    ULONG Release() override {
        const int32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return static_cast<ULONG>(left);
    }
    virtual ~UnknownImpl() = default;

  protected:
    UnknownImpl() = default;
    UnknownImpl(const UnknownImpl&) = delete;
    UnknownImpl& operator=(const UnknownImpl&) = delete;

  private:
    std::atomic<int32_t> refs_{0};
};

// Makes an object (count 0) and takes the first reference.
template <class T, class... Args>
platform::com::ComPtr<T> MakeObject(Args&&... args) {
    return platform::com::ComPtr<T>(new T(std::forward<Args>(args)...));
}

// Hands the object out as interface I with one reference for the caller.
template <class I, class T>
HRESULT HandOut(const platform::com::ComPtr<T>& object, I** out) {
    if (out == nullptr) return E_POINTER;
    *out = object.Get();
    (*out)->AddRef();
    return S_OK;
}

// Runs the body of an operation so that no exception crosses the library boundary: a
// failed COM-style call gives its own code, an operation left out E_NOTIMPL, a bad
// argument E_INVALIDARG, out of memory E_OUTOFMEMORY, anything else E_FAIL.
template <class Body>
HRESULT AtBoundary(Body&& body) noexcept {
    try {
        return body();
    } catch (const Velnor::Com::ComException& e) {
        return e.Code();
    } catch (const Velnor::NotSupportedException&) {
        return E_NOTIMPL;
    } catch (const std::invalid_argument&) {
        return E_INVALIDARG;
    } catch (const std::out_of_range&) {
        return E_INVALIDARG;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

}  // namespace Umbrane::Impl
