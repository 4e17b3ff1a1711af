// What it costs to find the process a new stream belongs to, beside what the capture already pays
// on every new stream: reading the target's process tree again. Both read every process in /proc
// once; finding a sandboxed player's process also reads each one's status (its NSpid line).
//
// The machine's /proc is filled up to a desktop's worth of processes first (sleeping children), so
// that the figure does not depend on how bare the machine is. Rounds alternate the two, and which
// goes first, so that the machine's load hits both alike; the figure is the median ratio.
//
//   bench_owners [--processes=N] [Google Benchmark's flags]   (N defaults to 400)
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/engines/loopback/process_tree.h"
#include "platform/engines/loopback/stream_owner.h"

namespace {

using Clock = std::chrono::steady_clock;

// A sandboxed player's claim: pid 2 in its namespace, which out here is some other program, so
// every process is looked at. A plain player's claim: its own pid, which runs its binary.
StreamClaim Sandboxed()
{
    return {2, "harkwire-bench-player", -1};
}

StreamClaim Plain()
{
    return {getpid(), "bench_owners", -1};
}

int ProcessCount()
{
    int count = 0;
    if (DIR* dir = opendir("/proc")) {
        while (dirent* entry = readdir(dir)) {
            count += entry->d_name[0] >= '1' && entry->d_name[0] <= '9';
        }
        closedir(dir);
    }
    return count;
}

void tree_refresh(benchmark::State& state)
{
    for (auto _ : state) {
        ProcessTree tree(getpid());
        tree.Refresh();
        benchmark::DoNotOptimize(tree);
    }
}

void resolve_sandboxed(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(ResolveOwners(Sandboxed()));
    }
}

void resolve_plain(benchmark::State& state)
{
    for (auto _ : state) {
        const StreamOwners owners = ResolveOwners(Plain());
        if (owners.fits.size() != 1) {
            state.SkipWithError("the plain claim did not fit exactly its own process");
            break;
        }
    }
}

// The headline: per round, one tree refresh and one resolution of a sandboxed claim, in turns.
void interleaved(benchmark::State& state)
{
    std::vector<double> ratios;
    double treeTotal = 0, resolveTotal = 0;
    for (auto _ : state) {
        double seconds[2] = {};
        for (int step = 0; step < 2; ++step) {
            const int which = (step + static_cast<int>(ratios.size())) % 2;
            const Clock::time_point start = Clock::now();
            if (which == 0) {
                ProcessTree tree(getpid());
                tree.Refresh();
                benchmark::DoNotOptimize(tree);
            } else {
                benchmark::DoNotOptimize(ResolveOwners(Sandboxed()));
            }
            seconds[which] = std::chrono::duration<double>(Clock::now() - start).count();
        }
        treeTotal += seconds[0];
        resolveTotal += seconds[1];
        ratios.push_back(seconds[1] / seconds[0]);
    }
    std::sort(ratios.begin(), ratios.end());
    const double rounds = static_cast<double>(ratios.size());
    state.counters["tree_us"] = 1e6 * treeTotal / rounds;
    state.counters["resolve_us"] = 1e6 * resolveTotal / rounds;
    state.counters["ratio_median"] = ratios[ratios.size() / 2];
    state.counters["ratio_p90"] = ratios[static_cast<size_t>(0.9 * (rounds - 1))];
    state.counters["processes"] = ProcessCount();
}

BENCHMARK(tree_refresh)->Unit(benchmark::kMicrosecond);
BENCHMARK(resolve_sandboxed)->Unit(benchmark::kMicrosecond);
BENCHMARK(resolve_plain)->Unit(benchmark::kMicrosecond);
BENCHMARK(interleaved)->Unit(benchmark::kMicrosecond)->Iterations(200);

} // namespace

int main(int argc, char** argv)
{
    int wanted = 400;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--processes=", 12) == 0) {
            wanted = std::atoi(argv[i] + 12);
        }
    }
    // Up to a desktop's worth of processes, so that the figure does not depend on how bare the
    // machine is.
    std::vector<pid_t> children;
    for (int count = ProcessCount(); count < wanted; ++count) {
        const pid_t child = fork();
        if (child == 0) {
            pause();
            _exit(0);
        }
        if (child < 0) {
            break;
        }
        children.push_back(child);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const pid_t child : children) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    return 0;
}
