#pragma once

#include <cstddef>
#include <new>
#include <string>
#include <vector>

// Memory for the few arrays that grow with a reply (tens of megabytes). Fresh
// small pages cost a fault each on first touch, which on a virtual machine adds
// up to more than the work done in them; blocks of 1 MiB and more are therefore
// mapped 2 MiB-aligned and advised for transparent huge pages, so that one fault
// brings in 2 MiB. Smaller blocks come from the ordinary heap.
namespace qor {

inline constexpr std::size_t kHugeBlockFrom = std::size_t{1} << 20;

// Throws std::bad_alloc when nothing can be had.
void* HugeAllocate(std::size_t bytes);
// `bytes` as given to HugeAllocate.
void HugeFree(void* block, std::size_t bytes) noexcept;

// Advises the whole 2 MiB pages inside a block from the ordinary heap (a large
// std::string, a buffer of a C library) for huge pages, before it is written.
void AdviseHugePages(void* block, std::size_t bytes) noexcept;
// Makes room for `bytes` in `text` (kept as it is) and advises it, so that a
// large text is written into huge pages.
void ReserveHuge(std::string& text, std::size_t bytes);

template <class T>
struct HugeAllocator {
  using value_type = T;
  HugeAllocator() noexcept = default;
  template <class U>
  HugeAllocator(const HugeAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(HugeAllocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { HugeFree(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const HugeAllocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using HugeVector = std::vector<T, HugeAllocator<T>>;
using HugeString = std::basic_string<char, std::char_traits<char>, HugeAllocator<char>>;

}  // namespace qor
