#pragma once

#include <cstddef>
#include <memory>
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

// Faults in the pages of arrays that one thread fills in order, on a thread
// of its own a bounded stretch ahead of the filling: a fresh page is zeroed by
// the kernel at its first touch, which for hundreds of megabytes takes as long
// as the filling itself and can as well be done on another core. Pages are
// only faulted in, never written, so the two threads never race on content.
// The arrays must keep their place (reserved) until this is destroyed.
class PagesAhead final {
 public:
  struct Array {
    const void* data;
    std::size_t capacity;  // elements
    std::size_t size;      // bytes of an element
  };
  // `window`: elements faulted in ahead of the filling. Without a thread to
  // be had this does nothing.
  PagesAhead(std::vector<Array> arrays, std::size_t window);
  ~PagesAhead();
  PagesAhead(const PagesAhead&) = delete;
  PagesAhead& operator=(const PagesAhead&) = delete;
  // The elements filled so far (the same count for every array).
  void Filled(std::size_t elements) noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};
using HugeString = std::basic_string<char, std::char_traits<char>, HugeAllocator<char>>;

}  // namespace qor
