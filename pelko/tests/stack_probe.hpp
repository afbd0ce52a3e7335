// Runs code on a thread with a stack of a chosen size, painted beforehand,
// to see whether it fits and how much of the stack it used.
#pragma once

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace pelko::testing {

/// Runs `body` on a new thread whose stack holds `size` bytes, with an
/// inaccessible page below it (an overflow crashes rather than corrupting),
/// and returns the bytes of that stack the thread touched.
inline std::size_t run_on_stack(std::size_t size, const std::function<void()>& body) {
  constexpr unsigned char kPaint = 0xA5;
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  size = (size + page - 1) / page * page;
  void* mem = mmap(nullptr, size + page, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mem == MAP_FAILED) throw std::runtime_error("mmap failed");
  mprotect(mem, page, PROT_NONE);
  auto* stack = static_cast<unsigned char*>(mem) + page;
  std::memset(stack, kPaint, size);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, stack, size);
  pthread_t thread;
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  const int rc =
      pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&body));
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("pthread_create failed");
  pthread_join(thread, nullptr);

  std::size_t untouched = 0;
  while (untouched < size && stack[untouched] == kPaint) ++untouched;
  munmap(mem, size + page);
  return size - untouched;
}

}  // namespace pelko::testing
