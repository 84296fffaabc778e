#pragma once

#include <memory>
#include <new>
#include <utility>

namespace trovex {

// An allocator whose vectors leave the values they grow by unset (default-
// initialised, not zeroed), for buffers whose every element is written before
// it is read: a worker's first uses fault in only the pages they reach.
template <class T>
struct UnsetAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UnsetAllocator<U>;
  };
  UnsetAllocator() noexcept = default;
  template <class U>
  UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

}  // namespace trovex
