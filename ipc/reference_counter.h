// Reference counting for objects shared between threads (the server's pipe instances, for
// instance): an atomic count, destruction through the virtual destructor at zero, and a small
// intrusive smart pointer for the holders.
#pragma once

#include <utility>

#include "platform/win32.h"

namespace ipc {

class reference_counter {
 public:
  virtual ~reference_counter() = default;

  // For diagnostics and tests only: the value may change the moment it is read.
  win32::LONG use_count() const { return win32::InterlockedCompareExchange(&m_nRefCount, 0, 0); }

 protected:
  reference_counter() : m_nRefCount(0) {}
  // A copy is a new object: it starts with no holders.
  reference_counter(const reference_counter&) : m_nRefCount(0) {}
  reference_counter& operator=(const reference_counter&) { return *this; }

 private:
  friend void intrusive_ptr_add_ref(reference_counter* object);
  friend void intrusive_ptr_release(reference_counter* object);

  mutable volatile win32::LONG m_nRefCount;
};

inline void intrusive_ptr_add_ref(reference_counter* object) {
  win32::InterlockedIncrement(&object->m_nRefCount);
}

inline void intrusive_ptr_release(reference_counter* object) {
  if (win32::InterlockedDecrement(&object->m_nRefCount) == 0) delete object;
}

// Holds one reference to a T derived from reference_counter.
template <class T>
class intrusive_ptr {
 public:
  intrusive_ptr() = default;
  // add_ref false adopts a reference the caller already holds.
  intrusive_ptr(T* object, bool add_ref = true) : m_p(object) {  // NOLINT: implicit by design
    if (m_p != nullptr && add_ref) intrusive_ptr_add_ref(m_p);
  }
  intrusive_ptr(const intrusive_ptr& other) : intrusive_ptr(other.m_p) {}
  intrusive_ptr(intrusive_ptr&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
  ~intrusive_ptr() {
    if (m_p != nullptr) intrusive_ptr_release(m_p);
  }
  intrusive_ptr& operator=(intrusive_ptr other) noexcept {
    std::swap(m_p, other.m_p);
    return *this;
  }

  void reset(T* object = nullptr) { intrusive_ptr(object).swap(*this); }
  void swap(intrusive_ptr& other) noexcept { std::swap(m_p, other.m_p); }
  // Gives the reference up to the caller without releasing it.
  T* detach() {
    T* p = m_p;
    m_p = nullptr;
    return p;
  }

  T* get() const { return m_p; }
  T& operator*() const { return *m_p; }
  T* operator->() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }

 private:
  T* m_p = nullptr;
};

template <class T, class U>
bool operator==(const intrusive_ptr<T>& a, const intrusive_ptr<U>& b) {
  return a.get() == b.get();
}
template <class T, class U>
bool operator!=(const intrusive_ptr<T>& a, const intrusive_ptr<U>& b) {
  return a.get() != b.get();
}

}  // namespace ipc
