#include "HugeBuffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t Rounded(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

namespace qor {

void* HugeAllocate(std::size_t bytes) {
  if (bytes < kHugeBlockFrom) {
    void* p = std::malloc(bytes == 0 ? 1 : bytes);
    if (!p) throw std::bad_alloc();
    return p;
  }
  if (bytes > static_cast<std::size_t>(-1) - 2 * kHugePage) throw std::bad_alloc();
  const std::size_t size = Rounded(bytes);
  // One huge page more than needed, so that an aligned start lies inside;
  // the unaligned ends go back at once.
  void* mapped = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto begin = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (begin + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > begin) munmap(mapped, aligned - begin);
  const std::uintptr_t tail = begin + size + kHugePage - (aligned + size);
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + size), tail);
  // Advice only: without transparent huge pages the block works as it is.
  madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void AdviseHugePages(void* block, std::size_t bytes) noexcept {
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

void HugeFree(void* block, std::size_t bytes) noexcept {
  if (!block) return;
  if (bytes < kHugeBlockFrom) {
    std::free(block);
    return;
  }
  munmap(block, Rounded(bytes));
}

struct PagesAhead::State {
  std::vector<Array> arrays;
  std::size_t window = 0;
  std::atomic<std::size_t> filled{0};
  std::atomic<bool> stop{false};
  std::thread thread;

  // Faults in elements [from, to) of every array, whole small pages inside.
  void FaultIn(std::size_t from, std::size_t to) const {
    static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    for (const Array& a : arrays) {
      const std::size_t last = std::min(to, a.capacity);
      if (from >= last) continue;
      const auto base = reinterpret_cast<std::uintptr_t>(a.data);
      const std::uintptr_t begin = (base + from * a.size) / page * page;
      const std::uintptr_t end = (base + last * a.size + page - 1) / page * page;
      madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
    }
  }

  void Run() {
    std::size_t done = 0, most = 0;
    for (const Array& a : arrays) most = std::max(most, a.capacity);
    while (!stop.load(std::memory_order_acquire) && done < most) {
      const std::size_t seen = filled.load(std::memory_order_acquire);
      const std::size_t target = std::min(most, seen + window);
      if (target > done) {
        // In steps, so that the filling is watched while far behind.
        const std::size_t step = std::min(target, done + window / 4 + 1);
        FaultIn(done, step);
        done = step;
      } else {
        filled.wait(seen, std::memory_order_acquire);
      }
    }
  }
};

PagesAhead::PagesAhead(std::vector<Array> arrays, std::size_t window) : state_(std::make_unique<State>()) {
  state_->arrays = std::move(arrays);
  state_->window = std::max<std::size_t>(window, 1);
  try {
    state_->thread = std::thread([state = state_.get()] { state->Run(); });
  } catch (const std::system_error&) {
  }
}

PagesAhead::~PagesAhead() {
  state_->stop.store(true, std::memory_order_release);
  state_->filled.fetch_add(1, std::memory_order_release);
  state_->filled.notify_one();
  if (state_->thread.joinable()) state_->thread.join();
}

void PagesAhead::Filled(std::size_t elements) noexcept {
  state_->filled.store(elements, std::memory_order_release);
  state_->filled.notify_one();
}

}  // namespace qor
