// A real browser as the client of varnok-local: a small loopback server that hands out one
// page and takes the page's report, and headless Chromium pointed at that page.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>

namespace varnok::test {

// Serves the page at "/" and takes one report posted to "/report", on one loopback address
// and a free port.
class PageServer {
public:
    PageServer(const char* address, std::string page);
    ~PageServer();
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    bool ok() const { return fd_ >= 0; }
    std::uint16_t port() const { return port_; }
    std::optional<std::string> wait_for_report(std::chrono::seconds timeout);

private:
    void run();
    void serve(int conn);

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
// are killed with it.
class HeadlessBrowser {
public:
    HeadlessBrowser(const std::string& url, const std::string& profile_dir);
    ~HeadlessBrowser();
    HeadlessBrowser(const HeadlessBrowser&) = delete;
    HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

// Replaces the first occurrence of marker; false when it is missing.
bool replace_marker(std::string& text, std::string_view marker, std::string_view value);

}  // namespace varnok::test
