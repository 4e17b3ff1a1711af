// Running a Windows program under the suite's Wine prefix, for every Wine test file.
#pragma once

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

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

// The Windows path of a Linux file, with Windows' separators, for a command line that Windows reads.
inline std::string WinCommandPath(const std::string& path)
{
    std::string text = WinPath(path);
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

// The lines of a text, without their '\n'.
inline std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

inline bool HasLine(const std::vector<std::string>& lines, const std::string& pattern)
{
    const std::regex re(pattern);
    for (const auto& line : lines) {
        if (std::regex_match(line, re)) return true;
    }
    return false;
}

inline std::string RecordText(const std::vector<std::string>& record)
{
    std::string text;
    for (const auto& line : record) text += line + "\n";
    return text;
}

// A run of `program` beside the scripted engine (HARKWIRE_ENGINE_APP), whose Mmdevapi.dll Wine then
// loads (mmdevapi=n): the script is written to `dir`, where the engine writes its record.
inline ProcessSpec EngineLaunch(const std::string& dir, const std::string& script, const std::string& program,
                                const std::vector<std::string>& args, std::chrono::milliseconds timeout)
{
    WriteFile(dir + "/script.txt", script);
    ProcessSpec launch;
    launch.argv = {HARKWIRE_WINE, std::string(HARKWIRE_ENGINE_APP) + "/" + program};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.env = WineEnv();
    launch.env["WINEDLLOVERRIDES"] = "mscoree,mshtml,winemenubuilder.exe=;mmdevapi=n";
    launch.env["HARKWIRE_ENGINE_SCRIPT"] = WinPath(dir + "/script.txt");
    launch.env["HARKWIRE_ENGINE_RECORD"] = WinPath(dir + "/record.txt");
    launch.timeout = timeout;
    return launch;
}

// The engine's record of a run in `dir`, line by line (the DLL's C run time writes it in text mode).
inline std::vector<std::string> EngineRecord(const std::string& dir)
{
    std::string text = ReadFile(dir + "/record.txt");
    std::erase(text, '\r');
    return Lines(text);
}

// Runs a Windows program under Wine. Wine 8.0 now and then kills a process that has finished (SIGKILL,
// about half a second after its last byte) when another of its threads was ending just as the main
// thread ended the process. A twelve-line program whose one thread ends as main returns was killed
// so in 4 runs of 5,000 here, and in none of 5,000 when main first waited for the thread. harkwire.exe
// meets it over Wine's own audio library, whose activation thread ends just as the run ends once the
// activation has failed: everything is written by then and only the exit status is lost. Such a run
// is started again, at most twice, and said on the test's output. The tests send SIGINT, never
// SIGKILL, and a run past its watchdog is never started again.
inline bool WineKilledTheEndedProgram(const ProcessResult& result)
{
    return !result.timedOut && result.signal == SIGKILL;
}

inline ProcessResult RunUnderWine(const ProcessSpec& launch)
{
    ProcessResult result = RunProcess(launch);
    for (int again = 0; again < 2 && WineKilledTheEndedProgram(result); ++again) {
        std::printf("wine killed the process (SIGKILL) after %zu bytes on standard error; starting the run again\n",
                    result.err.size());
        ::testing::Test::RecordProperty("wine_restarts", again + 1);
        result = RunProcess(launch);
    }
    return result;
}

// A run of a program beside the scripted engine: the script goes to a file, the record comes back.
struct ScriptedRun {
    ScriptedRun(const std::string& script, const std::string& program, const std::vector<std::string>& args,
                std::chrono::milliseconds timeout)
        : dir(MakeTempDir("wine-scripted")), launch(EngineLaunch(dir, script, program, args, timeout))
    {
    }
    ~ScriptedRun() { std::filesystem::remove_all(dir); }

    ProcessResult Run()
    {
        ProcessResult result = RunUnderWine(launch);
        record = EngineRecord(dir);
        return result;
    }

    // Every object of the device and session interfaces the program was given, it released.
    void ExpectNothingKept() const
    {
        for (const char* name : {"device-enumerator", "device-collection", "device", "session-manager",
                                 "session-enumerator", "session"}) {
            const std::string made = std::string("New ") + name, gone = std::string("Release ") + name + " 0";
            EXPECT_EQ(std::count(record.begin(), record.end(), made), std::count(record.begin(), record.end(), gone))
                << name;
        }
    }

    std::string dir;
    ProcessSpec launch;
    std::vector<std::string> record;
};
