#include "stack_guard.hpp"

#include <pthread.h>

namespace pelko::core::stack_guard::detail {

thread_local Bounds bounds __attribute__((tls_model("initial-exec"))) = {0, 0};

Bounds find_bounds() noexcept {
  // Unknown: nothing is measured, every check passes.
  Bounds found{0, 1};
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    std::size_t size = 0;
    std::size_t guard = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr) {
      // Threads that glibc made have their guard page inside the range.
      (void)pthread_attr_getguardsize(&attr, &guard);
      if (guard < size) {
        found = {reinterpret_cast<std::uintptr_t>(addr) + guard, size - guard};
      }
    }
    pthread_attr_destroy(&attr);
  }
  bounds = found;
  return found;
}

}  // namespace pelko::core::stack_guard::detail
