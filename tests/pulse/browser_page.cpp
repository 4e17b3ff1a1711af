#include "tests/pulse/browser_page.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/process.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 so that a passed deadline makes poll return at once, since a negative timeout would
// make it block indefinitely.
int MillisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// False on timeout or poll error as well as when nothing arrived.
bool Readable(int fd, Clock::time_point deadline)
{
    pollfd wanted{fd, POLLIN, 0};
    return poll(&wanted, 1, MillisecondsLeft(deadline)) == 1;
}

void SendAll(int fd, const std::string& bytes)
{
    for (size_t sent = 0; sent < bytes.size();) {
        // MSG_NOSIGNAL turns a peer that has gone into an error return instead of a SIGPIPE that
        // would end the test process; on any error the rest is dropped silently.
        const ssize_t done = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (done <= 0) {
            return;
        }
        sent += static_cast<size_t>(done);
    }
}

void Respond(int connection, const std::string& status, const std::string& type, const std::string& body)
{
    // Content-Length and Connection: close tell the browser where the body ends, and every
    // response closes its connection.
    SendAll(connection, "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body);
    close(connection);
}

// One request: its method, path and body (by Content-Length), read by the deadline.
bool ReadRequest(int connection, Clock::time_point deadline, std::string* method, std::string* path, std::string* body)
{
    std::string text;
    size_t headerEnd = std::string::npos;
    size_t length = 0;
    for (;;) {
        // The headers are parsed once, lowercased so any capitalisation matches; 17 is the length
        // of "\r\ncontent-length:", whose leading CRLF keeps the match at a line's start. With no
        // such header, length is 0.
        if (headerEnd == std::string::npos && (headerEnd = text.find("\r\n\r\n")) != std::string::npos) {
            std::string headers = text.substr(0, headerEnd);
            std::transform(headers.begin(), headers.end(), headers.begin(), [](unsigned char c) { return std::tolower(c); });
            const size_t at = headers.find("\r\ncontent-length:");
            length = at != std::string::npos ? std::strtoul(headers.c_str() + at + 17, nullptr, 10) : 0;
        }
        // Done once headers and body are in: headers ending at offset 100 with length 20 need 124
        // bytes; any bytes past that are ignored.
        if (headerEnd != std::string::npos && text.size() >= headerEnd + 4 + length) {
            break;
        }
        char chunk[4096];
        // recv only after poll reports data, so the deadline bounds every wait; a closed peer, an
        // error or the deadline all give false.
        const ssize_t got = Readable(connection, deadline) ? recv(connection, chunk, sizeof chunk, 0) : -1;
        if (got <= 0) {
            return false;
        }
        text.append(chunk, static_cast<size_t>(got));
    }
    // From "POST /next HTTP/1.1", method is "POST" and path "/next".
    const size_t space = text.find(' ');
    const size_t secondSpace = text.find(' ', space + 1);
    *method = text.substr(0, space);
    *path = text.substr(space + 1, secondSpace - space - 1);
    *body = text.substr(headerEnd + 4, length);
    return true;
}

} // namespace

void BrowserPage::Fail(const std::string& what)
{
    const std::string log = ReadFile(workDir_ + "/chromium.log");
    // Only the log's last 1500 bytes are kept; a shorter log is kept whole.
    why_ = what + "; the end of Chromium's log: " + log.substr(log.size() > 1500 ? log.size() - 1500 : 0);
}

