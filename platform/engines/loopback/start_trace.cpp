#include "platform/engines/loopback/start_trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unistd.h>

namespace {

struct Trace {
    std::FILE* file = nullptr;
    double startMs = 0; // the process's start, on CLOCK_BOOTTIME (what /proc's start time counts)
};

double Ms(clockid_t clock)
{
    timespec now;
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

Trace& Opened()
{
    static Trace trace = [] {
        Trace opened;
        const char* path = std::getenv("HARKWIRE_START_TRACE");
        if (path == nullptr || *path == '\0') {
            return opened;
        }
        opened.file = std::fopen(path, "a");
        // Field 22 of /proc/self/stat, after the command's closing parenthesis: clock ticks since boot.
        char stat[1024] = {};
        if (std::FILE* in = std::fopen("/proc/self/stat", "r")) {
            const size_t got = std::fread(stat, 1, sizeof stat - 1, in);
            stat[got] = '\0';
            std::fclose(in);
        }
        const char* field = std::strrchr(stat, ')');
        for (int i = 2; field != nullptr && i < 22; ++i) {
            field = std::strchr(field + 1, ' ');
        }
        const double ticks = field != nullptr ? std::strtod(field + 1, nullptr) : 0;
        opened.startMs = ticks * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
        return opened;
    }();
    return trace;
}

std::mutex g_writing;

} // namespace

bool StartTraceOn() { return Opened().file != nullptr; }

void StartTrace(const char* format, ...)
{
    Trace& trace = Opened();
    if (trace.file == nullptr) {
        return;
    }
    // The times are read under the lock, so lines from different threads stay in time order.
    std::lock_guard<std::mutex> lock(g_writing);
    const double sinceStart = Ms(CLOCK_BOOTTIME) - trace.startMs;
    const double monotonic = Ms(CLOCK_MONOTONIC);
    std::fprintf(trace.file, "%9.1f %12.1f [%d] ", sinceStart, monotonic, static_cast<int>(getpid()));
    va_list args;
    va_start(args, format);
    std::vfprintf(trace.file, format, args);
    va_end(args);
    std::fputc('\n', trace.file);
    std::fflush(trace.file);
}
