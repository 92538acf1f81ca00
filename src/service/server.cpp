#include "service/server.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <thread>

#include "incompressible3d/case3d.hpp"
#include "service/build_info.hpp"
#include "service/dispatch2d.hpp"
#include "service/message.hpp"
#include "service/platform.hpp"

namespace varnok {

namespace {

// ---------------------------------------------------------------------------------------
// Job counters. They live for the whole process and start at 0 (the lock unlocked).

std::mutex job_lock;
std::atomic<std::uint64_t> jobs_waiting{0};
std::atomic<std::uint8_t> job_active{0};
std::atomic<std::uint64_t> jobs_arrived{0};
std::atomic<std::uint64_t> latest_job{0};
std::atomic<std::uint64_t> cells_max{0};

// Writers of jobs_arrived and latest_job hold ticket_mutex and keep ticket_seq odd while
// they change the pair; readers retry until they see one even value on both sides of their
// loads. So the superseded test sees either both changes of an arrival or neither, and
// stays lock-free.
std::mutex ticket_mutex;
std::atomic<std::uint64_t> ticket_seq{0};

constexpr std::size_t kHeadLimit = std::size_t{1} << 20;
constexpr std::size_t kHeadReceive = 8192;
constexpr std::uint64_t kBodyLimit = std::uint64_t{512} << 20;
constexpr std::size_t kBodyReceive = std::size_t{1} << 20;

constexpr std::string_view kGateText = "Update the local solver to match the website.";

template <class F>
struct ScopeExit {
    F f;
    ~ScopeExit() { f(); }
};
template <class F>
ScopeExit(F) -> ScopeExit<F>;

// ---------------------------------------------------------------------------------------
// UTF-8 and white space

// Length of the well-formed UTF-8 sequence at s[i], or 0; `consumed` gets the length of the
// maximal prefix of a well-formed sequence (at least 1) when it is not one.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& consumed) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    consumed = 1;
    if (b0 < 0x80) return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < need; ++k) {
        if (i + k >= s.size()) return 0;
        unsigned char b = byte(i + k);
        unsigned char first_lo = k == 1 ? lo : 0x80, first_hi = k == 1 ? hi : 0xBF;
        if (b < first_lo || b > first_hi) return 0;
        consumed = k + 1;
    }
    return need;
}

// Decodes the code point of a well-formed sequence.
char32_t code_point(std::string_view s, std::size_t i, std::size_t len) {
    auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
    switch (len) {
        case 1: return byte(i);
        case 2: return ((byte(i) & 0x1F) << 6) | (byte(i + 1) & 0x3F);
        case 3: return ((byte(i) & 0x0F) << 12) | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F);
        default:
            return ((byte(i) & 0x07) << 18) | ((byte(i + 1) & 0x3F) << 12) |
                   ((byte(i + 2) & 0x3F) << 6) | (byte(i + 3) & 0x3F);
    }
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Byte length of the white-space character at s[i] of valid UTF-8 text, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
    std::size_t consumed;
    std::size_t len = utf8_sequence(s, i, consumed);
    if (len == 0) return 0;
    return is_unicode_space(code_point(s, i, len)) ? len : 0;
}

std::size_t sequence_length(std::string_view s, std::size_t i) {
    std::size_t consumed;
    std::size_t len = utf8_sequence(s, i, consumed);
    return len == 0 ? consumed : len;
}

// Trims Unicode white space at both ends of valid UTF-8 text.
std::string_view trim_space(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t len = space_at(s, start);
        if (len == 0) break;
        start += len;
    }
    std::size_t end = start;
    std::size_t last_text_end = start;
    while (end < s.size()) {
        std::size_t len = space_at(s, end);
        if (len == 0) {
            end += sequence_length(s, end);
            last_text_end = end;
        } else {
            end += len;
        }
    }
    return s.substr(start, last_text_end - start);
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && lower_ascii(a) == lower_ascii(b);
}

// ---------------------------------------------------------------------------------------
// Responses

std::string cors_lines(std::string_view origin, bool vary) {
    std::string out;
    if (origin.empty()) return out;
    out.append("Access-Control-Allow-Origin: ").append(origin).append("\r\n");
    if (vary) out.append("Vary: Origin\r\n");
    return out;
}

