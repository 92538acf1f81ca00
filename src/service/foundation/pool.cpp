#include "service/foundation/pool.hpp"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <thread>

#include "service/foundation/platform.hpp"

namespace varnok {

namespace {

constexpr std::size_t kCacheLine = 64;
// An idle worker first spins with the pause hint, then keeps polling but yields the processor
// between polls, and sleeps only after 50 ms without work: waking a sleeping worker costs
// about half a millisecond on this kind of machine (its virtual processor is halted too), more
// than most shares, so a worker that sleeps between the loops of one solve misses loop after
// loop; and the publisher's wake call itself costs some 20 us per sleeper.
// A worker whose yield lets another thread run first (the machine is short of processors)
// backs off instead, so that polling does not take processors from other work: it sleeps for
// a millisecond at a time without counting itself a sleeper, so publishers never pay a wake
// call for it, and rejoins the loops as they come once its sleep ends. A loop never waits for
// a worker that is not running (free participants take over shares not yet started).
constexpr std::uint64_t kSpinNs = 20'000;
constexpr std::uint64_t kAwakeNs = 50'000'000;
// A yield that returns later than this has given the processor away.
constexpr std::uint64_t kYieldGaveAwayNs = 50'000;
constexpr std::uint64_t kBackOffNs = 1'000'000;
// The caller waiting for its workers yields after this many pause-hint polls, for the same
// reason: a worker that lost its processor gets it back sooner.
constexpr std::uint32_t kCallerSpins = 2'000;

// Mutex on one 32-bit word, so that it fits the pool's shared line. States: 0 free, 1 taken,
// 2 taken with a sleeper that the releaser must wake.
struct WordLock {
    std::atomic<std::uint32_t> state{0};

    void lock() {
        std::uint32_t expected = 0;
        if (state.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
            return;
        }
        // Contended: mark a sleeper and wait; whoever takes the lock from here keeps the mark,
        // which costs at most one needless wake.
        while (state.exchange(2, std::memory_order_acquire) != 0) wait_on_word(state, 2);
    }

