// A real browser as the client: headless Chromium loads a page from a localhost origin,
// the page calls varnok-local with fetch (ping, then a job with a CORS preflight), reads the
// chunked ndjson stream and posts what it saw back to this test.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "service/build_info.hpp"
#include "service/json.hpp"
#include "support/server_fixture.hpp"

extern char** environ;

namespace varnok {
namespace {

using namespace test;

// Serves the page at "/" and takes the report at "/report", on one loopback address.
class PageServer {
public:
    PageServer(const char* address, std::string page) : page_(std::move(page)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = 0;
        ::inet_pton(AF_INET, address, &addr.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~PageServer() {
        stop_.store(true);
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    std::uint16_t port() const { return port_; }

    std::optional<std::string> wait_for_report(std::chrono::seconds timeout) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [this] { return report_.has_value(); });
        return report_;
    }

private:
    void run() {
        while (!stop_.load()) {
            int conn = ::accept(fd_, nullptr, nullptr);
            if (conn < 0) return;
            serve(conn);
            ::close(conn);
        }
    }
    void serve(int conn) {
        timeval tv{5, 0};
        ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string in;
        char buf[8192];
        std::size_t end;
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(conn, buf, sizeof buf, 0);
            if (n <= 0) return;
            in.append(buf, static_cast<std::size_t>(n));
        }
        HttpResponse head = parse_response("HTTP/1.1 000 x\r\n" + in.substr(in.find("\r\n") + 2, end));
        std::size_t length = 0;
        if (auto cl = head.header("Content-Length")) length = std::stoul(*cl);
        std::string body = in.substr(end + 4);
        while (body.size() < length) {
            ssize_t n = ::recv(conn, buf, sizeof buf, 0);
            if (n <= 0) return;
            body.append(buf, static_cast<std::size_t>(n));
        }
        std::string request_line = in.substr(0, in.find("\r\n"));
        if (request_line.starts_with("GET / ")) {
            send_bytes(conn, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                 std::to_string(page_.size()) + "\r\nConnection: close\r\n\r\n" + page_);
        } else if (request_line.starts_with("POST /report ")) {
            send_bytes(conn, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
            std::lock_guard lock(mutex_);
            report_ = body;
            changed_.notify_all();
        } else {
            send_bytes(conn, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        }
    }

    std::string page_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::string> report_;
};

// Headless Chromium on one URL, in a process group of its own so that its helper processes
// go with it.
class Browser {
public:
    Browser(const std::string& url, const std::string& profile_dir) {
        std::vector<std::string> args{"chromium", "--headless", "--no-first-run",
                                      "--disable-background-networking", "--disable-component-update",
                                      "--disable-sync", "--user-data-dir=" + profile_dir};
        if (::geteuid() == 0) args.push_back("--no-sandbox");
        args.push_back(url);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "chromium", &actions, &attr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    ~Browser() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        int status;
        ::waitpid(pid_, &status, 0);
    }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

class BrowserClient : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = start_shared_server({"--threads", "1"}); }
    static void TearDownTestSuite() { server.reset(); }
    void SetUp() override {
        if (!server) GTEST_SKIP() << "no free port in the range for a server";
    }

    // Loads the page from http://{host}:{page port}/ served on address and returns the
    // report the page posted.
    Json visit(const char* address, const std::string& host) {
        std::string page = read_file(std::string(VARNOK_SOURCE_DIR) + "/tests/service/browser_page.html");
        EXPECT_FALSE(page.empty());
        replace(page, "__VARNOK_PORT__", std::to_string(server->port()));
        replace(page, "__JOB__", gated_job_text(R"({"cmd":"solve"})"));
        PageServer pages(address, page);
        EXPECT_TRUE(pages.ok()) << "cannot serve the page on " << address;
        if (!pages.ok()) return Json();
        TempDir profile;
        Browser browser("http://" + host + ":" + std::to_string(pages.port()) + "/", profile.path());
        EXPECT_TRUE(browser.started()) << "chromium is not installed (scripts/setup installs it)";
        if (!browser.started()) return Json();
        std::optional<std::string> report = pages.wait_for_report(std::chrono::seconds(90));
        EXPECT_TRUE(report.has_value()) << "the page never reported";
        if (!report) return Json();
        auto seen = parse_json(*report);
        EXPECT_TRUE(seen.has_value()) << *report;
        return seen ? *seen : Json();
    }

    static void replace(std::string& text, std::string_view marker, const std::string& value) {
        std::size_t at = text.find(marker);
        ASSERT_NE(at, std::string::npos) << marker;
        text.replace(at, marker.size(), value);
    }

    static inline std::unique_ptr<ServerProcess> server;
};

std::string text_of(const Json& report, std::string_view key) {
    const Json* v = report.find(key);
    return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

std::uint64_t number_of(const Json& report, std::string_view key) {
    const Json* v = report.find(key);
    return v != nullptr && v->is_uint() ? v->as_uint() : 0;
}

TEST_F(BrowserClient, LocalhostPagePingsAndStreamsAJob) {
    Json seen = visit("127.0.0.1", "localhost");
    ASSERT_TRUE(seen.is_object());
    std::string origin = text_of(seen, "origin");
    EXPECT_TRUE(origin.starts_with("http://localhost:")) << origin;

    // A readable answer means the browser accepted the echoed origin.
    EXPECT_EQ(number_of(seen, "pingStatus"), 200u) << text_of(seen, "pingError");
    auto info = parse_json(text_of(seen, "ping"));
    ASSERT_TRUE(info) << text_of(seen, "ping");
    EXPECT_EQ(info->find("coreHash")->as_string(), CORE_HASH);
    EXPECT_EQ(info->find("port")->as_uint(), server->port());

    // The job went through the preflight and came back as a chunked ndjson stream.
    EXPECT_EQ(text_of(seen, "jobError"), "");
    EXPECT_EQ(number_of(seen, "jobStatus"), 200u);
    EXPECT_EQ(text_of(seen, "jobType"), "application/x-ndjson");
    const Json* lines = seen.find("lines");
    ASSERT_TRUE(lines != nullptr && lines->is_array() && lines->size() >= 1) << to_json_text(seen);
    auto closing = parse_json(lines->items().back().as_string());
    ASSERT_TRUE(closing);
    EXPECT_EQ(closing->find("type")->as_string(), "error");  // no solver can run this job
}

TEST_F(BrowserClient, PageFromAnotherHostIsRefused) {
    // 127.0.0.2 is loopback to the network but not one of the served origin hosts.
    Json seen = visit("127.0.0.2", "127.0.0.2");
    ASSERT_TRUE(seen.is_object());
    EXPECT_EQ(text_of(seen, "origin").rfind("http://127.0.0.2:", 0), 0u);
    // The refusal is readable (it echoes the origin) and says why.
    EXPECT_EQ(number_of(seen, "pingStatus"), 403u) << text_of(seen, "pingError");
    EXPECT_EQ(text_of(seen, "ping"), "origin");
    // The job's preflight is refused, so the browser never sends the job.
    EXPECT_NE(text_of(seen, "jobError"), "") << to_json_text(seen);
    EXPECT_EQ(seen.find("jobStatus"), nullptr);
}

}  // namespace
}  // namespace varnok
