// The loopback HTTP/1.1 job service: request heads, the origin rule, routes and fixed
// responses, the job gate, the job lock with its counters, the job runner and the info reply.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/json.hpp"
#include "service/net.hpp"
#include "service/stream.hpp"

namespace varnok {

inline constexpr std::uint16_t kFirstPort = 47818;
inline constexpr std::uint16_t kLastPort = 47827;

// --- Text helpers shared with the console entry ---------------------------------------

bool is_valid_utf8(std::string_view bytes);
// Every maximal invalid sequence becomes U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);
// Decimal numbers of the command line and of Content-Length: an optional "+", then digits
// only, no overflow.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);
std::optional<std::uint16_t> parse_decimal_u16(std::string_view text);

// --- Request head -----------------------------------------------------------------------

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RequestHead {
    std::string method;
    std::string target;
    HeaderList headers;  // names lower-cased, values trimmed, arrival order, duplicates kept
};

// Parses a header block (everything up to and including the first CR LF CR LF).
RequestHead parse_request_head(std::string_view block);
// Value of the first header with this (lower-case) name, or empty.
std::string_view find_header(const HeaderList& headers, std::string_view name);
std::string_view find_content_length(const HeaderList& headers);

// --- Origin rule --------------------------------------------------------------------------

// The web application's own origin, or an http(s) origin whose host is a loopback name.
bool origin_allowed(std::string_view origin);
// An origin that may be echoed in a response head: no control characters, so a hostile
// value can never add or split header lines.
bool origin_echoable(std::string_view origin);

// --- Responses ------------------------------------------------------------------------------

// Head and body of a complete response; send failures are ignored.
void write_response(Connection conn, std::uint16_t status, std::string_view reason,
                    std::string_view origin, std::string_view content_type, std::string_view body);

// The body of a job request: exactly `length` bytes, starting with what came behind the
// head. Fails with "too large" (nothing received), "body closed" or the system's error text.
std::expected<std::string, std::string> read_body(Connection conn, std::string prefix,
                                                  std::uint64_t length);

// The same two readers over any byte source, so they can be driven without a socket. One
// call receives at most `size` bytes into `buffer` and gives the count, 0 at the end of the
// stream, or the errno value of a failure.
using ReceiveFn = std::function<std::expected<std::size_t, int>(char* buffer, std::size_t size)>;
// Up to and including the first CR LF CR LF; empty when the source ended or failed first,
// or when more than 1 MiB was buffered without an end. `rest` gets what came behind it.
std::optional<std::string> read_head_from(const ReceiveFn& receive, std::string& rest);
std::expected<std::string, std::string> read_body_from(const ReceiveFn& receive,
                                                       std::string prefix, std::uint64_t length);

// Serves one request on an accepted connection and closes it.
void handle_connection(Connection conn, std::uint64_t threads, std::uint16_t port);

// --- Jobs -----------------------------------------------------------------------------------

// "protocol" the integer 1 and "coreHash" equal to the build's core hash.
bool job_gate_passes(const Json& job);

// Runs one gated job under the job lock and streams its events; returns only "client
// closed", when the result could not be sent.
std::expected<void, std::string> handle_solve(const Json& job, bool parallel, Connection conn);

bool is_3d_job(const Json& job);
bool has_surface(const Json& job);

// The tickets of arriving job requests. Taking a ticket and publishing it as the newest is
// one indivisible step, so `job_superseded` cannot see one without the other.
std::uint64_t take_job_ticket();
// Resets the newest ticket to 0 when it is still this one.
void release_job_ticket(std::uint64_t ticket);

struct JobCounters {
    bool active = false;
    std::uint64_t waiting = 0;
    std::uint64_t arrived = 0;
    std::uint64_t latest = 0;
    std::uint64_t cells_max = 0;
};
// Plain loads, no lock: the figures may come from slightly different moments.
JobCounters job_counters();

// The info reply text, with "port" 47818 (the handler puts in the bound port).
std::string info_response(std::uint64_t threads);

// --- Listener -------------------------------------------------------------------------------

struct BoundListener {
    Listener listener;
    std::uint16_t port = 0;
};

// Binds 127.0.0.1 at the port or the next free one of the range; on failure prints the
// message and ends the process with exit code 1.
BoundListener bind_listener(std::uint16_t port);

// Prints the banner and accepts connections forever, one detached thread each.
[[noreturn]] void serve(Listener listener, std::uint16_t port, std::uint64_t threads);

}  // namespace varnok