    void unlock() {
        if (state.exchange(0, std::memory_order_release) == 2) wake_all_on_word(state);
    }
};

// Who runs share k of a loop: holds the generation whose share k has been started (by worker k
// or by the caller). Each on a line of its own, so that claiming costs no shared line.
struct alignas(kCacheLine) ShareClaim {
    std::atomic<std::uint64_t> generation{0};
};

struct alignas(kCacheLine) WorkerPool {
    // Workers spin on this line while idle.
    alignas(kCacheLine) std::atomic<std::uint64_t> generation{0};
    // The caller spins on this line while it waits for the workers.
    alignas(kCacheLine) std::atomic<std::uint64_t> done_count{0};
    // The loop description and the rest; written only under publish_lock before generation
    // is raised, read by workers only after they have seen the new generation.
    alignas(kCacheLine) std::uint64_t loop_len = 0;
    PoolJobEntry entry = nullptr;
    void* context = nullptr;
    std::uint64_t worker_count = 0;
    std::atomic<std::uint32_t> wake_word{0};
    // Workers asleep on wake_word (or about to be); changed under publish_lock, so a
    // publisher that finds none can skip the wake call.
    std::atomic<std::uint32_t> sleepers{0};
    WordLock publish_lock;
    bool shutdown = false;  // never set: the pool lives as long as the process
    // Cold: touched only when a worker's share throws. The first failing worker claims the
    // slot; the caller empties it after all workers are done, before the next publish.
    alignas(kCacheLine) std::atomic<bool> worker_failed{false};
    std::exception_ptr worker_failure;
    // Workers that have entered worker_main; creation waits for all of them.
    std::atomic<std::uint32_t> started{0};
    // claims[k] for worker k = 1 .. worker_count (claims[0] unused); allocated at creation.
    ShareClaim* claims = nullptr;
};

static_assert(offsetof(WorkerPool, generation) / kCacheLine == 0);
static_assert(offsetof(WorkerPool, done_count) / kCacheLine == 1);
static_assert(offsetof(WorkerPool, loop_len) / kCacheLine == 2);
static_assert(offsetof(WorkerPool, shutdown) / kCacheLine == 2);
static_assert(offsetof(WorkerPool, worker_failed) / kCacheLine == 3);

// Held by one pooled loop at a time, only ever by try-lock, so nobody waits for it.
constexpr std::uint32_t kBusyHeld = 1;

alignas(kCacheLine) std::atomic<WorkerPool*> global_pool{nullptr};
alignas(kCacheLine) std::atomic<std::uint32_t> pool_busy{0};
std::atomic<bool> pool_created{false};

// Storage for the one pool. It is never destroyed, so workers that still run while the
// process exits (exit status 101 included) never see a dead object.
alignas(WorkerPool) unsigned char pool_storage[sizeof(WorkerPool)];

bool try_take_pool_busy() {
    std::uint32_t expected = 0;
    return pool_busy.compare_exchange_strong(expected, kBusyHeld, std::memory_order_acquire,
                                             std::memory_order_relaxed);
}

void release_pool_busy() { pool_busy.store(0, std::memory_order_release); }

// Claims share k of loop g for the calling thread by moving its slot from g - 1 to g; whoever
// moves it runs the share. A thread that comes too late (the share is taken, or loop g is over
// and g + 1 or later is out) fails here and touches nothing of the loop.
bool claim_share(WorkerPool& pool, std::uint64_t k, std::uint64_t g) {
    std::atomic<std::uint64_t>& slot = pool.claims[k].generation;
    // A plain read first: most slots a thread looks at are taken already, and a failed read,
    // unlike a failed exchange, leaves the line shared with its owner.
    if (slot.load(std::memory_order_relaxed) != g - 1) return false;
    std::uint64_t expected = g - 1;
    return slot.compare_exchange_strong(expected, g, std::memory_order_acq_rel, std::memory_order_relaxed);
}

// Runs share k of the current loop on a worker that has claimed it, and counts it done.
void run_worker_share(WorkerPool& pool, std::uint64_t k) {
    // The next loop is published only after every claimed share is counted done, so these
    // fields stay put until done_count is raised below.
    const PoolShare share = pool_share(k, pool.loop_len, pool.worker_count);
    PoolJobEntry entry = pool.entry;
    if (entry != nullptr && share.start < share.end) {
        try {
            entry(pool.context, share.start, share.end);
        } catch (...) {
            // A share must always be counted done, or the caller would wait forever; the
            // failure travels to the caller instead.
            if (!pool.worker_failed.exchange(true, std::memory_order_relaxed)) {
                pool.worker_failure = std::current_exception();
            }
        }
    }
    // Release: the caller acquires done_count, which makes this share's writes (and a stored
    // failure) visible to it.
    pool.done_count.fetch_add(1, std::memory_order_acq_rel);
}

void worker_main(WorkerPool& pool, std::uint64_t k) {
    pool.started.fetch_add(1, std::memory_order_release);
    wake_all_on_word(pool.started);

    const std::uint64_t w = pool.worker_count;
    std::uint64_t seen = 0;
    // When this worker last found work; back-off sleeps do not restart the 50 ms.
    std::uint64_t idle_since = mono_ns();
    for (;;) {
        std::uint64_t g = pool.generation.load(std::memory_order_acquire);
        if (g == seen && pool.shutdown) return;
        if (g != seen) {
            seen = g;
            if (claim_share(pool, k, g)) run_worker_share(pool, k);
            // Then the shares of workers that have not started theirs (asleep, or without a
            // processor): taken over by whoever is free first, they run side by side instead
            // of one after another on the caller. Starting after its own slot spreads the
            // workers over the slots; the caller searches from the other end.
            for (std::uint64_t j = k % w + 1; j != k; j = j % w + 1) {
                if (claim_share(pool, j, g)) run_worker_share(pool, j);
            }
            idle_since = mono_ns();
            continue;
        }

        const std::uint64_t t0 = mono_ns();
        bool contended = false;
        for (;;) {
            if (pool.generation.load(std::memory_order_acquire) != seen || pool.shutdown) break;
            const std::uint64_t now = mono_ns();
            if (now - idle_since >= kAwakeNs) break;
            if (now - t0 < kSpinNs) {
                cpu_pause();
                continue;
            }
            std::this_thread::yield();
            if (mono_ns() - now >= kYieldGaveAwayNs) {
                contended = true;
                break;
            }
        }
        if (pool.generation.load(std::memory_order_acquire) != seen) continue;
        if (contended && mono_ns() - idle_since < kAwakeNs) {
            // Returns at once if a loop was published since the read.
            wait_on_word_for(pool.wake_word, pool.wake_word.load(std::memory_order_relaxed), kBackOffNs);
            continue;
        }

        // Deciding to sleep under publish_lock cannot lose a wake-up: a publisher raises both
        // generation and wake_word under the same lock.
        pool.publish_lock.lock();
        if (pool.generation.load(std::memory_order_acquire) == seen && !pool.shutdown) {
            std::uint32_t v = pool.wake_word.load(std::memory_order_relaxed);
            pool.sleepers.fetch_add(1, std::memory_order_relaxed);
            pool.publish_lock.unlock();
            // Any return counts as a wake-up: the loop re-reads generation. Retaking the lock
            // here would only make the woken workers queue on it one after another.
            wait_on_word(pool.wake_word, v);
            pool.sleepers.fetch_sub(1, std::memory_order_relaxed);
            continue;
        }
        pool.publish_lock.unlock();
    }
}

}  // namespace

std::uint64_t pool_share_length(std::uint64_t n, std::uint64_t participants) {
    std::uint64_t q = participants == 0 ? n : n / participants;
    std::uint64_t c = q > 0 ? q : 1;
    if (c > UINT64_MAX - 7) return UINT64_MAX & ~std::uint64_t{7};
    return (c + 7) & ~std::uint64_t{7};
}

PoolShare pool_share(std::uint64_t k, std::uint64_t n, std::uint64_t worker_count) {
    if (k > worker_count) return {};
    std::uint64_t c = pool_share_length(n, worker_count + 1);
    auto bound = [&](std::uint64_t i) {
        std::uint64_t at = 0;
        return __builtin_mul_overflow(i, c, &at) || at > n ? n : at;
    };
    if (k == 0) return {0, bound(1)};
    if (k == worker_count) return {bound(k), n};
    return {bound(k), bound(k + 1)};
}

void init_pool_with_threads(std::uint64_t threads) {
    if (pool_created.exchange(true, std::memory_order_acq_rel)) return;

    auto* pool = new (pool_storage) WorkerPool{};
    pool->worker_count = threads > 0 ? threads - 1 : 0;
    pool->claims = new ShareClaim[pool->worker_count + 1];
    for (std::uint64_t k = 1; k <= pool->worker_count; ++k) {
        std::string name = "zef-" + std::to_string(k);
        int code = start_detached_thread(name, [pool, k] { worker_main(*pool, k); });
        if (code != 0) {
            std::string message = "Varnok local solver: could not start solver thread " + name +
                                  ": " + os_error_text(code) + "\n";
            std::fputs(message.c_str(), stderr);
            std::fflush(stderr);
            std::exit(101);
        }
    }
    // Wait until every worker runs (and so carries its name) before loops may start.
    for (;;) {
        std::uint32_t started = pool->started.load(std::memory_order_acquire);
        if (started >= pool->worker_count) break;
        wait_on_word(pool->started, started);
    }
    global_pool.store(pool, std::memory_order_release);
}

std::uint64_t pool_worker_count() {
    WorkerPool* pool = global_pool.load(std::memory_order_acquire);
    return pool != nullptr ? pool->worker_count : 0;
}

void parallel_for_entry(std::uint64_t n, std::uint64_t min_n, PoolJobEntry entry, void* context) {
    if (n == 0) return;
    WorkerPool* pool = global_pool.load(std::memory_order_acquire);
    // A loop that the caller's share covers whole gives the workers nothing: it is not published,
    // so no sleeping worker is woken for it.
    if (pool == nullptr || n < min_n || pool->worker_count == 0 ||
        pool_share(0, n, pool->worker_count).end == n || !try_take_pool_busy()) {
        entry(context, 0, n);
        return;
    }

    pool->publish_lock.lock();
    pool->done_count.store(0, std::memory_order_relaxed);
    pool->loop_len = n;
    pool->context = context;
    pool->entry = entry;
    const std::uint64_t g = pool->generation.fetch_add(1, std::memory_order_release) + 1;
    pool->wake_word.fetch_add(1, std::memory_order_release);
    const bool sleeping = pool->sleepers.load(std::memory_order_relaxed) > 0;
    pool->publish_lock.unlock();
    // Waking after the unlock is still safe (a sleeper's futex wait fails at once once
    // wake_word moved) and keeps woken workers from queueing on publish_lock behind us.
    if (sleeping) wake_all_on_word(pool->wake_word);

    std::exception_ptr own_failure;
    try {
        PoolShare share = pool_share(0, n, pool->worker_count);
        entry(context, share.start, share.end);
    } catch (...) {
        own_failure = std::current_exception();
    }

    // Every share must be claimed before the loop can end. A worker that has not started its
    // share by now (an awake one does within a microsecond or two) is asleep or has lost its
    // processor to another process, and waiting for it would cost more than the share itself;
    // so the caller runs it, the last workers' first, since a wake-up reaches them last, while
    // workers done with their own shares take the others from the front.
    // Only a share that has been started can still hold the loop up.
    std::exception_ptr taken_failure;
    const std::uint64_t w = pool->worker_count;
    std::uint64_t taken = 0;
    for (std::uint64_t k = w; k >= 1; --k) {
        if (!claim_share(*pool, k, g)) continue;
        ++taken;
        const PoolShare share = pool_share(k, n, w);
        if (share.start == share.end) continue;
        try {
            entry(context, share.start, share.end);
        } catch (...) {
            if (!taken_failure) taken_failure = std::current_exception();
        }
    }

    // Always wait, also after a failure: the workers run on context, which lives in the
    // caller's frame. Every share a worker claimed is counted done even when it throws, so
    // this ends.
    for (std::uint32_t polls = 0; pool->done_count.load(std::memory_order_acquire) < w - taken; ++polls) {
        if (polls < kCallerSpins) {
            cpu_pause();
        } else {
            std::this_thread::yield();
        }
    }

    std::exception_ptr worker_failure;
    if (pool->worker_failed.load(std::memory_order_relaxed)) {
        worker_failure = std::move(pool->worker_failure);
        pool->worker_failure = nullptr;
        pool->worker_failed.store(false, std::memory_order_relaxed);
    }

    // A failed loop leaves nothing behind: every share has ended and the failure slot is
    // empty again, so later loops (of the next job, say) may use the workers as before.
    release_pool_busy();
    if (own_failure) std::rethrow_exception(own_failure);
    if (worker_failure) std::rethrow_exception(worker_failure);
    if (taken_failure) std::rethrow_exception(taken_failure);
}

}  // namespace varnok
