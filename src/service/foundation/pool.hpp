// The process-wide fork-join worker pool and its one loop primitive.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <type_traits>

namespace varnok {

// Type-erased loop body: forwards [start, end) to the caller's body data behind context.
using PoolJobEntry = void (*)(void* context, std::uint64_t start, std::uint64_t end);

// Creates the pool with the caller plus (threads - 1) named workers "zef-1", ... and returns
// once every worker runs. Called once, by the entry, before any loop runs; later calls do
// nothing. A worker that cannot be started ends the process with a message containing
// "solver thread" and the system error, and exit status 101.
void init_pool_with_threads(std::uint64_t threads);

// Number of worker threads (thread count - 1); 0 before the pool exists.
std::uint64_t pool_worker_count();

// Runs entry over [0, n) in contiguous shares, the caller taking the first and worker k the
// k-th; a share whose worker has not started it (the worker sleeps or lost its processor) is
// run whole by whichever participant is free first: a worker done with its own share, or the
// caller once its own is done. So a loop is never much slower than its caller alone. Runs on the caller alone as entry(0, n) when n < min_n, when
// there are no workers, when another loop holds the pool (a loop started from inside a body
// included). Never calls entry with an empty range; n = 0 calls nothing.
//
// It returns or unwinds only after every worker has finished its share, so the body's data
// may live in the caller's frame. An exception from any share is passed on once all shares
// are done: the caller's own first, else the first one a worker caught, else the first of the
// shares the caller took over. A failed loop leaves
// the pool as it found it: the next loop is shared as usual.
void parallel_for_entry(std::uint64_t n, std::uint64_t min_n, PoolJobEntry entry, void* context);

// Convenience over any callable body(start, end).
template <class Body>
void parallel_for(std::uint64_t n, std::uint64_t min_n, Body&& body) {
    using B = std::remove_reference_t<Body>;
    parallel_for_entry(
        n, min_n,
        [](void* context, std::uint64_t start, std::uint64_t end) {
            (*static_cast<B*>(context))(start, end);
        },
        const_cast<void*>(static_cast<const void*>(&body)));
}

// Runs body over [0, n) through parallel_for when `parallel`, else on the caller alone as
// body(0, n); n = 0 calls nothing either way. parallel_for already keeps a loop shorter than
// min_n on its caller, so callers add no threshold test of their own.
template <class Body>
void parallel_for_if(bool parallel, std::uint64_t n, std::uint64_t min_n, Body&& body) {
    if (parallel) {
        parallel_for(n, min_n, body);
    } else if (n > 0) {
        body(std::uint64_t{0}, n);
    }
}

// Runs body(start, end) over [0, n) in chunks of `chunk` indices (the last one shorter) that the
// caller and the workers claim one at a time, so that a thread slowed by other load on the
// machine takes fewer chunks instead of holding up the whole loop. Which thread runs a chunk,
// and in what order, varies from run to run: for bodies whose chunks are independent of each
// other. On the caller alone, chunk by chunk in order, when n < min_n or parallel_for would
// keep the loop there.
template <class Body>
void parallel_for_chunks(std::uint64_t n, std::uint64_t chunk, std::uint64_t min_n, Body&& body) {
    if (n == 0) return;
    chunk = std::max<std::uint64_t>(chunk, 1);
    const std::uint64_t chunks = n / chunk + (n % chunk != 0 ? 1 : 0);
    std::atomic<std::uint64_t> next{0};
    auto claim = [&](std::uint64_t, std::uint64_t) {
        for (std::uint64_t c = next.fetch_add(1, std::memory_order_relaxed); c < chunks;
             c = next.fetch_add(1, std::memory_order_relaxed))
            body(c * chunk, std::min(n, (c + 1) * chunk));
    };
    // Eight indices per participant give every participant one share of the claiming loop.
    const std::uint64_t participants = std::min(chunks, pool_worker_count() + 1);
    parallel_for(n < min_n ? 1 : 8 * participants, 16, claim);
}

// The split of a pooled loop, exposed for callers that size work by it.
struct PoolShare {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

// Share length c for n indices over `participants` threads: n / participants (1 when that is
// 0), rounded up to a multiple of 8.
std::uint64_t pool_share_length(std::uint64_t n, std::uint64_t participants);

// Share of participant k of a pooled loop over [0, n) with worker_count workers: k = 0 is the
// caller, [0, min(n, c)); worker k < worker_count gets [min(k c, n), min((k + 1) c, n)); the
// last worker takes the whole remainder [min(w c, n), n). Empty when k is out of range.
PoolShare pool_share(std::uint64_t k, std::uint64_t n, std::uint64_t worker_count);

}  // namespace varnok
