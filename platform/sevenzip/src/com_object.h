// The reference counting shared by every object this library hands to 7-Zip.
#pragma once

#include <atomic>

#include "platform/sevenzip/interfaces.h"

namespace SevenZip {

// Implements AddRef and Release for every interface of Interfaces...; the derived class
// answers QueryInterface. Objects are made with new (one reference) and adopted by a
// ComPtr; the last Release deletes them, from whichever thread makes it.
template <class... Interfaces>
class ComObject : public Interfaces... {
  public:
    ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override {
        ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }

  protected:
    virtual ~ComObject() = default;

    // Hands out `as` with one reference.
    template <class I>
    HRESULT Answer(I* as, void** object) {
        *object = as;
        AddRef();
        return S_OK;
    }

  private:
    std::atomic<ULONG> refs_{1};
};

}  // namespace SevenZip
