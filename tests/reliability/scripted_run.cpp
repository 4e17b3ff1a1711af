/*
 * Runs the scripted tool in a fresh temporary folder holding its engine script and record file,
 * streams its standard output into a checksum without keeping it, then reads the record back and
 * removes the folder. The record is split into lines, and the last delivered line is picked out to
 * compare against what the reader counted. Sanitizer builds are detected at compile time.
 */
#include "tests/reliability/scripted_run.h"

#include <cstdio>
#include <csignal>
#include <filesystem>
#include <sstream>

std::string StreamChecksum::Hex() const
{
    char text[24];
    // Zero-padded to 16 hex digits, the width LastDelivered reads, so the two strings compare
    // directly.
    snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

std::vector<std::string> RecordLines(const std::string& record)
{
    std::vector<std::string> lines;
    std::istringstream text(record);
    for (std::string line; std::getline(text, line);) {
        lines.push_back(line);
    }
    return lines;
}

DeliveredLine LastDelivered(const std::string& record)
{
    DeliveredLine delivered;
    for (const std::string& line : RecordLines(record)) {
        unsigned long long packets = 0, frames = 0, bytes = 0;
        char checksum[17] = {};
        // Only lines where all four fields parse count, and each overwrites the one before, so the
        // final one wins; with none, found stays false.
        if (sscanf(line.c_str(), "delivered packets=%llu frames=%llu bytes=%llu checksum=%16s", &packets, &frames,
                   &bytes, checksum) == 4) {
            delivered = {true, packets, frames, bytes, checksum};
        }
    }
    return delivered;
}

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

void SendBurst(pid_t pid, const std::vector<int>& signals)
{
    for (int s : signals) {
        kill(pid, s);
    }
}

bool UnderSanitizer()
{
    return kThreadSanitizer || kAddressSanitizer;
}

std::string ScriptedBinary()
{
    return HARKWIRE_SCRIPTED_PATH;
}

ScriptedRun RunScripted(const std::string& script, ProcessSpec launch, std::vector<std::string> args,
                        std::string* recordPathOut)
{
    const std::string dir = MakeTempDir("rel");
    const std::string scriptPath = dir + "/script";
    const std::string recordPath = dir + "/record";
    if (recordPathOut != nullptr) *recordPathOut = recordPath;
    WriteFile(scriptPath, script);
    ScriptedRun run;
    launch.argv = {ScriptedBinary()};
    // With no arguments given, the tool gets "1234".
    if (args.empty()) args = {"1234"};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.env["HARKWIRE_ENGINE_SCRIPT"] = scriptPath;
    launch.env["HARKWIRE_ENGINE_RECORD"] = recordPath;
    SetToolSanitizerOptions(launch);
    launch.discardOut = true;
    launch.onOut = [&run](const char* bytes, size_t count) { run.out.Add(bytes, count); };
    run.result = RunProcess(launch);
    // Read before the folder is removed below, which would delete it.
    run.record = ReadFile(recordPath);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return run;
}
