// A private audio server for the tests, in a directory of its own, with one null sink: PulseAudio;
// PipeWire with its PulseAudio server, captured through that server; or the same PipeWire captured
// natively. Only the processes started here are ever stopped.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

#include "tests/support/process.h"

enum class ServerKind { PulseAudio, PipeWire, PipeWireNative };

// The kind HARKWIRE_TEST_SERVER names: "pulseaudio" (the default), "pipewire", "pipewire-native".
ServerKind KindFromEnvironment();
// What harkwire runs get on top of the server's environment: through PipeWire's PulseAudio server
// the PulseAudio client is forced, unless HARKWIRE_TEST_CAPTURE=default asks for harkwire as a user
// would run it (it then captures natively); natively, no PulseAudio server can be reached at all,
// so the capture is PipeWire's own.
std::map<std::string, std::string> ToolEnvironment(ServerKind kind);
// Whether, with ToolEnvironment(kind), harkwire captures through PipeWire itself.
bool ToolCapturesNatively(ServerKind kind);

class AudioServer {
public:
    AudioServer(ServerKind kind, std::string dir) : kind_(kind), dir_(std::move(dir)) {}
    // A PulseAudio server that loads the modules it starts with and no other, as a locked-down
    // system's may; set before Start().
    void RefuseModuleLoading() { refuseModules_ = true; }
    // Its folder goes with it: the played files alone are megabytes a run.
    ~AudioServer()
    {
        Stop();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // Starts the server and waits, step by step with a deadline each, until clients can connect
    // and the null sink is the default; false if it could not, with Why() naming the step.
    bool Start();
    void Stop();
    // Kills the server without warning, as a crash would.
    void Kill();
    // Kills every sound server process without warning (PulseAudio; PipeWire, WirePlumber and
    // PipeWire's PulseAudio server), as a crash or a restart by the user does; PipeWire's session
    // bus stays. Start() then starts the same server again in the same directory.
    void KillSoundServer();
    // The environment that points clients at this server.
    std::map<std::string, std::string> Env() const;
    // Sets Env() in this process, so every child started from here inherits it.
    void Export() const;
    ServerKind Kind() const { return kind_; }
    // Whether files are played by PipeWire's own client (pw-play) rather than paplay.
    bool NativePlayers() const { return kind_ == ServerKind::PipeWireNative; }
    // PulseAudio's null sink renders in blocks of up to 2 s while no reader asks for less: starts a
    // low-latency reader of it, which spares each capture the wait for a block's end, and waits
    // out the block under way. Its pid (stop it with SIGTERM and Reap), or -1 where the server
    // needs none.
    pid_t StartShortBlockReader() const;
    // Runs pactl against this server.
    ProcessResult Pactl(const std::vector<std::string>& args) const;
    const std::string& Why() const { return why_; }
    const std::string& Dir() const { return dir_; }

private:
    bool StartPipeWire(std::chrono::milliseconds deadline);
    // Whether pactl `args` succeeds while every server process is alive; `why` says what failed.
    bool Answers(const std::vector<std::string>& args, std::string* why) const;
    bool Step(const std::string& step, const std::function<bool(std::string* why)>& attempt,
              std::chrono::milliseconds deadline);
    ServerKind kind_;
    std::string dir_;
    bool refuseModules_ = false;
    std::string why_;
    // Whether `name` was started here and still runs.
    bool Running(const std::string& name) const;
    std::vector<pid_t> pids_; // in start order; stopped in reverse
    std::map<pid_t, std::string> names_;
};

// Starts a program with this process's environment; its standard output goes to `outFd`'s pipe
// when asked, else to /dev/null. Standard error goes to `logPath` when given, else to /dev/null.
pid_t Spawn(const std::vector<std::string>& argv, int* outFd = nullptr, const std::string& logPath = "");
// Waits for a spawned process; its exit status, or -1.
int Reap(pid_t pid);
