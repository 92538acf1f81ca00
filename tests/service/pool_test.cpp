// ctest-labels: concurrency
#include "service/foundation/pool.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace varnok {
namespace {

constexpr std::uint64_t kThreads = 4;  // the pool of the in-process tests: 3 workers

void ensure_pool() { init_pool_with_threads(kThreads); }

struct Call {
    int who;  // 0 the caller, k for worker "zef-k", -1 any other thread
    std::uint64_t start;
    std::uint64_t end;
    bool operator==(const Call&) const = default;
};

int current_participant(std::thread::id caller) {
    if (std::this_thread::get_id() == caller) return 0;
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::string text = name;
    if (text.rfind("zef-", 0) == 0) return std::stoi(text.substr(4));
    return -1;
}

// Runs one loop and returns its calls ordered by start.
// The calls of parallel_for, or of parallel_for_if when `parallel` is given.
std::vector<Call> record_loop(std::uint64_t n, std::uint64_t min_n, std::optional<bool> parallel = {}) {
    std::mutex mutex;
    std::vector<Call> calls;
    std::thread::id caller = std::this_thread::get_id();
    auto body = [&](std::uint64_t start, std::uint64_t end) {
        int who = current_participant(caller);
        std::lock_guard lock(mutex);
        calls.push_back({who, start, end});
    };
    if (parallel) {
        parallel_for_if(*parallel, n, min_n, body);
    } else {
        parallel_for(n, min_n, body);
    }
    std::sort(calls.begin(), calls.end(),
              [](const Call& a, const Call& b) { return a.start < b.start; });
    return calls;
}

// The calls cover the expected shares exactly, one call each, and each share ran on its own
// participant or, taken over from a worker that had not started it in time, on another one;
// the caller's own share never leaves it.
bool runs_as(const std::vector<Call>& got, const std::vector<Call>& want) {
    if (got.size() != want.size()) return false;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i].start != want[i].start || got[i].end != want[i].end) return false;
        if (got[i].who < 0 || (want[i].who == 0 && got[i].who != 0)) return false;
    }
    return true;
}

std::string describe(const std::vector<Call>& calls) {
    std::string text;
    for (const Call& c : calls) {
        text += std::to_string(c.who) + ":[" + std::to_string(c.start) + "," +
                std::to_string(c.end) + ") ";
    }
    return text;
}

// Inside a child: a failed check prints what went wrong and ends the child with status 3.
void require(bool ok, const std::string& what) {
    if (ok) return;
    std::fprintf(stderr, "check failed: %s\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(3);
}

// A normal exit, so that a sanitizer report in the child turns into a failing exit status.
void child_done() { std::exit(0); }

std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    return names;
}

