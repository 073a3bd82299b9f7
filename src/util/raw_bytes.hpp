#pragma once
// Byte buffers that are always written before they are read. Growing one leaves the new bytes
// as they are: zero-filling them first would cost as much again as the copy that follows, on
// every byte of the data path.

#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace bridge::util {

template <class T>
struct UninitializedAllocator : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}

  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using RawBytes = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

}  // namespace bridge::util
