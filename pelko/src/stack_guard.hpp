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
/// to 384 bytes (until, optimized build), and checked for every operator
/// kind and semantics by the stack tests. Sanitizers and unoptimized builds
/// make frames several times larger.
#if defined(PELKO_STACK_GUARD_ASAN)
inline constexpr std::size_t kBytesPerLevel = 4096;
#elif defined(__OPTIMIZE__)
inline constexpr std::size_t kBytesPerLevel = 512;
#else
inline constexpr std::size_t kBytesPerLevel = 1536;
#endif

/// Left over at the deepest level for what the walks call there (a vector
/// growing, a string appended, the allocator) and for the caller's frames.
inline constexpr std::size_t kMargin = 32 * 1024;

/// What a walk over `levels` nested operators needs.
constexpr std::size_t needed_for(std::uint32_t levels) noexcept {
  return static_cast<std::size_t>(levels) * kBytesPerLevel + kMargin;
}

namespace detail {
// This thread's stack: its lowest usable address and the bytes above it;
// both 0 until first asked. Initial-exec: one load from the thread pointer
// each, also inside the Python module (glibc keeps static TLS room for it).
struct Bounds {
  std::uintptr_t low;
  std::uintptr_t size;
};
extern thread_local Bounds bounds __attribute__((tls_model("initial-exec")));
[[gnu::cold, gnu::noinline]] Bounds find_bounds() noexcept;
}  // namespace detail

/// Bytes between the caller's frame and the end of its thread's stack. A
/// frame outside the thread's stack (a fiber running on a stack of its own)
/// is not measured: then every check passes.
[[gnu::always_inline]] inline std::size_t remaining() noexcept {
  detail::Bounds b = detail::bounds;
  if (b.size == 0) [[unlikely]]
    b = detail::find_bounds();
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  const std::uintptr_t left = here - b.low;  // wraps when below the stack
  return left < b.size ? left : SIZE_MAX;
}

/// Whether `bytes` more stack are there to use.
[[gnu::always_inline]] inline bool has_room(std::size_t bytes) noexcept {
  return remaining() >= bytes;
}

}  // namespace pelko::core::stack_guard
