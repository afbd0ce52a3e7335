#include "stack_guard.hpp"

#include <pthread.h>

namespace pelko::core::stack_guard::detail {

thread_local constinit std::uintptr_t stack_low __attribute__((tls_model("initial-exec"))) =
    kUnknown;

namespace {

// Bytes of stack above stack_low; 0 when the stack could not be found.
thread_local std::uintptr_t stack_size = 0;

void find_stack() noexcept {
  std::uintptr_t low = 0;
  std::uintptr_t size = 0;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    std::size_t total = 0;
    std::size_t guard = 0;
    if (pthread_attr_getstack(&attr, &addr, &total) == 0 && addr != nullptr) {
      // Threads that glibc made have their guard page inside the range.
      (void)pthread_attr_getguardsize(&attr, &guard);
      if (guard < total) {
        low = reinterpret_cast<std::uintptr_t>(addr) + guard;
        size = total - guard;
      }
    }
    pthread_attr_destroy(&attr);
  }
  // Unknown: 0, so that every fast check passes from now on.
  stack_low = low;
  stack_size = size;
}

}  // namespace

bool has_room_slow(std::size_t bytes) noexcept {
  if (stack_low == kUnknown) find_stack();
  if (stack_size == 0) return true;
  const std::uintptr_t left = stack_pointer() - stack_low;  // wraps below the stack
  if (left >= stack_size) return true;                       // not on this stack
  return left >= bytes;
}

}  // namespace pelko::core::stack_guard::detail

namespace pelko::core::stack_guard {

bool run_with_stack(std::size_t bytes, void (*fn)(void*), void* arg) noexcept {
  if (has_room(bytes)) {
    fn(arg);
    return true;
  }
  struct Job {
    void (*fn)(void*);
    void* arg;
  } job{fn, arg};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  // Room for the work plus the thread's own bookkeeping.
  const bool sized = pthread_attr_setstacksize(&attr, bytes + kMargin) == 0;
  pthread_t thread;
  const bool started = sized && pthread_create(
                                    &thread, &attr,
                                    [](void* p) -> void* {
                                      auto* j = static_cast<Job*>(p);
                                      j->fn(j->arg);
                                      return nullptr;
                                    },
                                    &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return false;
  pthread_join(thread, nullptr);
  return true;
}

}  // namespace pelko::core::stack_guard
