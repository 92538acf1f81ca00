// ctest-labels: no_sanitizer
// Allocation failures, provoked by capping the address space of the built binary: they end
// the request or the console job with a message, and the server goes on serving.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "service/foundation/json.hpp"
#include "service/foundation/json_reader.hpp"
#include "service/foundation/json_writer.hpp"
#include "support/mesh2d_gen.hpp"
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

std::string cavity_job(int n, int iterations = 2) {
    Json bcs = Json::array();
    bcs.push_back(gen::bc_json("wall", {"top"}, {{"u", Json(1.0)}}));
    bcs.push_back(gen::bc_json("wall", {"left", "right", "bottom"}));
    Json opt = Json::object({{"rho", Json(1.0)}, {"mu", Json(0.1)}, {"maxIter", Json(iterations)}, {"bcs", bcs}});
    return to_json_text(gen::job_json(gen::rect_mesh(n, n, 1.0, 1.0), std::move(opt)));
}

// Whether a tight cap stopped the job before it ran: either reading the request ran out of
// memory, or the system refused the connection its own thread, which the server logs before
// it closes the connection unanswered.
bool refused_before_the_run(const ServerProcess& server, const JobStream& stream) {
    if (stream.response.status == 400) {
        EXPECT_EQ(stream.response.body, "out of memory");
        return true;
    }
    if (stream.response.status != 0) return false;
    EXPECT_TRUE(server.wait_for_stderr("(os error ")) << "a connection closed unanswered without a reason";
    return true;
}

TEST(OutOfMemory, RunningJobEndsWithOneErrorEventAndReleasesTheLock) {
    // The job's document fits where its solve does not: raise the cap step by step until
    // the failure moves from reading the request into the run, then past it.
    const std::string big = cavity_job(300);
    const std::string small = cavity_job(4);
    bool failed_in_run = false;
    for (std::uint64_t mib = 40; mib <= 200 && !failed_in_run; mib += 8) {
        auto started = ServerProcess::start({"--threads", "1"}, std::chrono::seconds(30), mib << 20);
        ASSERT_TRUE(started) << started.error();
        std::unique_ptr<ServerProcess> server = std::move(*started);
        JobStream stream = run_job(server->port(), big);
        if (refused_before_the_run(*server, stream)) continue;
        ASSERT_EQ(stream.response.status, 200) << mib;
        EXPECT_TRUE(stream.problem.empty()) << stream.problem;
        EXPECT_TRUE(stream.response.last_chunk) << mib;
        if (stream.closing_type() == "bin") break;  // enough memory for the whole job
        ASSERT_EQ(stream.closing_type(), "error") << mib;
        std::string message = stream.events.back().find("message")->as_string();
        EXPECT_EQ(message, "out of memory") << mib;
        EXPECT_EQ(stream.events.size(), stream.progress_count() + 1);
        failed_in_run = true;

        // The flags are cleared, the lock is free and the server goes on serving jobs.
        auto info = parse_json(http_get(server->port(), "/__desktop/ping").body);
        ASSERT_TRUE(info);
        EXPECT_FALSE(info->find("active")->as_bool());
        EXPECT_EQ(info->find("queued")->as_uint(), 0u);
        EXPECT_EQ(run_job(server->port(), small).closing_type(), "bin");
    }
    EXPECT_TRUE(failed_in_run) << "no cap made the run itself fail";
}

// Processor time, in clock ticks, of the pool's workers ("zef-1", "zef-2", ...).
std::uint64_t worker_ticks(int pid) {
    std::uint64_t ticks = 0;
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(task)) {
        if (!read_file(entry.path().string() + "/comm").starts_with("zef-")) continue;
        // Fields 14 and 15 (user and system time) follow the parenthesised name.
        const std::string stat = read_file(entry.path().string() + "/stat");
        std::istringstream rest(stat.substr(stat.rfind(')') + 2));
        std::string field;
        for (int k = 3; k <= 13; ++k) rest >> field;
        std::uint64_t user = 0, system = 0;
        rest >> user >> system;
        ticks += user + system;
    }
    return ticks;
}

// A job of a four-thread server that runs out of memory inside its run must not leave the
// pool to its caller alone: a later job large enough for the pool keeps the workers busy. (The
// pooled loops allocate nothing, so such a failure comes from outside them; a failure inside
// a loop's share is covered by the pool's own tests.)
TEST(OutOfMemory, LaterJobsStillShareTheirLoopsWithTheWorkers) {
    const std::string big = cavity_job(300);
    // 40,000 cells: its matrix products and vector updates are shared, and 30 iterations take
    // the workers' shares well past the clock's tick.
    const std::string pooled = cavity_job(200, 30);
    {
        // The measure itself: without a failure before it, the job keeps the workers busy.
        auto started = ServerProcess::start({"--threads", "4"});
        ASSERT_TRUE(started) << started.error();
        const std::uint64_t before = worker_ticks((*started)->pid());
        ASSERT_EQ(run_job((*started)->port(), pooled).closing_type(), "bin");
        ASSERT_GT(worker_ticks((*started)->pid()), before);
    }
    int runs_failed = 0;
    for (std::uint64_t mib = 48; mib <= 256; mib += 8) {
        // Each worker's stack counts against the cap, and what the loader maps besides them
        // differs from machine to machine: a cap too tight to start four workers is skipped.
        auto started = ServerProcess::start({"--threads", "4"}, std::chrono::seconds(30), mib << 20);
        if (!started) {
            const bool too_tight = started.error().find("could not start solver thread") != std::string::npos ||
                                   started.error().find("out of memory") != std::string::npos;
            EXPECT_TRUE(too_tight) << started.error();
            continue;
        }
        std::unique_ptr<ServerProcess> server = std::move(*started);
        JobStream failed = run_job(server->port(), big);
        if (refused_before_the_run(*server, failed)) continue;
        if (failed.closing_type() == "bin") break;    // the whole job fit
        ASSERT_EQ(failed.closing_type(), "error") << mib;
        ASSERT_EQ(failed.events.back().find("message")->as_string(), "out of memory") << mib;
        ++runs_failed;
        const std::uint64_t before = worker_ticks(server->pid());
        JobStream later = run_job(server->port(), pooled);
        if (later.closing_type() != "bin") continue;  // too tight a cap for this job as well
        EXPECT_GT(worker_ticks(server->pid()), before) << "the workers took no share at " << mib << " MiB";
    }
    EXPECT_GT(runs_failed, 0) << "no cap made the run itself fail";
}

}  // namespace
}  // namespace varnok
