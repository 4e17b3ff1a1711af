/*
 * Runs a child through fork and execve, with its standard output and error read through two
 * close-on-exec pipes by a pump thread into a Shared record. Meanwhile the calling thread polls
 * wait4 every 2 ms until the child ends or the timeout kills it. An optional watcher thread runs
 * the caller's whileRunning with readers of the error text and output byte count, each taken under
 * the Shared mutex. Only Pump closes the output read end, either once closeOutAfter bytes are in
 * or at end of stream, noting the time and, for an early close, the child's CPU time read from
 * /proc. Both threads are joined before the Shared fields are moved into the result, so those last
 * reads need no lock.
 */
#include "tests/support/process.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The parent's environment, copied into the child's except for names the spec's env gives anew.
extern char** environ;

namespace {

// Written by the pump thread and read by the watcher's callbacks; every access before both threads
// are joined holds mutex.
struct Shared {
    std::mutex mutex;
    std::string out, err;
    // Counts output bytes even when discardOut keeps out empty; closeOutAfter is compared against
    // this count.
    size_t outBytes = 0;
    // Stays default-constructed if the output read end is never closed, for instance when poll
    // fails.
    std::chrono::steady_clock::time_point outClosedAt{};
    // Stays -1 unless the reader left early and /proc could be read.
    long long cpuAtOutCloseMicros = -1;
};

// User + system CPU time of a running (or not yet reaped) process, all its threads, from
// /proc/<pid>/stat; -1 if it cannot be read.
long long CpuMicrosSoFar(pid_t pid)
{
    const int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[1024];
    // A single read of at most 1023 bytes, keeping one byte free for the terminator.
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) return -1;
    text[got] = 0;
    // The command name may hold spaces and parentheses; the fields after it start past the last ')'.
    const char* rest = strrchr(text, ')');
    unsigned long long utime = 0, stime = 0;
    // Fields 3 (state) to 13 are skipped; utime and stime are fields 14 and 15.
    if (rest == nullptr || sscanf(rest + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) {
        return -1;
    }
    // Ticks become microseconds at the kernel's clock rate: at 100 ticks per second, utime 30 plus
    // stime 20 gives 50 * 1000000 / 100 = 500000.
    const long ticks = sysconf(_SC_CLK_TCK);
    return ticks > 0 ? static_cast<long long>((utime + stime) * 1000000ull / static_cast<unsigned long long>(ticks)) : -1;
}

// Runs until both read ends are closed. Output chunks go to onOut first and then into shared under
// the lock. onOut points into the caller's spec, which stays alive because RunProcess joins this
// thread before returning.
void Pump(pid_t pid, int outFd, int errFd, Shared* shared, long long closeOutAfter, bool discardOut,
          const std::function<void(const char*, size_t)>* onOut)
{
    // Index 0 is output and 1 is error; a closed end is marked with fd -1, which poll skips.
    std::vector<pollfd> fds = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    // The end of standard output's read end: the reader going (closeOutAfter reached), or the
    // child's end of stream.
    const auto closeOut = [&](bool readerGoes) {
        // When the reader goes, taken just before the close, so that all the CPU after it counts as
        // after the reader went.
        const long long cpu = readerGoes ? CpuMicrosSoFar(pid) : -1;
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->cpuAtOutCloseMicros = cpu;
            shared->outClosedAt = std::chrono::steady_clock::now();
        }
        close(fds[0].fd);
        fds[0].fd = -1;
    };
    const auto readerDone = [&] {
        std::lock_guard<std::mutex> lock(shared->mutex);
        return closeOutAfter >= 0 && static_cast<long long>(shared->outBytes) >= closeOutAfter;
    };
    char buffer[65536];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        // The reader goes as soon as it has its bytes, whether or not more are coming.
        if (fds[0].fd >= 0 && readerDone()) {
            closeOut(true);
            continue;
        }
        // There is no timeout, so each pass waits for data, hangup or error on an open end; EINTR
        // retries, and any other failure ends the loop.
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            // POLLHUP and POLLERR count as readable so that the next read returns 0 or -1 and the
            // end gets closed.
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            ssize_t want = sizeof buffer;
            // Asks for no more than what is left before closeOutAfter, so the close lands on that
            // exact count: with 100000 wanted and 65536 already read, this read takes at most
            // 34464.
            if (i == 0 && closeOutAfter >= 0) {
                std::lock_guard<std::mutex> lock(shared->mutex);
                want = std::min<ssize_t>(want, static_cast<ssize_t>(closeOutAfter - static_cast<long long>(shared->outBytes)));
            }
            const ssize_t got = read(fds[i].fd, buffer, static_cast<size_t>(want));
            // Zero is end of stream; a failure other than EINTR is handled the same way and closes
            // the end.
            if (got <= 0) {
                if (got < 0 && errno == EINTR) continue;
                if (i == 0) {
                    closeOut(false);
                } else {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                }
                continue;
            }
            // onOut runs outside the lock, once for each chunk and in order; the test on *onOut
            // skips it when no function was set.
            if (i == 0 && *onOut) (*onOut)(buffer, static_cast<size_t>(got));
            std::lock_guard<std::mutex> lock(shared->mutex);
            if (i == 0) {
                shared->outBytes += static_cast<size_t>(got);
                if (!discardOut) shared->out.append(buffer, static_cast<size_t>(got));
            } else {
                shared->err.append(buffer, static_cast<size_t>(got));
            }
        }
    }
}

} // namespace

