/*
 * Replaces the global operator new and delete, so that heap use can be counted and made to fail.
 * The operators pass through Allocate and Release, which update shared relaxed atomics before
 * reaching malloc and free. The counters are constant-initialized, so allocations made during
 * static initialization count too.
 */
#include "tests/alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<int64_t> g_operations{0};
std::atomic<int64_t> g_bytes{0};
std::atomic<std::size_t> g_fail_from{0};

// A refused request still adds to both counters, because they move before the limit is compared. A
// limit of 0 means no limit.
void* Allocate(std::size_t size) noexcept {
  g_operations.fetch_add(1, std::memory_order_relaxed);
  g_bytes.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
  const std::size_t fail_from = g_fail_from.load(std::memory_order_relaxed);
  if (fail_from != 0 && size >= fail_from) return nullptr;
  // malloc(0) may return null, which operator new would take for failure, so an empty request gets
  // one byte while g_bytes grows by 0.
  return std::malloc(size == 0 ? 1 : size);
}
void Release(void* p) noexcept {
  if (p == nullptr) return;
  g_operations.fetch_add(1, std::memory_order_relaxed);
  std::free(p);
}
}  // namespace

namespace quillmoor::test {
int64_t HeapOperations() {
  return g_operations.load(std::memory_order_relaxed);
}
int64_t HeapBytesAllocated() {
  return g_bytes.load(std::memory_order_relaxed);
}
void FailAllocationsFrom(std::size_t bytes) {
  g_fail_from.store(bytes, std::memory_order_relaxed);
}
}  // namespace quillmoor::test

void* operator new(std::size_t size) {
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void operator delete(void* p) noexcept {
  Release(p);
}
void operator delete[](void* p) noexcept {
  Release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  Release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  Release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  Release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  Release(p);
}