void write_preflight(Connection conn, std::string_view origin) {
    std::string head = "HTTP/1.1 204 No Content\r\n";
    head += cors_lines(origin, true);
    head +=
        "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
        "Access-Control-Allow-Headers: Content-Type\r\n"
        "Cache-Control: no-store\r\n"
        "Content-Length: 0\r\n"
        "Connection: close\r\n\r\n";
    (void)send_all(conn, head);
}

void write_redirect(Connection conn, std::string_view origin) {
    std::string head = "HTTP/1.1 302 Found\r\n";
    head += cors_lines(origin, false);
    head.append("Location: ").append(WEB_APP_ORIGIN).append("/?solver=local\r\n");
    head += "Content-Length: 0\r\nConnection: close\r\n\r\n";
    (void)send_all(conn, head);
}

bool send_stream_head(Connection conn, std::string_view origin) {
    std::string head = "HTTP/1.1 200 OK\r\n";
    head += cors_lines(origin, true);
    head +=
        "Content-Type: application/x-ndjson\r\n"
        "Cache-Control: no-store\r\n"
        "Transfer-Encoding: chunked\r\n"
        "Connection: close\r\n\r\n";
    return send_all(conn, head);
}

void write_info(Connection conn, std::string_view origin, std::uint64_t threads, std::uint16_t port) {
    std::string text = info_response(threads);
    if (auto info = parse_json(text); info && info->is_object()) {
        info->set("port", Json(static_cast<unsigned>(port)));
        text = to_json_text(*info);
    }
    write_response(conn, 200, "OK", origin, "application/json", text);
}

ReceiveFn socket_source(Connection conn) {
    return [conn](char* buffer, std::size_t size) { return receive_some(conn, buffer, size); };
}

// ---------------------------------------------------------------------------------------
// Jobs

// A non-negative integer written without fraction, exponent or sign.
bool is_count(const Json* value, std::uint64_t wanted) {
    return value != nullptr && value->is_uint() && value->as_uint() == wanted;
}

bool is_nonnegative_integer(const Json* value) { return value != nullptr && value->is_uint(); }

// Progress of 3D runs over the job stream.
struct SocketProgress final : ProgressSink {
    Connection conn;
    explicit SocketProgress(Connection c) : conn(c) {}
    bool report(std::int32_t iter, double cont, double u, double v,
                std::optional<double> w) override {
        if (job_superseded()) return false;
        return send_chunk(conn, progress_line_3d(iter, cont, u, v, w));
    }
};

// The text of the one error event that ends a job left by an exception.
std::string exception_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
        return "out of memory";
    } catch (const std::exception& e) {
        return std::string("internal error: ") + e.what();
    } catch (...) {
        return "internal error";
    }
}

// Steps from holding the job lock to the end of the run. Never throws: whatever escapes
// the runner becomes the job's one error event.
void run_held_job(const Json& job, bool parallel, Connection conn) noexcept {
    try {
        if (job_superseded()) {
            (void)send_chunk(conn, cancelled_line());
            return;
        }
        job_active.exchange(1);
        ScopeExit inactive{[] { job_active.exchange(0); }};
        (void)handle_solve(job, parallel, conn);
    } catch (...) {
        try {
            (void)send_chunk(conn, error_line(exception_text(std::current_exception())));
        } catch (...) {
            // Not even the event could be built; the stream ends without it.
        }
    }
}

// The job path after the body parsed: gate, stream head, ticket, lock, run, end.
void serve_job(Connection conn, const Json& job, std::string_view origin, bool parallel) {
    if (!job_gate_passes(job)) {
        write_response(conn, 409, "Conflict", origin, "text/plain", kGateText);
        return;
    }
    if (!send_stream_head(conn, origin)) return;
    jobs_waiting.fetch_add(1);
    std::uint64_t ticket = take_job_ticket();
    std::lock_guard lock(job_lock);
    jobs_waiting.fetch_sub(1);
    run_held_job(job, parallel, conn);
    release_job_ticket(ticket);
    send_last_chunk(conn);
}

