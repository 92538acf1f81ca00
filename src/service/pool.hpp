// The process-wide fork-join worker pool and its one loop primitive.
#pragma once

#include <cstdint>
#include <type_traits>

namespace varnok {

// Type-erased loop body: forwards [start, end) to the caller's body data behind context.
using PoolJobEntry = void (*)(void* context, std::uint64_t start, std::uint64_t end);

// Creates the pool with the caller plus (threads - 1) named workers "zef-1", ...
// Called once, by the entry, before any loop runs. A worker that cannot be started ends the
// process with a message containing "solver thread" and exit status 101.
void init_pool_with_threads(std::uint64_t threads);

// Number of worker threads (thread count - 1); 0 before the pool exists.
std::uint64_t pool_worker_count();

// Runs entry over [0, n) in contiguous shares, the caller taking the first. Runs on the
// caller alone when n < min_n, when there are no workers or when another loop holds the
// pool. Returns when every share is done; an exception from the caller's share is passed
// on after the workers have finished theirs.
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

}  // namespace varnok
