// Replaces the global allocation functions of a test executable so that a
// test can count the heap allocations a hot path makes. Include it from
// exactly one source file per executable.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace pelko::testing {
inline std::size_t allocation_count = 0;
}  // namespace pelko::testing

// GCC cannot see that these replacements pair malloc with free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  ++pelko::testing::allocation_count;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
// std::stable_sort's buffer comes from the nothrow form; it must pair with
// the replaced delete.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ++pelko::testing::allocation_count;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return ::operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

#pragma GCC diagnostic pop
