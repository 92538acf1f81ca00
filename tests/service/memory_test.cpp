// ctest-labels: no_sanitizer
// Allocation failures, provoked by capping the address space of the built binary: they end
// the request or the console job with a message, and the server goes on serving.
#include <gtest/gtest.h>

#include "service/json.hpp"
#include "support/server_fixture.hpp"

namespace varnok {
namespace {

using namespace test;

constexpr std::uint64_t kLimit = std::uint64_t{256} << 20;

// A JSON array of 20 million zeros: 40 MB of text whose tree needs several times the limit.
std::string huge_array() {
    std::string text = "[0";
    text.reserve(40'000'002);
    for (int k = 1; k < 20'000'000; ++k) text += ",0";
    return text + "]";
}

TEST(OutOfMemory, ConsoleJobEndsWithExitCodeOne) {
    CommandResult r = run_binary({"--case", "-", "--threads", "1"}, huge_array(), std::chrono::seconds(120), kLimit);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "out of memory\n");
}

TEST(OutOfMemory, RequestIsAnsweredAndTheServerGoesOn) {
    auto started = ServerProcess::start({"--threads", "1"}, std::chrono::seconds(30), kLimit);
    ASSERT_TRUE(started) << started.error();
    std::unique_ptr<ServerProcess> server = std::move(*started);
    HttpResponse r = parse_response(http_exchange(server->port(), post_request("/__desktop/job", huge_array())));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "out of memory");
    for (int k = 0; k < 3; ++k) EXPECT_EQ(http_get(server->port(), "/__desktop/ping").status, 200);
}

}  // namespace
}  // namespace varnok
