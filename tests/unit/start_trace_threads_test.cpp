// The start trace written from several threads at once: every line whole and the lines in the
// order of their times, as whoever reads a late start's record takes them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/engines/loopback/start_trace.h"
#include "tests/support/process.h"

namespace {

TEST(StartTraceThreads, LinesFromManyThreadsAreWholeAndInTimeOrder)
{
    constexpr int kThreads = 4;
    constexpr int kLines = 3000;
    const std::string dir = MakeTempDir("start-trace-threads");
    const std::string path = dir + "/trace";
    // The trace reads its variable once per process, so the writing happens in a child of its own.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("HARKWIRE_START_TRACE", path.c_str(), 1);
        std::vector<std::thread> pool;
        for (int t = 0; t < kThreads; ++t) {
            pool.emplace_back([t] {
                for (int i = 0; i < kLines; ++i) {
                    StartTrace("thread %d line %d", t, i);
                }
            });
        }
        for (std::thread& thread : pool) {
            thread.join();
        }
        _exit(StartTraceOn() ? 0 : 3);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

    std::istringstream lines(ReadFile(path));
    std::filesystem::remove_all(dir);
    double previousStart = -1, previousMonotonic = -1;
    std::vector<int> next(kThreads, 0);
    int count = 0, outOfOrder = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        double sinceStart = -1, monotonic = -1;
        int pid = -1, thread = -1, number = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "%lf %lf [%d] thread %d line %d", &sinceStart, &monotonic, &pid, &thread,
                              &number), 5)
            << line;
        ASSERT_TRUE(thread >= 0 && thread < kThreads) << line;
        EXPECT_EQ(number, next[thread]++) << line;
        if (sinceStart < previousStart || monotonic < previousMonotonic) {
            ++outOfOrder;
        }
        previousStart = sinceStart;
        previousMonotonic = monotonic;
    }
    EXPECT_EQ(count, kThreads * kLines);
    EXPECT_EQ(outOfOrder, 0) << "lines written after a later one's time was read";
}

} // namespace
