// How much of the current thread's stack is left. Deep formulas make the
// recursive walks of an operator tree deep too, and a thread may have as
// little as 128 KiB of stack (musl's default, many thread pools): the
// entry points measure what is left before they start such a walk and
// refuse the call with a message instead of overflowing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pelko::core::stack_guard {

/// The error text of a refused call.
inline constexpr std::string_view kTooDeep =
    "Formula is nested too deeply for this thread's stack; run it on a thread "
    "with a larger stack (threading.stack_size) or nest it less deeply";

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PELKO_STACK_GUARD_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(PELKO_STACK_GUARD_ASAN)
#define PELKO_STACK_GUARD_ASAN 1
#endif

/// Stack bytes one level of the deepest recursive walk over an operator tree
/// (update, printing, signal collection, building) may use: measured at up
/// to 384 bytes (until, optimized build; 1135 under AddressSanitizer without
/// optimization), and checked for every operator
/// kind and semantics by the stack tests. Sanitizers and unoptimized builds
/// make frames several times larger.
#if defined(PELKO_STACK_GUARD_ASAN)
inline constexpr std::size_t kBytesPerLevel = 2048;
#elif defined(__OPTIMIZE__)
inline constexpr std::size_t kBytesPerLevel = 512;
#else
inline constexpr std::size_t kBytesPerLevel = 1536;
#endif

/// Left over at the deepest level for what the walks call there (a vector
/// growing, a string appended, the allocator, an error message).
#if defined(PELKO_STACK_GUARD_ASAN) || !defined(__OPTIMIZE__)
inline constexpr std::size_t kMargin = 64 * 1024;
#else
inline constexpr std::size_t kMargin = 32 * 1024;
#endif

/// What a walk over `levels` nested operators needs.
constexpr std::size_t needed_for(std::uint32_t levels) noexcept {
  return static_cast<std::size_t>(levels) * kBytesPerLevel + kMargin;
}

namespace detail {
// The lowest usable address of this thread's stack, or kUnknown until the
// slow path has looked it up. kUnknown lies above every user-space address,
// so the fast check fails and takes the slow path once per thread.
// Initial-exec: one load from the thread pointer, also inside the Python
// module (glibc keeps static TLS room for it).
inline constexpr std::uintptr_t kUnknown = std::uintptr_t{1} << 62;
// constinit: no thread-local init wrapper to call on every access.
extern thread_local constinit std::uintptr_t stack_low __attribute__((tls_model("initial-exec")));
// Looks the stack up on first use; true when the stack is unknown or the
// caller runs outside it (a fiber on a stack of its own): not measured.
[[gnu::cold, gnu::noinline]] bool has_room_slow(std::size_t bytes) noexcept;

// The stack pointer. Read directly where we can: taking the frame address
// would make the caller set up a frame pointer.
[[gnu::always_inline]] inline std::uintptr_t stack_pointer() noexcept {
  std::uintptr_t sp;
#if defined(__x86_64__)
  asm("mov %%rsp, %0" : "=r"(sp));
#elif defined(__aarch64__)
  asm("mov %0, sp" : "=r"(sp));
#else
  sp = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#endif
  return sp;
}
}  // namespace detail

/// Whether `bytes` more stack are there to use below the caller. A handful
/// of instructions: one thread-local load, a subtraction and a compare.
[[gnu::always_inline]] inline bool has_room(std::size_t bytes) noexcept {
  const auto left = static_cast<std::intptr_t>(detail::stack_pointer() - detail::stack_low);
  if (left >= static_cast<std::intptr_t>(bytes)) [[likely]] return true;
  return detail::has_room_slow(bytes);
}

/// Runs `fn(arg)` here when `bytes` of stack are left, and otherwise on a
/// helper thread with that much stack, waiting for it. For work that cannot
/// fail, such as destroying a deep operator tree on a thread with little
/// stack. False (and `fn` not run) only when no such thread could be made.
[[nodiscard]] bool run_with_stack(std::size_t bytes, void (*fn)(void*), void* arg) noexcept;

}  // namespace pelko::core::stack_guard