bool BrowserPage::Start(const std::string& page, std::chrono::milliseconds watchdog)
{
    // The zeroed address leaves port 0, so the kernel picks a free port, which getsockname reads
    // back for the URL.
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 16) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        why_ = "no listening socket on 127.0.0.1";
        return false;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/" + page;
    // The background-networking flags keep it from reaching anything but the page; the autoplay
    // policy lets the page's audio context run without a click.
    const std::vector<std::string> argv = {
        "chromium", "--headless=new", "--no-sandbox", "--use-fake-ui-for-media-stream",
        "--autoplay-policy=no-user-gesture-required", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--user-data-dir=" + workDir_ + "/chromium-profile", url};
    // The pointers point into argv's strings, which must outlive the posix_spawnp call.
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    // A process group of its own, so that Stop ends its helpers with it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child's pid its group id, so kill(-chromium_) reaches every process in the
    // group.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const std::string log = workDir_ + "/chromium.log";
    // The log is truncated on each start; Fail reads it.
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // posix_spawnp looks up "chromium" on PATH and returns an error number rather than setting
    // errno.
    const int failed = posix_spawnp(&chromium_, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) {
        chromium_ = -1;
        why_ = "chromium could not be started (is Debian's chromium installed?)";
        return false;
    }
    std::string ready;
    // The first POST /next carries no result, so its body is not used.
    if (!ServeUntilNext(Clock::now() + watchdog, &ready)) {
        Fail("the page did not ask for a step within " + std::to_string(watchdog.count()) + " ms");
        return false;
    }
    return true;
}

std::string BrowserPage::Step(const std::string& step, std::chrono::milliseconds watchdog)
{
    if (waiting_ < 0) {
        why_ = "the page is not waiting for a step";
        return "";
    }
    Respond(waiting_, "200 OK", "application/json", step);
    // Respond has closed the connection, so no request is held any more.
    waiting_ = -1;
    std::string result;
    if (!ServeUntilNext(Clock::now() + watchdog, &result)) {
        Fail("no result within " + std::to_string(watchdog.count()) + " ms for " + step);
        return "";
    }
    return result;
}

bool BrowserPage::ServeUntilNext(Clock::time_point deadline, std::string* body)
{
    while (Clock::now() < deadline) {
        int status = 0;
        // Reaped without blocking; chromium_ is reset so that Stop never signals a pid that may
        // have been reused.
        if (chromium_ > 0 && waitpid(chromium_, &status, WNOHANG) == chromium_) {
            chromium_ = -1;
            Fail("chromium has exited");
            return false;
        }
        // Now and then, so that an exited Chromium is seen.
        if (!Readable(listener_, std::min(deadline, Clock::now() + std::chrono::milliseconds(500)))) {
            continue;
        }
        const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        std::string method, path;
        // A dropped or unreadable request is closed and skipped; serving goes on until the
        // deadline.
        if (connection < 0 || !ReadRequest(connection, deadline, &method, &path, body)) {
            if (connection >= 0) {
                close(connection);
            }
            continue;
        }
        if (method == "POST" && path == "/next") {
            // Left open and unanswered until Step or Stop responds to it.
            waiting_ = connection;
            return true;
        }
        Serve(connection, method, path);
    }
    return false;
}

void BrowserPage::Serve(int connection, const std::string& method, const std::string& path)
{
    // Only the page's own files, by name.
    const bool ours = method == "GET" && path.size() > 1 && path.find('/', 1) == std::string::npos &&
                      path.find("..") == std::string::npos && access((pageDir_ + path).c_str(), R_OK) == 0;
    if (!ours) {
        Respond(connection, "404 Not Found", "text/plain", "");
        return;
    }
    const bool script = path.size() > 3 && path.compare(path.size() - 3, 3, ".js") == 0;
    Respond(connection, "200 OK", script ? "text/javascript" : "text/html; charset=utf-8", ReadFile(pageDir_ + path));
}

void BrowserPage::Stop()
{
    if (waiting_ >= 0) {
        // The page learns it is done rather than seeing its request cut off.
        Respond(waiting_, "200 OK", "application/json", R"({"op":"done"})");
        waiting_ = -1;
    }
    if (chromium_ > 0) {
        // A negative pid signals the whole process group.
        kill(-chromium_, SIGTERM);
        // A watchdog: it ends within a second or two.
        const bool ended = WaitFor([&] {
            int status = 0;
            return waitpid(chromium_, &status, WNOHANG) == chromium_;
        }, std::chrono::milliseconds(20000));
        if (!ended) {
            kill(-chromium_, SIGKILL);
            waitpid(chromium_, nullptr, 0);
        }
        // Its helpers go with it; any left in its group are ended too.
        kill(-chromium_, SIGKILL);
        chromium_ = -1;
    }
    if (listener_ >= 0) {
        close(listener_);
        listener_ = -1;
    }
}
