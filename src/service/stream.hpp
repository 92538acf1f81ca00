// The job stream shared by the service and the solvers that report over it: the connection,
// chunk framing, job events, the job counters and the progress callback.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnok {

// An accepted TCP connection. Owned (and closed) by its connection thread; solvers only
// borrow it to send chunks.
struct Connection {
    int fd = -1;
};

// Sends one chunk of the chunked job stream; false once the client has gone. Never called
// with empty data, which would end the stream.
bool send_chunk(Connection conn, std::string_view data);
// Ends the chunked stream; a failure is ignored.
void send_last_chunk(Connection conn);

// The system's one cancellation test: another job request has arrived but not yet stored its
// ticket. Two plain atomic loads; solver loops and Krylov iterations poll it.
bool job_superseded();

// Raises the largest cell count seen so far (compare-and-swap, never lowers it).
void raise_cells_max(std::uint64_t cells);
std::uint64_t cells_max_value();

// Job events, each one compact JSON object followed by a line feed.
std::string progress_line_2d(std::int32_t iter, double cont, double u, double v,
                             std::optional<double> e = std::nullopt);
std::string progress_line_3d(std::int32_t iter, double cont, double u, double v,
                             std::optional<double> w);
std::string cancelled_line();
std::string error_line(std::string_view message);
std::string bin_line(std::uint64_t n);

// A residual as the console progress lines write it: four significant digits in lower-case
// scientific form with a bare exponent (1.235e3, -2.500e-7, 0.000e0), and NaN, inf, -inf.
std::string format_residual(double v);

// Progress callback of the 3D runs: iteration and residuals in, true to go on.
struct ProgressSink {
    virtual bool report(std::int32_t iter, double cont, double u, double v,
                        std::optional<double> w) = 0;

protected:
    ~ProgressSink() = default;
};

}  // namespace varnok
