// ComPtr<T>: owns one reference of a COM-style object and releases it with its owner.
// Copying takes another reference. Not synchronised: share the object, not the ComPtr.
#pragma once

#include <utility>

#include "platform/com/unknown.h"

namespace platform::com {

template <class T>
class ComPtr {
  public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) noexcept {}
    // Takes one new reference of p.
    explicit ComPtr(T* p) noexcept : p_(p) {
        if (p_ != nullptr) p_->AddRef();
    }
    ComPtr(const ComPtr& other) noexcept : ComPtr(other.p_) {}
    ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ComPtr& operator=(ComPtr other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~ComPtr() { Reset(); }

    // Adopts a reference the caller already owns (such as one handed out by an operation).
    static ComPtr Attach(T* p) noexcept {
        ComPtr result;
        result.p_ = p;
        return result;
    }
    // Gives up the reference without releasing it.
    T* Detach() noexcept { return std::exchange(p_, nullptr); }
    void Reset() noexcept {
        if (T* p = std::exchange(p_, nullptr)) p->Release();
    }

    T* Get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    T& operator*() const noexcept { return *p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    // Releases what is held and gives the slot for an operation to fill with a reference.
    T** Put() noexcept {
        Reset();
        return &p_;
    }
    void** PutVoid() noexcept { return reinterpret_cast<void**>(Put()); }

    // QueryInterface for U; null when the object does not answer for it.
    template <class U>
    ComPtr<U> As() const noexcept {
        ComPtr<U> result;
        if (p_ != nullptr) p_->QueryInterface(IidOf<U>(), result.PutVoid());
        return result;
    }

  private:
    T* p_ = nullptr;
};

}  // namespace platform::com
