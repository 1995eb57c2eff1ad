/*
 * Serves large blocks straight from mmap, aligned to 2 MiB, and small ones from malloc, and
 * advises the kernel on strings and blocks allocated elsewhere. No record is kept of which way a
 * block came: HugeFree decides by the byte count alone, so it must get the same count as
 * HugeAllocate.
 */
#include "common/HugeBuffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Rounds up to whole 2 MiB pages: 3 MiB becomes 4 MiB, and 4 MiB stays.
std::size_t Rounded(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

namespace qor {

void* HugeAllocate(std::size_t bytes) {
  if (bytes < kHugeBlockFrom) {
    void* p = std::malloc(bytes == 0 ? 1 : bytes);
    if (!p) throw std::bad_alloc();
    return p;
  }
  // Keeps the rounding and the extra page below from overflowing.
  if (bytes > static_cast<std::size_t>(-1) - 2 * kHugePage) throw std::bad_alloc();
  const std::size_t size = Rounded(bytes);
  // One huge page more than needed, so that an aligned start lies inside;
  // the unaligned ends go back at once.
  void* mapped = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto begin = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (begin + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > begin) munmap(mapped, aligned - begin);
  // For a 2 MiB block, 4 MiB are mapped; if they begin at 5 MiB, the aligned start is 6 MiB and 1
  // MiB goes back at each end.
  const std::uintptr_t tail = begin + size + kHugePage - (aligned + size);
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + size), tail);
  // Advice only: without transparent huge pages the block works as it is.
  madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void AdviseHugePages(void* block, std::size_t bytes) noexcept {
  // From 4 MiB on, a block holds at least one whole aligned 2 MiB page wherever it starts.
  if (!block || bytes < 2 * kHugePage) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = (begin + kHugePage - 1) / kHugePage * kHugePage;
  const std::uintptr_t last = (begin + bytes) / kHugePage * kHugePage;
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void ReserveHuge(std::string& text, std::size_t bytes) {
  if (bytes <= text.capacity()) return;
  text.reserve(bytes);
  AdviseHugePages(text.data(), text.capacity());
}

void ReleaseSpare(std::string& text) noexcept {
  if (text.capacity() - text.size() < kHugeBlockFrom) return;
  constexpr std::uintptr_t kPage = 4096;
  const auto begin = reinterpret_cast<std::uintptr_t>(text.data());
  // Past the terminating NUL, and short of whatever follows the block.
  const std::uintptr_t first = (begin + text.size() + 1 + kPage - 1) / kPage * kPage;
  const std::uintptr_t last = (begin + text.capacity() + 1) / kPage * kPage;
  // Only the memory behind these pages goes back; the string keeps its capacity and its text.
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

void HugeFree(void* block, std::size_t bytes) noexcept {
  if (!block) return;
  if (bytes < kHugeBlockFrom) {
    std::free(block);
    return;
  }
  munmap(block, Rounded(bytes));
}

}  // namespace qor