ProcessResult RunProcess(const ProcessSpec& launch)
{
    ProcessResult result;
    int outPipe[2], errPipe[2];
    // If either pipe cannot be made, the default result comes back, with status -1.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        return result;
    }
    std::vector<std::string> envText;
    // Parent entries whose name appears in launch.env are dropped and then every launch.env pair
    // is appended, so each name occurs once, holding the spec's value.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (launch.env.count(name) == 0) envText.push_back(entry);
    }
    for (const auto& [name, value] : launch.env) envText.push_back(name + "=" + value);
    std::vector<char*> argv, envp;
    // These pointers point into launch.argv's strings, which stay alive in the child until execve.
    for (const auto& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : envText) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        // Because all pipe ends are close-on-exec, after execve the child keeps only these copies
        // on descriptors 1 and 2.
        dup2(outPipe[1], 1);
        dup2(launch.mergeErrIntoOut ? outPipe[1] : errPipe[1], 2);
        // The file replaces descriptor 1 after the pipe was put there, so the pump sees only end
        // of stream on output; 126 is the exit code when the file cannot be opened.
        if (!launch.outFile.empty()) {
            const int file = open(launch.outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (file < 0) _exit(126);
            dup2(file, 1);
            close(file);
        }
        // Standard input reads from /dev/null.
        const int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        // Its own process group, so a signal meant for it reaches nothing else.
        setpgid(0, 0);
        // The mask and dispositions inherited through fork are reset: the mask is emptied, the
        // listed signals go back to default, and then ignoredSignals are set to ignored, which
        // execve keeps.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE}) signal(s, SIG_DFL);
        for (int s : launch.ignoredSignals) signal(s, SIG_IGN);
        execve(argv[0], argv.data(), envp.data());
        // Reached only when execve fails.
        _exit(127);
    }
    // The parent drops its write ends so that the pump sees end of stream once every holder of the
    // child's copies has closed them.
    close(outPipe[1]);
    close(errPipe[1]);
    result.outPipeCapacity = fcntl(outPipe[0], F_GETPIPE_SZ);
    Shared shared;
    // shared lives on this stack and launch.onOut in the caller; both outlive the thread, which is
    // joined further down.
    std::thread pump(Pump, pid, outPipe[0], errPipe[0], &shared, launch.closeOutAfter, launch.discardOut, &launch.onOut);

    std::thread watcher;
    if (launch.whileRunning) {
        watcher = std::thread([&] {
            launch.whileRunning(
                pid,
                [&] {
                    std::lock_guard<std::mutex> lock(shared.mutex);
                    return shared.err;
                },
                [&] {
                    std::lock_guard<std::mutex> lock(shared.mutex);
                    return shared.outBytes;
                });
        });
    }
    int status = 0;
    struct rusage usage = {};
    // Polled with WNOHANG every 2 ms. Past the deadline the child is sent SIGKILL and reaped by a
    // blocking wait4; endedAt is set only when it ended on its own.
    const auto deadline = std::chrono::steady_clock::now() + launch.timeout;
    for (;;) {
        const pid_t done = wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) {
            result.endedAt = std::chrono::steady_clock::now();
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, &usage);
            result.timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The watcher is joined first; the pump ends only once every write end of both pipes is
    // closed.
    if (watcher.joinable()) watcher.join();
    pump.join();
    result.out = std::move(shared.out);
    result.err = std::move(shared.err);
    if (launch.outFile.empty()) result.outClosedAt = shared.outClosedAt;
    result.cpuAtOutCloseMicros = shared.cpuAtOutCloseMicros;
    if (launch.discardOut) result.out.clear();
    // Seconds and microseconds from rusage: utime 1.2 s and stime 0.3 s give (1 + 0) * 1000000 +
    // 200000 + 300000 = 1500000.
    result.cpuMicros = (static_cast<long long>(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000000 +
                       usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
    result.maxRssKb = usage.ru_maxrss;
    // status is kept only for a normal exit before the deadline; signal is set on a kill,
    // including the timeout's SIGKILL.
    if (WIFEXITED(status) && !result.timedOut) result.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

// Sets ASAN_OPTIONS outright; for TSAN_OPTIONS it keeps this process's value or falls back to
// halt_on_error=1, then appends atexit_sleep_ms=0.
void SetToolSanitizerOptions(ProcessSpec& launch)
{
    launch.env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=1";
    const char* tsan = std::getenv("TSAN_OPTIONS");
    launch.env["TSAN_OPTIONS"] = std::string(tsan != nullptr ? tsan : "halt_on_error=1") + ":atexit_sleep_ms=0";
}

// The predicate is tested before the deadline, so it runs at least once and a true result returns
// at once even with a zero timeout; between tries it sleeps 1 ms.
bool WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// mkdtemp rewrites the XXXXXX in place, hence the writable copy; an empty string is returned when
// it fails.
std::string MakeTempDir(const std::string& tag)
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/harkwire-" + tag + "-XXXXXX";
    std::vector<char> text(pattern.begin(), pattern.end());
    text.push_back(0);
    return mkdtemp(text.data()) != nullptr ? std::string(text.data()) : std::string();
}

std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The temporary stream truncates the file, writes the bytes unchanged and closes at the end of the
// statement.
void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}