void serve_request(Connection conn, std::uint64_t threads, std::uint16_t port) {
    std::string rest;
    std::optional<std::string> block = read_head_from(socket_source(conn), rest);
    if (!block) return;
    RequestHead head = parse_request_head(*block);
    block.reset();

    std::string origin(find_header(head.headers, "origin"));
    if (!origin.empty() && !origin_allowed(origin)) {
        write_response(conn, 403, "Forbidden", origin_echoable(origin) ? origin : std::string(),
                       "text/plain", "origin");
        return;
    }
    if (!origin.empty() && !origin_echoable(origin)) {
        // Allowed by its host but carrying control characters: it cannot be echoed safely,
        // and an origin that cannot be echoed cannot be served either.
        write_response(conn, 403, "Forbidden", "", "text/plain", "origin");
        return;
    }

    std::string_view expect = find_header(head.headers, "expect");
    if (equals_ignore_ascii_case(expect, "100-continue")) {
        (void)send_all(conn, "HTTP/1.1 100 Continue\r\n\r\n");
    }

    const std::string& method = head.method;
    const std::string& target = head.target;
    if (method == "OPTIONS") {
        write_preflight(conn, origin);
    } else if (method == "POST" && target == "/__desktop/job") {
        std::optional<std::uint64_t> length = parse_decimal_u64(find_content_length(head.headers));
        if (!length || *length == std::numeric_limits<std::uint64_t>::max()) {
            write_response(conn, 411, "Length Required", origin, "text/plain", "length");
            return;
        }
        std::expected<std::string, std::string> body = read_body(conn, std::move(rest), *length);
        if (!body) {
            if (body.error() == "too large") {
                write_response(conn, 413, "Content Too Large", origin, "text/plain", body.error());
            } else {
                write_response(conn, 400, "Bad Request", origin, "text/plain", body.error());
            }
            return;
        }
        std::expected<Json, std::string> job = parse_json_bytes(*body);
        std::string().swap(*body);
        if (!job) {
            write_response(conn, 400, "Bad Request", origin, "text/plain", "invalid json");
            return;
        }
        serve_job(conn, *job, origin, threads >= 2);
    } else if (method == "GET" && target == "/__desktop/ping") {
        write_info(conn, origin, threads, port);
    } else if (method == "GET" && (target == "/" || target.empty())) {
        write_redirect(conn, origin);
    } else {
        write_response(conn, 404, "Not Found", origin, "text/plain", "not found");
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Shared state

bool job_superseded() {
    for (;;) {
        std::uint64_t before = ticket_seq.load();
        if (before % 2 != 0) {
            cpu_pause();
            continue;
        }
        std::uint64_t latest = latest_job.load();
        std::uint64_t arrived = jobs_arrived.load();
        if (ticket_seq.load() == before) return latest != 0 && latest != arrived;
    }
}

std::uint64_t take_job_ticket() {
    std::lock_guard lock(ticket_mutex);
    ticket_seq.fetch_add(1);
    std::uint64_t ticket = jobs_arrived.fetch_add(1) + 1;
    latest_job.exchange(ticket);
    ticket_seq.fetch_add(1);
    return ticket;
}

void release_job_ticket(std::uint64_t ticket) {
    std::lock_guard lock(ticket_mutex);
    ticket_seq.fetch_add(1);
    std::uint64_t expected = ticket;
    latest_job.compare_exchange_strong(expected, 0);
    ticket_seq.fetch_add(1);
}

void raise_cells_max(std::uint64_t cells) {
    std::uint64_t current = cells_max.load();
    while (cells > current && !cells_max.compare_exchange_weak(current, cells)) {
    }
}

std::uint64_t cells_max_value() { return cells_max.load(); }

JobCounters job_counters() {
    JobCounters c;
    c.active = job_active.load(std::memory_order_relaxed) != 0;
    c.waiting = jobs_waiting.load(std::memory_order_relaxed);
    c.arrived = jobs_arrived.load(std::memory_order_relaxed);
    c.latest = latest_job.load(std::memory_order_relaxed);
    c.cells_max = cells_max.load(std::memory_order_relaxed);
    return c;
}

// ---------------------------------------------------------------------------------------
// Text helpers

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t consumed;
        std::size_t len = utf8_sequence(bytes, i, consumed);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t consumed;
        std::size_t len = utf8_sequence(bytes, i, consumed);
        if (len == 0) {
            out.append("\xEF\xBF\xBD");
            i += consumed;
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::uint16_t> parse_decimal_u16(std::string_view text) {
    std::optional<std::uint64_t> value = parse_decimal_u64(text);
    if (!value || *value > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

// ---------------------------------------------------------------------------------------
// Request head

RequestHead parse_request_head(std::string_view block) {
    std::string text = decode_utf8_lossy(block);
    std::vector<std::string_view> pieces;
    std::string_view rest(text);
    for (;;) {
        std::size_t end = rest.find("\r\n");
        if (end == std::string_view::npos) {
            pieces.push_back(rest);
            break;
        }
        pieces.push_back(rest.substr(0, end));
        rest.remove_prefix(end + 2);
    }

    RequestHead head;
    std::string_view line = pieces.front();
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size() && words.size() < 2) {
        std::size_t len = space_at(line, i);
        if (len != 0) {
            i += len;
            continue;
        }
        std::size_t start = i;
        while (i < line.size() && space_at(line, i) == 0) i += sequence_length(line, i);
        words.push_back(line.substr(start, i - start));
    }
    if (words.size() > 0) head.method = words[0];
    if (words.size() > 1) head.target = words[1];

    for (std::size_t k = 1; k < pieces.size() && !pieces[k].empty(); ++k) {
        std::string_view header = pieces[k];
        std::size_t colon = header.find(':');
        if (colon == std::string_view::npos) continue;
        head.headers.emplace_back(lower_ascii(trim_space(header.substr(0, colon))),
                                  std::string(trim_space(header.substr(colon + 1))));
    }
    return head;
}

std::string_view find_header(const HeaderList& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (key == name) return value;
    }
    return {};
}

std::string_view find_content_length(const HeaderList& headers) {
    return find_header(headers, "content-length");
}

// ---------------------------------------------------------------------------------------
// Origin rule

bool origin_allowed(std::string_view origin) {
    if (origin == WEB_APP_ORIGIN) return true;
    std::string_view rest;
    if (origin.starts_with("http://")) {
        rest = origin.substr(7);
    } else if (origin.starts_with("https://")) {
        rest = origin.substr(8);
    } else {
        return false;
    }
    std::string_view authority = rest.substr(0, rest.find('/'));
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string_view host;
    if (authority.starts_with("[")) {
        authority.remove_prefix(1);
        host = authority.substr(0, authority.find(']'));
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

bool origin_echoable(std::string_view origin) {
    // C0 controls and DEL as bytes; C1 controls as their two-byte UTF-8 form.
    for (std::size_t i = 0; i < origin.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(origin[i]);
        if (c < 0x20 || c == 0x7F) return false;
        if (c == 0xC2 && i + 1 < origin.size()) {
            unsigned char next = static_cast<unsigned char>(origin[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Responses and the body

void write_response(Connection conn, std::uint16_t status, std::string_view reason,
                    std::string_view origin, std::string_view content_type, std::string_view body) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " ";
    head.append(reason).append("\r\n");
    head += cors_lines(origin, true);
    head.append("Content-Type: ").append(content_type).append("\r\n");
    head.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    head += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
    (void)send_all(conn, head);
    (void)send_all(conn, body);
}

std::optional<std::string> read_head_from(const ReceiveFn& receive, std::string& rest) {
    std::string buffer;
    char piece[kHeadReceive];
    for (;;) {
        // Tested before each receive only: a head whose end comes in the receive that took
        // the buffer past the limit is still served.
        if (buffer.size() > kHeadLimit) return std::nullopt;
        auto got = receive(piece, sizeof piece);
        if (!got || *got == 0) return std::nullopt;
        std::size_t searched = buffer.size() < 3 ? 0 : buffer.size() - 3;
        buffer.append(piece, *got);
        if (buffer.size() < 4) continue;
        std::size_t end = buffer.find("\r\n\r\n", searched);
        if (end == std::string::npos) continue;
        rest = buffer.substr(end + 4);
        buffer.resize(end + 4);
        return buffer;
    }
}

std::expected<std::string, std::string> read_body_from(const ReceiveFn& receive,
                                                       std::string prefix, std::uint64_t length) {
    if (length > kBodyLimit) return std::unexpected(std::string("too large"));
    std::string body = std::move(prefix);
    std::size_t wanted = static_cast<std::size_t>(length);
    // Reserved address space costs nothing until the bytes arrive; it spares the regrowth
    // copies of a large body.
    if (body.size() < wanted) body.reserve(wanted);
    while (body.size() < wanted) {
        std::size_t piece = std::min(wanted - body.size(), kBodyReceive);
        std::size_t old = body.size();
        body.resize(old + piece);
        auto got = receive(body.data() + old, piece);
        if (!got) return std::unexpected(os_error_text(got.error()));
        if (*got == 0) return std::unexpected(std::string("body closed"));
        body.resize(old + *got);
    }
    body.resize(wanted);
    return body;
}

std::expected<std::string, std::string> read_body(Connection conn, std::string prefix,
                                                  std::uint64_t length) {
    return read_body_from(socket_source(conn), std::move(prefix), length);
}

void handle_connection(Connection conn, std::uint64_t threads, std::uint16_t port) {
    set_no_delay(conn);
    try {
        serve_request(conn, threads, port);
    } catch (const std::bad_alloc&) {
        // Only the head, the body or the fixed answers can get here (a running job catches
        // its own). The answer is tried; it may not fit in memory either.
        try {
            write_response(conn, 400, "Bad Request", "", "text/plain", "out of memory");
        } catch (...) {
        }
    } catch (...) {
    }
    close_connection(conn);
}

// ---------------------------------------------------------------------------------------
// Jobs

bool job_gate_passes(const Json& job) {
    if (!job.is_object()) return false;
    if (!is_count(job.find("protocol"), 1)) return false;
    const Json* hash = job.find("coreHash");
    return hash != nullptr && hash->is_string() && hash->as_string() == CORE_HASH;
}

std::expected<void, std::string> handle_solve(const Json& job, bool parallel, Connection conn) {
    const Json* cmd = job.find("cmd");
    if (cmd == nullptr || !cmd->is_string() || cmd->as_string() != "solve") {
        (void)send_chunk(conn, error_line("cmd"));
        return {};
    }
    if (!is_3d_job(job) && !has_surface(job)) return run_2d_job(job, parallel, conn);

    SocketProgress sink(conn);
    std::expected<Json, std::string> result = run_case_3d(job, parallel, sink);
    if (job_superseded() || (!result && result.error() == "cancelled")) {
        (void)send_chunk(conn, cancelled_line());
        return {};
    }
    if (!result) {
        (void)send_chunk(conn, error_line(result.error()));
        return {};
    }
    std::string message = pack_result_arrays(*result);
    if (!send_chunk(conn, bin_line(message.size())) || !send_chunk(conn, message)) {
        return std::unexpected(std::string("client closed"));
    }
    return {};
}

bool is_3d_job(const Json& job) {
    if (!job.is_object() || job.size() == 0) return false;
    const Json* dimension = job.find("dimension");
    if (is_nonnegative_integer(dimension)) {
        if (dimension->as_uint() == 3) return true;
    } else if (const Json* mesh = job.find("mesh");
               mesh != nullptr && mesh->is_object() && mesh->size() != 0 &&
               is_count(mesh->find("dimension"), 3)) {
        return true;
    }
    const Json* builtin = job.find("builtin");
    if (builtin == nullptr || !builtin->is_string()) return false;
    const std::string& name = builtin->as_string();
    return name == "3d-1z" || name == "3d-1q" || name == "blunt-body" || name == "thermal-slab" ||
           name == "sod-shock-tube" || name == "hagen-poiseuille";
}

bool has_surface(const Json& job) {
    if (!job.is_object() || job.size() == 0) return false;
    return job.find("surface") != nullptr || job.find("stl") != nullptr ||
           job.find("obj") != nullptr || job.find("surfaceFile") != nullptr;
}

// ---------------------------------------------------------------------------------------
// Info reply

std::string info_response(std::uint64_t threads) {
    JobCounters counters;
    counters.waiting = jobs_waiting.load(std::memory_order_relaxed);
    counters.active = job_active.load(std::memory_order_relaxed) != 0;
    Json info = Json::object();
    info.set("app", "varnok");
    info.set("protocol", 1);
    info.set("version", Json(VERSION));
    info.set("coreHash", Json(CORE_HASH));
    info.set("port", Json(static_cast<unsigned>(kFirstPort)));
    info.set("threads", Json(static_cast<unsigned long long>(std::max<std::uint64_t>(threads, 1))));
    info.set("engine", Json(ENGINE_TAG));
    for (const char* flag :
         {"wallHeatSurface", "secondOrder3d", "steady3d", "convectiveFlux3d", "shockBlend3d",
          "bluntBody3d", "equilibriumAir3d", "radiationWall3d", "meshPreview3d", "surfaceMesh3d",
          "bodiesOfInfluence3d", "implicit3d", "wallLoads3d"}) {
        info.set(flag, true);
    }
    info.set("active", counters.active);
    info.set("queued", Json(static_cast<unsigned long long>(counters.waiting)));
    info.set("cellsMax",
             Json(static_cast<unsigned long long>(cells_max.load(std::memory_order_relaxed))));
    info.set("rssPeak", Json(static_cast<unsigned long long>(peak_rss_bytes())));
    return to_json_text(info);
}

// ---------------------------------------------------------------------------------------
// Listener

BoundListener bind_listener(std::uint16_t port) {
    if (port < kFirstPort || port > kLastPort) {
        std::fprintf(stderr, "port %u is outside %u-%u; 47817 stays with Brisolt\n",
                     static_cast<unsigned>(port), static_cast<unsigned>(kFirstPort),
                     static_cast<unsigned>(kLastPort));
        port = kFirstPort;
    }
    std::vector<std::uint16_t> candidates{port};
    for (unsigned p = kFirstPort; p <= kLastPort; ++p) {
        if (p != port) candidates.push_back(static_cast<std::uint16_t>(p));
    }
    std::string last_failure;
    for (std::uint16_t candidate : candidates) {
        std::expected<Listener, BindFailure> bound = listen_loopback(candidate);
        if (bound) return BoundListener{*bound, candidate};
        std::string error = os_error_text(bound.error().code);
        last_failure = std::to_string(candidate) + ": " + error;
        if (!bound.error().in_use) {
            std::fprintf(stderr, "Varnok local solver could not bind 127.0.0.1:%u: %s\n",
                         static_cast<unsigned>(candidate), error.c_str());
            std::exit(1);
        }
    }
    std::fprintf(stderr, "Varnok local solver: no free port in %u-%u (%s)\n",
                 static_cast<unsigned>(kFirstPort), static_cast<unsigned>(kLastPort),
                 last_failure.c_str());
    std::exit(1);
}

void serve(Listener listener, std::uint16_t port, std::uint64_t threads) {
    std::string version(VERSION);
    std::fprintf(stderr,
                 "Varnok local solver %s\n"
                 "Listening at http://127.0.0.1:%u\n"
                 "threads %llu\n"
                 "Ports %u-%u. Port 47817 is Brisolt's.\n"
                 "Open Varnok and select solver \xC2\xB7 local. Ctrl+C stops the helper.\n",
                 version.c_str(), static_cast<unsigned>(port),
                 static_cast<unsigned long long>(threads), static_cast<unsigned>(kFirstPort),
                 static_cast<unsigned>(kLastPort));
    std::fflush(stderr);
    for (;;) {
        std::expected<Connection, int> conn = accept_connection(listener);
        if (!conn) {
            std::fprintf(stderr, "%s\n", os_error_text(conn.error()).c_str());
            // Failures such as running out of descriptors persist for a while; a short pause
            // keeps the loop from spinning on them.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        Connection accepted = *conn;
        int code;
        try {
            code = start_detached_thread(
                "", [accepted, threads, port] { handle_connection(accepted, threads, port); });
        } catch (const std::bad_alloc&) {
            code = ENOMEM;
        }
        if (code != 0) {
            std::fprintf(stderr, "%s\n", os_error_text(code).c_str());
            close_connection(accepted);
        }
    }
}

}  // namespace varnok
