#include "service/foundation/platform.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

namespace varnok {

namespace {

// strerror_r comes in two shapes depending on feature macros; both are handled here.
[[maybe_unused]] const char* strerror_result(int result, const char* buffer) {
    return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* strerror_result(const char* result, const char*) { return result; }

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

// The futex syscall needs the word's address; a lock-free 32-bit atomic is the word itself.
std::uint32_t* word_address(const std::atomic<std::uint32_t>& word) {
    return const_cast<std::uint32_t*>(reinterpret_cast<const std::uint32_t*>(&word));
}

struct ThreadStart {
    char name[16];
    ThreadEntry entry;
    void* arg;
};

void* thread_trampoline(void* raw) {
    ThreadStart start = *static_cast<ThreadStart*>(raw);
    delete static_cast<ThreadStart*>(raw);
    // Naming from inside the thread avoids touching a detached pthread_t that may be gone.
    pthread_setname_np(pthread_self(), start.name);
    start.entry(start.arg);
    return nullptr;
}

}  // namespace

std::string os_error_text(int code) {
    char buffer[256] = {};
    const char* text = strerror_result(strerror_r(code, buffer, sizeof buffer), buffer);
    std::string message = text != nullptr ? text : "Unknown error";
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
        message.pop_back();
    }
    message += " (os error ";
    message += std::to_string(code);
    message += ')';
    return message;
}

std::uint64_t logical_processors() {
    // The affinity mask follows cpusets and taskset, which the online count ignores.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::uint64_t>(count);
    }
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::uint64_t>(online) : 1;
}

std::uint64_t physical_memory_bytes() {
    long pages = sysconf(_SC_PHYS_PAGES);
    long page = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

std::uint64_t peak_rss_bytes() {
    std::FILE* file = std::fopen("/proc/self/status", "r");
    if (file == nullptr) return 0;
    std::uint64_t bytes = 0;
    char line[256];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        if (std::strncmp(line, "VmHWM:", 6) != 0) continue;
        unsigned long long kib = 0;
        if (std::sscanf(line + 6, " %llu", &kib) == 1) {
            bytes = static_cast<std::uint64_t>(kib) * 1024;
        }
        break;
    }
    std::fclose(file);
    return bytes;
}

void wait_on_word(const std::atomic<std::uint32_t>& word, std::uint32_t expected) {
    // EAGAIN (word already changed) and EINTR both just return; the caller re-checks.
    syscall(SYS_futex, word_address(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void wait_on_word_for(const std::atomic<std::uint32_t>& word, std::uint32_t expected, std::uint64_t timeout_ns) {
    // A relative timeout; ETIMEDOUT returns like any other wake-up.
    timespec timeout{};
    timeout.tv_sec = static_cast<time_t>(timeout_ns / 1'000'000'000);
    timeout.tv_nsec = static_cast<long>(timeout_ns % 1'000'000'000);
    syscall(SYS_futex, word_address(word), FUTEX_WAIT_PRIVATE, expected, &timeout, nullptr, 0);
}

void wake_all_on_word(const std::atomic<std::uint32_t>& word) {
    syscall(SYS_futex, word_address(word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

int start_detached_thread(std::string_view name, ThreadEntry entry, void* arg,
                          std::size_t stack_bytes) {
    auto* start = new (std::nothrow) ThreadStart{};
    if (start == nullptr) return ENOMEM;
    std::size_t length = std::min(name.size(), sizeof start->name - 1);
    std::memcpy(start->name, name.data(), length);
    start->name[length] = '\0';
    start->entry = entry;
    start->arg = arg;

    pthread_attr_t attr;
    int code = pthread_attr_init(&attr);
    if (code != 0) {
        delete start;
        return code;
    }
    code = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (code == 0) code = pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread;
    if (code == 0) code = pthread_create(&thread, &attr, thread_trampoline, start);
    pthread_attr_destroy(&attr);
    if (code != 0) delete start;
    return code;
}

}  // namespace varnok