TEST(PoolShares, TableOfSplits) {
    struct Case {
        std::uint64_t n;
        std::uint64_t workers;
        std::uint64_t c;
        std::vector<PoolShare> shares;  // caller first, then worker 1, ...
    };
    const std::vector<Case> cases = {
        {100, 7, 16,
         {{0, 16}, {16, 32}, {32, 48}, {48, 64}, {64, 80}, {80, 96}, {96, 100}, {100, 100}}},
        {8193, 7, 1024,
         {{0, 1024}, {1024, 2048}, {2048, 3072}, {3072, 4096}, {4096, 5120}, {5120, 6144},
          {6144, 7168}, {7168, 8193}}},
        {89, 3, 24, {{0, 24}, {24, 48}, {48, 72}, {72, 89}}},
        {2, 1, 8, {{0, 2}, {2, 2}}},
        {3, 3, 8, {{0, 3}, {3, 3}, {3, 3}, {3, 3}}},
        {64, 3, 16, {{0, 16}, {16, 32}, {32, 48}, {48, 64}}},
        {70, 1, 40, {{0, 40}, {40, 70}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("n=" + std::to_string(c.n) + " workers=" + std::to_string(c.workers));
        EXPECT_EQ(pool_share_length(c.n, c.workers + 1), c.c);
        for (std::uint64_t k = 0; k <= c.workers; ++k) {
            PoolShare s = pool_share(k, c.n, c.workers);
            EXPECT_EQ(s.start, c.shares[k].start) << "k=" << k;
            EXPECT_EQ(s.end, c.shares[k].end) << "k=" << k;
        }
    }
}

TEST(PoolShares, ContiguousCoverWithWholeChunks) {
    for (std::uint64_t workers = 0; workers <= 9; ++workers) {
        for (std::uint64_t n = 0; n <= 400; ++n) {
            std::uint64_t next = 0;
            for (std::uint64_t k = 0; k <= workers; ++k) {
                PoolShare s = pool_share(k, n, workers);
                ASSERT_EQ(s.start, next) << "n=" << n << " workers=" << workers << " k=" << k;
                ASSERT_LE(s.start, s.end);
                bool last = k == workers;
                if (!last && s.end < n) {
                    ASSERT_EQ((s.end - s.start) % 8, 0u);
                    ASSERT_GE(s.end - s.start, 8u);
                }
                next = s.end;
            }
            ASSERT_EQ(next, n) << "n=" << n << " workers=" << workers;
        }
    }
    // Huge lengths must not wrap around.
    const std::uint64_t huge = UINT64_MAX - 3;
    EXPECT_EQ(pool_share(7, huge, 7).end, huge);
    EXPECT_LE(pool_share(6, huge, 7).end, huge);
}

TEST(PoolLoop, WhoRunsWhat) {
    ensure_pool();
    ASSERT_EQ(pool_worker_count(), kThreads - 1);
    struct Case {
        std::uint64_t n;
        std::uint64_t min_n;
        std::vector<Call> calls;
    };
    const std::vector<Case> cases = {
        {0, 0, {}},
        {0, 100, {}},
        {63, 64, {{0, 0, 63}}},
        {64, 64, {{0, 0, 16}, {1, 16, 32}, {2, 32, 48}, {3, 48, 64}}},
        {5, 1, {{0, 0, 5}}},  // trailing workers get empty shares and are never called
        {20, 2, {{0, 0, 8}, {1, 8, 16}, {2, 16, 20}}},
        {1000, 0, {{0, 0, 256}, {1, 256, 512}, {2, 512, 768}, {3, 768, 1000}}},
    };
    for (const Case& c : cases) {
        std::vector<Call> calls = record_loop(c.n, c.min_n);
        EXPECT_TRUE(runs_as(calls, c.calls)) << "n=" << c.n << " min_n=" << c.min_n << " got "
                                  << describe(calls);
    }
}

// Switched on, parallel_for_if is parallel_for; switched off, the caller runs the whole range
// once, whatever its length, and an empty range calls nothing.
TEST(PoolLoop, ParallelForIfRunsOnThePoolOnlyWhenAsked) {
    ensure_pool();
    const std::vector<Call> shares = {{0, 0, 16}, {1, 16, 32}, {2, 32, 48}, {3, 48, 64}};
    EXPECT_TRUE(runs_as(record_loop(64, 64, true), shares));
    EXPECT_EQ(describe(record_loop(63, 64, true)), "0:[0,63) ");
    EXPECT_EQ(describe(record_loop(1000, 0, false)), "0:[0,1000) ");
    EXPECT_TRUE(record_loop(0, 0, false).empty());
    EXPECT_TRUE(record_loop(0, 0, true).empty());
}

TEST(PoolLoop, WorkersCarryTheirNames) {
    ensure_pool();
    std::vector<std::string> names = thread_names();
    for (std::uint64_t k = 1; k < kThreads; ++k) {
        std::string name = "zef-" + std::to_string(k);
        EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
    }
    EXPECT_EQ(std::count(names.begin(), names.end(), "zef-" + std::to_string(kThreads)), 0);
}

TEST(PoolLoop, NestedLoopRunsOnItsThreadAlone) {
    ensure_pool();
    std::mutex mutex;
    std::vector<std::vector<Call>> inner;
    std::vector<Call> outer = [&] {
        std::vector<Call> calls;
        std::thread::id caller = std::this_thread::get_id();
        parallel_for(64, 1, [&](std::uint64_t start, std::uint64_t end) {
            std::vector<Call> nested = record_loop(10'000, 1);
            std::lock_guard lock(mutex);
            calls.push_back({current_participant(caller), start, end});
            inner.push_back(nested);
        });
        std::sort(calls.begin(), calls.end(),
                  [](const Call& a, const Call& b) { return a.start < b.start; });
        return calls;
    }();
    EXPECT_TRUE(runs_as(outer, {{0, 0, 16}, {1, 16, 32}, {2, 32, 48}, {3, 48, 64}})) << describe(outer);
    ASSERT_EQ(inner.size(), kThreads);
    for (const auto& nested : inner) {
        // record_loop names its own caller 0, so a share taken by anyone else shows up here.
        EXPECT_EQ(nested, (std::vector<Call>{{0, 0, 10'000}})) << describe(nested);
    }
    // The outer loop released the pool: the next loop is pooled again.
    EXPECT_EQ(record_loop(64, 1).size(), kThreads);
}

TEST(PoolLoop, LoopFromAnotherThreadWhilePoolBusyRunsOnItsCaller) {
    ensure_pool();
    std::atomic<bool> holder_inside{false};
    std::atomic<bool> other_done{false};
    std::vector<Call> other_calls;
    std::thread other([&] {
        while (!holder_inside.load()) std::this_thread::yield();
        other_calls = record_loop(10'000, 1);
        other_done.store(true);
    });
    parallel_for(64, 1, [&](std::uint64_t start, std::uint64_t) {
        if (start != 0) return;
        holder_inside.store(true);
        while (!other_done.load()) std::this_thread::yield();
    });
    other.join();
    EXPECT_EQ(other_calls, (std::vector<Call>{{0, 0, 10'000}})) << describe(other_calls);
}

// Many loops back to back, a few after a pause long enough for the workers to fall asleep.
// Plain writes from every share must be complete and visible when each loop returns, and
// match a serial run exactly.
TEST(PoolLoop, ManyLoopsMatchSerial) {
    ensure_pool();
    std::vector<double> pooled(5000);
    std::vector<std::uint32_t> hits(5000);
    for (int round = 0; round < 1500; ++round) {
        const std::uint64_t n = (static_cast<std::uint64_t>(round) * 37) % 5000 + 1;
        std::fill(hits.begin(), hits.begin() + n, 0);
        parallel_for(n, 1, [&](std::uint64_t start, std::uint64_t end) {
            for (std::uint64_t i = start; i < end; ++i) {
                pooled[i] = std::sqrt(static_cast<double>(i) * 1.25 + round) / 3.0;
                ++hits[i];
            }
        });
        for (std::uint64_t i = 0; i < n; ++i) {
            ASSERT_EQ(hits[i], 1u) << "round " << round << " index " << i;
            ASSERT_EQ(pooled[i], std::sqrt(static_cast<double>(i) * 1.25 + round) / 3.0)
                << "round " << round << " index " << i;
        }
        // Longer than the workers stay awake without work.
        if (round % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
}

// Pools of other sizes, and pools that a failing body has marked, live in child processes:
// the pool is process-wide, created once and never reset. The threadsafe style re-executes
// the test program, so each child starts without a pool (a forked child would inherit the
// pool but not its workers).
struct PoolChild : testing::Test {
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

struct PoolCase {
    std::uint64_t threads;
    std::uint64_t n;
    std::vector<Call> calls;
};

void child_shares(const PoolCase& c) {
    init_pool_with_threads(c.threads);
    std::uint64_t workers = c.threads > 0 ? c.threads - 1 : 0;
    require(pool_worker_count() == workers, "worker count");
    std::vector<std::string> names = thread_names();
    for (std::uint64_t k = 1; k <= workers + 1; ++k) {
        bool present = std::count(names.begin(), names.end(), "zef-" + std::to_string(k)) == 1;
        require(present == (k <= workers), "thread zef-" + std::to_string(k));
    }
    // The loop returning at all shows that workers with empty shares counted themselves
    // done; run it twice so the second publish follows a full count.
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<Call> calls = record_loop(c.n, 2);
        require(runs_as(calls, c.calls), "calls " + describe(calls));
    }
    child_done();
}

TEST_F(PoolChild, SharesOnRealPoolsOfSeveralSizes) {
    const std::vector<PoolCase> cases = {
        {8, 100, {{0, 0, 16}, {1, 16, 32}, {2, 32, 48}, {3, 48, 64}, {4, 64, 80}, {5, 80, 96},
                  {6, 96, 100}}},
        {8, 8193, {{0, 0, 1024}, {1, 1024, 2048}, {2, 2048, 3072}, {3, 3072, 4096},
                   {4, 4096, 5120}, {5, 5120, 6144}, {6, 6144, 7168}, {7, 7168, 8193}}},
        {4, 89, {{0, 0, 24}, {1, 24, 48}, {2, 48, 72}, {3, 72, 89}}},
        {2, 2, {{0, 0, 2}}},
        {1, 100, {{0, 0, 100}}},
        {0, 100, {{0, 0, 100}}},
    };
    for (const PoolCase& c : cases) {
        SCOPED_TRACE("threads=" + std::to_string(c.threads) + " n=" + std::to_string(c.n));
        EXPECT_EXIT(child_shares(c), testing::ExitedWithCode(0), "");
    }
}

// Workers that hardly ever get a processor: every thread pinned to one processor, the workers
// at idle priority behind a caller that never sleeps. Their shares must not wait for them:
// the caller runs them itself, and every index is still covered once.
void child_starved_workers_share_taken_over() {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    require(sched_setaffinity(0, sizeof one, &one) == 0, "affinity");
    init_pool_with_threads(4);
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("zef-", 0) != 0) continue;
        const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
        sched_param param{};
        require(sched_setscheduler(tid, SCHED_IDLE, &param) == 0, "idle priority");
    }
    int taken = 0;
    for (int round = 0; round < 50; ++round) {
        std::vector<Call> calls = record_loop(64, 1);
        require(runs_as(calls, {{0, 0, 16}, {1, 16, 32}, {2, 32, 48}, {3, 48, 64}}), "calls " + describe(calls));
        for (const Call& c : calls) taken += c.start > 0 && c.who == 0 ? 1 : 0;
    }
    require(taken > 0, "no share was taken over from a starved worker");
    child_done();
}

TEST_F(PoolChild, SharesOfStarvedWorkersRunOnTheCaller) {
    EXPECT_EXIT(child_starved_workers_share_taken_over(), testing::ExitedWithCode(0), "");
}

// One starved worker (at idle priority, on the processor of a caller whose own share keeps it
// busy) among free ones: a free worker done with its own share runs the starved one's, so the
// loop does not end up running it after the caller's.
void child_starved_worker_share_runs_on_free_worker() {
    init_pool_with_threads(4);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    require(sched_setaffinity(0, sizeof one, &one) == 0, "affinity");
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != "zef-3") continue;
        const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
        require(sched_setaffinity(tid, sizeof one, &one) == 0, "worker affinity");
        sched_param param{};
        require(sched_setscheduler(tid, SCHED_IDLE, &param) == 0, "idle priority");
    }
    int by_free_worker = 0;
    for (int round = 0; round < 10; ++round) {
        std::mutex mutex;
        std::vector<Call> calls;
        const std::thread::id caller = std::this_thread::get_id();
        parallel_for(64, 1, [&](std::uint64_t start, std::uint64_t end) {
            if (start == 0) {
                // Busy, not asleep: a sleeping caller would hand its processor to zef-3.
                const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
                while (std::chrono::steady_clock::now() < until) {
                }
            }
            std::lock_guard lock(mutex);
            calls.push_back({current_participant(caller), start, end});
        });
        std::sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) { return a.start < b.start; });
        require(runs_as(calls, {{0, 0, 16}, {1, 16, 32}, {2, 32, 48}, {3, 48, 64}}), "calls " + describe(calls));
        by_free_worker += calls[3].who == 1 || calls[3].who == 2 ? 1 : 0;
    }
    require(by_free_worker > 0, "the starved worker's share never ran on a free worker");
    child_done();
}

TEST_F(PoolChild, ShareOfAStarvedWorkerRunsOnAFreeWorker) {
    EXPECT_EXIT(child_starved_worker_share_runs_on_free_worker(), testing::ExitedWithCode(0), "");
}

struct CallerFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct WorkerFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// After a failed pooled loop the next loops are shared over the workers again: one call per
// participant's share.
void require_pool_recovers(std::uint64_t threads) {
    for (std::uint64_t n : {64u, 100'000u}) {
        std::vector<Call> calls = record_loop(n, 1);
        require(calls.size() == threads, "after failure " + describe(calls));
        for (std::uint64_t k = 0; k < threads; ++k) {
            const PoolShare share = pool_share(k, n, threads - 1);
            require(runs_as({calls[k]}, {Call{static_cast<int>(k), share.start, share.end}}),
                    "after failure " + describe(calls));
        }
    }
}

void child_caller_share_fails() {
    init_pool_with_threads(4);
    std::atomic<int> workers_finished{0};
    bool caught = false;
    try {
        parallel_for(64, 1, [&](std::uint64_t start, std::uint64_t) {
            if (start == 0) throw CallerFailure("caller share");
            // Slow workers: the caller must not unwind past this frame before them.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            workers_finished.fetch_add(1);
        });
    } catch (const CallerFailure&) {
        caught = true;
        require(workers_finished.load() == 3, "caller unwound before its workers");
    }
    require(caught, "caller's failure not passed on");
    require_pool_recovers(4);
    child_done();
}

TEST_F(PoolChild, FailureInCallerShareWaitsForWorkersAndPassesOn) {
    EXPECT_EXIT(child_caller_share_fails(), testing::ExitedWithCode(0), "");
}

void child_worker_share_fails() {
    init_pool_with_threads(4);
    std::atomic<int> finished{0};
    bool caught = false;
    try {
        parallel_for(64, 1, [&](std::uint64_t start, std::uint64_t) {
            if (start == 32) throw WorkerFailure("worker share");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            finished.fetch_add(1);
        });
    } catch (const WorkerFailure& e) {
        caught = std::string(e.what()) == "worker share";
        require(finished.load() == 3, "returned before the other shares finished");
    }
    require(caught, "worker's failure not passed on");
    require_pool_recovers(4);
    child_done();
}

TEST_F(PoolChild, FailureInWorkerShareNeitherHangsNorIsLost) {
    EXPECT_EXIT(child_worker_share_fails(), testing::ExitedWithCode(0), "");
}

void child_both_fail() {
    init_pool_with_threads(8);
    std::string caught;
    try {
        parallel_for(800, 1, [&](std::uint64_t start, std::uint64_t) {
            if (start == 0) {
                // Let the workers fail first.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                throw CallerFailure("caller");
            }
            throw WorkerFailure("worker");
        });
    } catch (const std::runtime_error& e) {
        caught = e.what();
    }
    require(caught == "caller", "caught '" + caught + "'");
    require_pool_recovers(8);
    child_done();
}

TEST_F(PoolChild, CallerFailureWinsOverWorkerFailures) {
    EXPECT_EXIT(child_both_fail(), testing::ExitedWithCode(0), "");
}

void child_nested_loop_fails() {
    init_pool_with_threads(4);
    bool caught = false;
    try {
        parallel_for(64, 1, [&](std::uint64_t start, std::uint64_t) {
            parallel_for(100, 1, [&](std::uint64_t, std::uint64_t) {
                if (start == 48) throw WorkerFailure("nested");
            });
        });
    } catch (const WorkerFailure&) {
        caught = true;
    }
    require(caught, "nested failure not passed on");
    require_pool_recovers(4);
    child_done();
}

TEST_F(PoolChild, FailureOfANestedLoopReachesTheOuterCaller) {
    EXPECT_EXIT(child_nested_loop_fails(), testing::ExitedWithCode(0), "");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Sanitizers reserve their shadow memory up front, so an address-space limit breaks them
// rather than the thread start.
void child_worker_cannot_start() {
    // Leave room for small allocations but none for a worker's stack.
    std::ifstream status("/proc/self/status");
    std::string line;
    rlim_t vm_bytes = 0;
    while (std::getline(status, line)) {
        if (line.rfind("VmSize:", 0) == 0) vm_bytes = std::stoull(line.substr(7)) * 1024;
    }
    require(vm_bytes > 0, "VmSize");
    rlimit limit{vm_bytes + (rlim_t{2} << 20), vm_bytes + (rlim_t{2} << 20)};
    require(setrlimit(RLIMIT_AS, &limit) == 0, "setrlimit");
    init_pool_with_threads(4);
    child_done();
}

TEST_F(PoolChild, WorkerThatCannotStartEndsTheProcessWith101) {
    EXPECT_EXIT(child_worker_cannot_start(), testing::ExitedWithCode(101),
                "solver thread zef-1: .* \\(os error [0-9]+\\)");
}
#endif

}  // namespace
}  // namespace varnok
