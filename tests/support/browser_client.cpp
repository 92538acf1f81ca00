#include "support/browser_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "support/server_fixture.hpp"

extern char** environ;

namespace varnok::test {

PageServer::PageServer(const char* address, std::string page) : page_(std::move(page)) {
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

PageServer::~PageServer() {
    stop_.store(true);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> PageServer::wait_for_report(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [this] { return report_.has_value(); });
    return report_;
}

void PageServer::run() {
    while (!stop_.load()) {
        int conn = ::accept(fd_, nullptr, nullptr);
        if (conn < 0) return;
        serve(conn);
        ::close(conn);
    }
}

void PageServer::serve(int conn) {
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

HeadlessBrowser::HeadlessBrowser(const std::string& url, const std::string& profile_dir) {
    std::vector<std::string> args{"chromium", "--headless", "--no-first-run", "--disable-background-networking",
                                  "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile_dir};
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

HeadlessBrowser::~HeadlessBrowser() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
}

bool replace_marker(std::string& text, std::string_view marker, std::string_view value) {
    const std::size_t at = text.find(marker);
    if (at == std::string::npos) return false;
    text.replace(at, marker.size(), value);
    return true;
}

}  // namespace varnok::test
