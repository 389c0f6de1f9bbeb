// The standard enumerator of COM collections, over an owned list of items: IEnumVARIANT for
// a log's _NewEnum, IEnumConnectionPoints and IEnumConnections for the connection points.
// Each item handed out by Next is the caller's own copy (a VARIANT copy, a reference taken).
//
// Threads: one object is used by one thread at a time, as enumerators are.
#pragma once

#include <algorithm>
#include <atomic>
#include <new>
#include <utility>
#include <vector>

#include "dispatch_object.h"

namespace Velnor::Connector {

// How an item is copied out and let go.
struct VariantItem {
    static HRESULT Copy(VARIANT& to, const VARIANT& from) {
        VariantInit(&to);
        return VariantCopy(&to, &from);
    }
    static void Clear(VARIANT& item) { VariantClear(&item); }
};
template <class I>
struct InterfaceItem {
    static HRESULT Copy(I*& to, I* from) {
        to = from;
        if (to != nullptr) to->AddRef();
        return S_OK;
    }
    static void Clear(I*& item) {
        if (item != nullptr) item->Release();
        item = nullptr;
    }
};
struct ConnectionItem {
    static HRESULT Copy(CONNECTDATA& to, const CONNECTDATA& from) {
        to = from;
        if (to.pUnk != nullptr) to.pUnk->AddRef();
        return S_OK;
    }
    static void Clear(CONNECTDATA& item) {
        if (item.pUnk != nullptr) item.pUnk->Release();
        item.pUnk = nullptr;
    }
};

template <class IEnum, class Item, class Policy>
class Enumerator final : public IEnum {
  public:
    // A new enumerator that owns the items (each already holding what it names); on
    // failure the items are let go and *result is null.
    static HRESULT Create(std::vector<Item> items, IEnum** result) {
        if (result == nullptr) {
            for (Item& item : items) Policy::Clear(item);
            return E_POINTER;
        }
        *result = new (std::nothrow) Enumerator(std::move(items));
        return *result != nullptr ? S_OK : E_OUTOFMEMORY;
    }

    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (iid != IEnum::kIid && iid != IUnknown::kIid) return E_NOINTERFACE;
        *object = static_cast<IEnum*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return refs_.fetch_add(1) + 1; }
    ULONG Release() override {
        const ULONG left = refs_.fetch_sub(1) - 1;
        if (left == 0) delete this;
        return left;
    }
    HRESULT Next(ULONG count, Item* items, ULONG* fetched) override {
        if (items == nullptr || (fetched == nullptr && count != 1)) return E_POINTER;
        ULONG taken = 0;
        for (; taken < count && position_ < items_.size(); ++taken, ++position_) {
            if (HRESULT hr = Policy::Copy(items[taken], items_[position_]); FAILED(hr)) {
                for (ULONG i = 0; i < taken; ++i) Policy::Clear(items[i]);
                return hr;
            }
        }
        if (fetched != nullptr) *fetched = taken;
        return taken == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG count) override {
        const size_t left = items_.size() - position_;
        position_ += std::min<size_t>(count, left);
        return count <= left ? S_OK : S_FALSE;
    }
    HRESULT Reset() override {
        position_ = 0;
        return S_OK;
    }
    HRESULT Clone(IEnum** copy) override {
        if (copy == nullptr) return E_POINTER;
        *copy = nullptr;
        std::vector<Item> items(items_.size());
        for (size_t i = 0; i < items_.size(); ++i) {
            if (FAILED(Policy::Copy(items[i], items_[i]))) {
                for (size_t j = 0; j < i; ++j) Policy::Clear(items[j]);
                return E_OUTOFMEMORY;
            }
        }
        auto* clone = new (std::nothrow) Enumerator(std::move(items));
        if (clone == nullptr) return E_OUTOFMEMORY;
        clone->position_ = position_;
        *copy = clone;
        return S_OK;
    }

  private:
    explicit Enumerator(std::vector<Item> items) : items_(std::move(items)) {
        ModuleLockCount().fetch_add(1);
    }
    ~Enumerator() {
        for (Item& item : items_) Policy::Clear(item);
        ModuleLockCount().fetch_sub(1);
    }

    std::atomic<ULONG> refs_{1};
    std::vector<Item> items_;
    size_t position_ = 0;
};

using VariantEnumerator = Enumerator<IEnumVARIANT, VARIANT, VariantItem>;
using ConnectionPointEnumerator =
    Enumerator<IEnumConnectionPoints, IConnectionPoint*, InterfaceItem<IConnectionPoint>>;
using ConnectionEnumerator = Enumerator<IEnumConnections, CONNECTDATA, ConnectionItem>;

}  // namespace Velnor::Connector
