// Headless Chromium on a page that the test drives step by step: the page is served from
// 127.0.0.1 by a tiny HTTP server here, and asks for its next step with POST /next, carrying the
// last step's result. Chromium reads the sound server that this process's environment names, with
// its real devices (no fake ones) and every permission prompt answered yes.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>

class BrowserPage {
public:
    // `pageDir` holds the page and what it loads; `workDir` gets Chromium's profile and log.
    BrowserPage(std::string pageDir, std::string workDir) : pageDir_(std::move(pageDir)), workDir_(std::move(workDir)) {}
    ~BrowserPage() { Stop(); }
    BrowserPage(const BrowserPage&) = delete;
    BrowserPage& operator=(const BrowserPage&) = delete;

    // Serves `page` and starts Chromium on it; true once the page has asked for its first step
    // (within `watchdog`), else false with Why().
    bool Start(const std::string& page, std::chrono::milliseconds watchdog);
    // Hands the page `step` (JSON) and returns the result (JSON) it posts back within `watchdog`;
    // empty, with Why(), if none came.
    std::string Step(const std::string& step, std::chrono::milliseconds watchdog);
    // Tells the page it is done and stops Chromium with every process it started.
    void Stop();
    // What went wrong, with the end of Chromium's log.
    const std::string& Why() const { return why_; }

private:
    // Serves requests until the page posts to /next; its body, or false at the deadline.
    bool ServeUntilNext(std::chrono::steady_clock::time_point deadline, std::string* body);
    void Serve(int connection, const std::string& method, const std::string& path);
    void Fail(const std::string& what);

    std::string pageDir_, workDir_;
    std::string why_;
    int listener_ = -1;
    int waiting_ = -1; // the page's POST /next, answered with the next step
    pid_t chromium_ = -1;
};
