// Enumerators over containers that another object owns.
//
// Velnor::Com::EnumVariantImpl<C> is an IEnumVARIANT over a container it does not own,
// turning each element into a VARIANT with a converter. Umbrane::Impl::EnumerableImpl<C>
// is an IEnumerable that hands such enumerators out. The object that owns the container
// must outlive both; callers keep the collection object referenced while they enumerate.
// One thread at a time per enumerator.
#pragma once

#include <functional>
#include <iterator>

#include "umbrane/impl/unknown_impl.h"
#include "umbrane/object_model.h"

namespace Velnor::Com {

template <class Container>
using VariantConverter = std::function<HRESULT(const typename Container::value_type&, VARIANT*)>;

template <class Container>
class EnumVariantImpl final : public Umbrane::Impl::UnknownImpl<IEnumVARIANT> {
  public:
    EnumVariantImpl(const Container* container, VariantConverter<Container> convert)
        : container_(container), convert_(std::move(convert)) {
        if (container_ != nullptr) position_ = container_->begin();
    }

    HRESULT Next(ULONG count, VARIANT* items, ULONG* fetched) override {
        if (items == nullptr) return E_POINTER;
        if (count > 1 && fetched == nullptr) return E_POINTER;
        if (fetched != nullptr) *fetched = 0;
        if (container_ == nullptr) return E_FAIL;
        return Umbrane::Impl::AtBoundary([&]() -> HRESULT {
            ULONG n = 0;
            auto position = position_;
            while (n < count && position != container_->end()) {
                VARIANT value;
                VariantInit(&value);
                HRESULT hr = convert_(*position, &value);
                if (SUCCEEDED(hr)) hr = VariantClear(&items[n]);
                if (FAILED(hr)) {
                    VariantClear(&value);
                    for (ULONG i = 0; i < n; ++i) VariantClear(&items[i]);
                    return hr;
                }
                items[n++] = value;
                ++position;
            }
            position_ = position;
            if (fetched != nullptr) *fetched = n;
            return n < count ? S_FALSE : S_OK;
        });
    }

    HRESULT Skip(ULONG count) override {
        if (container_ == nullptr) return E_FAIL;
        for (ULONG i = 0; i < count; ++i) {
            if (position_ == container_->end()) return S_FALSE;
            ++position_;
        }
        return S_OK;
    }

    HRESULT Reset() override {
        if (container_ == nullptr) return E_FAIL;
        position_ = container_->begin();
        return S_OK;
    }

    HRESULT Clone(IEnumVARIANT** copy) override {
        if (copy == nullptr) return E_POINTER;
        return Umbrane::Impl::AtBoundary([&] {
            auto clone = Umbrane::Impl::MakeObject<EnumVariantImpl>(container_, convert_);
            clone->position_ = position_;
            return Umbrane::Impl::HandOut<IEnumVARIANT>(clone, copy);
        });
    }

  private:
    const Container* container_;
    VariantConverter<Container> convert_;
    typename Container::const_iterator position_{};
};

}  // namespace Velnor::Com

namespace Umbrane::Impl {

// Hands out a new enumerator over a container that the calling object owns.
template <class Container>
HRESULT NewEnumerator(const Container* container,
                      Velnor::Com::VariantConverter<Container> convert,
                      IEnumVARIANT** enumerator) {
    if (enumerator == nullptr) return E_POINTER;
    return AtBoundary([&] {
        return HandOut<IEnumVARIANT>(
            MakeObject<Velnor::Com::EnumVariantImpl<Container>>(container, std::move(convert)),
            enumerator);
    });
}

// GetItem of a list over an indexable container: E_POINTER, E_BOUNDS outside it, else the
// old value cleared and the element stored through convert.
template <class Container, class Convert>
HRESULT ItemOf(const Container& container, int32_t index, VARIANT* item, Convert&& convert) {
    if (item == nullptr) return E_POINTER;
    if (index < 0 || static_cast<size_t>(index) >= container.size()) return E_BOUNDS;
    return AtBoundary([&] {
        const HRESULT hr = VariantClear(item);
        if (FAILED(hr)) return hr;
        return convert(container[static_cast<size_t>(index)], item);
    });
}

template <class Container>
class EnumerableImpl final : public UnknownImpl<IEnumerable> {
  public:
    EnumerableImpl(const Container* container, Velnor::Com::VariantConverter<Container> convert)
        : container_(container), convert_(std::move(convert)) {}

    HRESULT GetEnumerator(IEnumVARIANT** enumerator) override {
        return NewEnumerator(container_, convert_, enumerator);
    }

  private:
    const Container* container_;
    Velnor::Com::VariantConverter<Container> convert_;
};

}  // namespace Umbrane::Impl
