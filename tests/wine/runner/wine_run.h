// Running a Windows program under the suite's Wine prefix, for every Wine test file.
#pragma once

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.h"

inline std::map<std::string, std::string> WineEnv()
{
    return {{"WINEPREFIX", HARKWIRE_WINE_PREFIX},
            {"WINEDEBUG", "-all"},
            {"WINEDLLOVERRIDES", "mscoree,mshtml,winemenubuilder.exe="},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""},
            // Wine turns the UTF-8 argv into the wide command line by the locale's character set.
            {"LC_ALL", "C.UTF-8"}};
}

// The Windows path of a Linux file, as the DLL's C run time opens it.
inline std::string WinPath(const std::string& path)
{
    return "Z:" + path;
}

// Runs a Windows program under Wine. Now and then (a few times in a thousand runs here) Wine fails
// around the program rather than in it: wine64 ends with status 1 without starting it (both streams
// empty; the tool's first act is a line on standard error), or wine64 itself is ended by a Unix
// signal after the program has finished (a fault in the program would end it with the exception's
// code instead). Such a run is started again, at most twice, and said on the test's output so that
// it is never silent. A run the test sends signals to is not retried for a signal.
inline bool WineFailedAroundTheProgram(const ProcessResult& result, const ProcessSpec& launch)
{
    if (result.timedOut) {
        return false;
    }
    const bool neverStarted = result.status == 1 && result.err.empty() && result.out.empty();
    const bool wineKilled = result.signal != 0 && !launch.whileRunning;
    return neverStarted || wineKilled;
}

inline ProcessResult RunUnderWine(const ProcessSpec& launch)
{
    ProcessResult result = RunProcess(launch);
    for (int again = 0; again < 2 && WineFailedAroundTheProgram(result, launch); ++again) {
        std::printf("wine ended with status %d, signal %d, %zu bytes on standard error; starting the run again\n",
                    result.status, result.signal, result.err.size());
        ::testing::Test::RecordProperty("wine_restarts", again + 1);
        result = RunProcess(launch);
    }
    return result;
}
