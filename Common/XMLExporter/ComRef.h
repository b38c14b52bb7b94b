// Small owners for the model reader's counted objects, texts and values, so
// that every reference taken during an export is given back, also when a
// failed reader call ends the export half-way.
#pragma once
#include <utility>

#include "SketchUpReader/SkpInterfaces.h"

// Holds one reference to a reader object (or null) and releases it.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  // Takes over the reference the caller holds.
  explicit ComRef(T* object) : m_p(object) {}
  ComRef(const ComRef& other) : m_p(other.m_p) {
    if (m_p) m_p->AddRef();
  }
  ComRef(ComRef&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
  ComRef& operator=(ComRef other) noexcept {
    std::swap(m_p, other.m_p);
    return *this;
  }
  ~ComRef() { Reset(); }

  // A new reference to an object held elsewhere.
  static ComRef Share(T* object) {
    if (object) object->AddRef();
    return ComRef(object);
  }

  void Reset() {
    if (m_p) {
      T* object = m_p;
      m_p = nullptr;
      object->Release();
    }
  }
  // The address for an out argument; what was held is released first.
  T** Out() {
    Reset();
    return &m_p;
  }
  T* Detach() {
    T* object = m_p;
    m_p = nullptr;
    return object;
  }
  T* Get() const { return m_p; }
  T* operator->() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }

 private:
  T* m_p = nullptr;
};

// Asks `object` for the interface `iid`; the result code of the query
// (E_POINTER for a null object). `result` is null unless it succeeded.
template <class T>
HRESULT QueryInto(IUnknown* object, const GUID& iid, ComRef<T>& result) {
  result.Reset();
  if (!object) return E_POINTER;
  void* found = nullptr;
  HRESULT hr = object->QueryInterface(iid, &found);
  if (SUCCEEDED(hr)) {
    result = ComRef<T>(static_cast<T*>(static_cast<IUnknown*>(found)));
  } else if (found) {
    // A reader that failed yet gave an object: the reference is still ours.
    static_cast<IUnknown*>(found)->Release();
  }
  return hr;
}

// An item of a collection, given as IUnknown, is the IUnknown of the item
// interface that the collection names.
template <class T>
ComRef<T> ItemAs(ComRef<IUnknown>&& item) {
  return ComRef<T>(static_cast<T*>(item.Detach()));
}

// A text given out by the reader, freed on destruction.
class BstrHolder {
 public:
  BstrHolder() = default;
  BstrHolder(const BstrHolder&) = delete;
  BstrHolder& operator=(const BstrHolder&) = delete;
  ~BstrHolder() { SysFreeString(m_text); }
  BSTR* Out() {
    SysFreeString(m_text);
    m_text = nullptr;
    return &m_text;
  }
  BSTR Get() const { return m_text; }

 private:
  BSTR m_text = nullptr;
};

// A VARIANT cleared on destruction.
class VariantHolder {
 public:
  VariantHolder() { VariantInit(&m_value); }
  VariantHolder(const VariantHolder&) = delete;
  VariantHolder& operator=(const VariantHolder&) = delete;
  ~VariantHolder() { VariantClear(&m_value); }
  VARIANT* Get() { return &m_value; }
  void Clear() { VariantClear(&m_value); }

 private:
  VARIANT m_value;
};
