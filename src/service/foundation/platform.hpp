// The small Linux layer under the service: system error texts, processor count, physical and
// peak memory, the monotonic clock, wait/wake on a 32-bit word, the pause hint and named
// detached threads.
// Sockets live in net.hpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace varnok {

// The C library's message for an errno value followed by " (os error N)", e.g.
// "Address already in use (os error 98)".
std::string os_error_text(int code);

// Logical processors this process may run on; at least 1.
std::uint64_t logical_processors();

// Physical memory of the machine in bytes; 0 when the system does not report it.
std::uint64_t physical_memory_bytes();

// Peak resident set size of the process in bytes (the kernel's high-water mark); 0 when the
// kernel does not report it.
std::uint64_t peak_rss_bytes();

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;

inline MonoTime mono_now() { return MonoClock::now(); }

// Milliseconds since start on the monotonic clock, with sub-microsecond resolution.
inline double elapsed_ms(MonoTime start) {
    return std::chrono::duration<double, std::milli>(MonoClock::now() - start).count();
}

// Nanoseconds on the monotonic clock from an arbitrary origin; for short spin deadlines.
inline std::uint64_t mono_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(MonoClock::now().time_since_epoch())
            .count());
}

// Sleeps while word holds expected. Returns on a wake, on a spurious wake-up or at once when
// the word already differs; callers re-check their condition in a loop.
void wait_on_word(const std::atomic<std::uint32_t>& word, std::uint32_t expected);
// The same, but also returns once timeout_ns nanoseconds have passed.
void wait_on_word_for(const std::atomic<std::uint32_t>& word, std::uint32_t expected, std::uint64_t timeout_ns);
// Wakes every thread sleeping in wait_on_word on this word.
void wake_all_on_word(const std::atomic<std::uint32_t>& word);

// Busy-wait hint for the processor (spin loops only).
inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#else
    std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

// Stack of the threads started below. Connection threads run whole jobs (meshing included)
// on theirs, so it is well above what the solvers need; pages are only committed when used.
inline constexpr std::size_t kThreadStackBytes = std::size_t{8} << 20;

using ThreadEntry = void (*)(void* arg);

// Starts a detached thread that names itself (names longer than 15 bytes are cut, the
// kernel's limit) and then runs entry(arg). Returns 0, or the errno value of the failure, in
// which case entry never runs and arg stays the caller's.
[[nodiscard]] int start_detached_thread(std::string_view name, ThreadEntry entry, void* arg,
                                        std::size_t stack_bytes = kThreadStackBytes);

// Same over any callable; the callable moves to the new thread and is destroyed there.
template <class F>
[[nodiscard]] int start_detached_thread(std::string_view name, F&& f,
                                        std::size_t stack_bytes = kThreadStackBytes) {
    using Fn = std::decay_t<F>;
    auto owned = std::make_unique<Fn>(std::forward<F>(f));
    int code = start_detached_thread(
        name,
        [](void* arg) {
            std::unique_ptr<Fn> fn(static_cast<Fn*>(arg));
            (*fn)();
        },
        owned.get(), stack_bytes);
    if (code == 0) owned.release();
    return code;
}

}  // namespace varnok
