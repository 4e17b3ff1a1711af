#include "tests/pulse/audio_server.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/support/process.h"

extern char** environ;

namespace {

// One of the server's own command-line clients (pactl, pw-cli), run against the test's server.
ProcessResult RunClient(const std::string& program, const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env)
{
    ProcessSpec launch;
    launch.argv = {program};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.env = env;
    launch.timeout = std::chrono::milliseconds(5000);
    return RunProcess(launch);
}

} // namespace

pid_t Spawn(const std::vector<std::string>& argv, int* outFd, const std::string& logPath)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipeFds[2] = {-1, -1};
    if (outFd != nullptr && pipe2(pipeFds, O_CLOEXEC) == 0) {
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (logPath.empty()) {
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (pipeFds[1] >= 0) {
        close(pipeFds[1]);
        *outFd = pipeFds[0];
    }
    return failed == 0 ? pid : -1;
}

int Reap(pid_t pid)
{
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ProcessResult AudioServer::Pactl(const std::vector<std::string>& args) const
{
    return RunClient("/usr/bin/pactl", args, Env());
}

ServerKind KindFromEnvironment()
{
    const char* kind = std::getenv("HARKWIRE_TEST_SERVER");
    if (kind != nullptr && std::strcmp(kind, "pipewire") == 0) {
        return ServerKind::PipeWire;
    }
    if (kind != nullptr && std::strcmp(kind, "pipewire-native") == 0) {
        return ServerKind::PipeWireNative;
    }
    return ServerKind::PulseAudio;
}

std::map<std::string, std::string> AudioServer::Env() const
{
    const std::string socket = kind_ == ServerKind::PulseAudio ? dir_ + "/native" : dir_ + "/pulse/native";
    return {{"XDG_RUNTIME_DIR", dir_},
            {"HOME", dir_}, // the cookie and any state stay in the private directory
            {"PULSE_RUNTIME_PATH", dir_ + "/pulse"},
            {"PULSE_SERVER", "unix:" + socket},
            {"DBUS_SESSION_BUS_ADDRESS", kind_ == ServerKind::PulseAudio ? "disabled:" : "unix:path=" + dir_ + "/bus"}};
}

namespace {

bool ToolChoosesItsClient()
{
    const char* capture = std::getenv("HARKWIRE_TEST_CAPTURE");
    return capture != nullptr && std::strcmp(capture, "default") == 0;
}

} // namespace

bool ToolCapturesNatively(ServerKind kind)
{
    return kind == ServerKind::PipeWireNative || (kind == ServerKind::PipeWire && ToolChoosesItsClient());
}

std::map<std::string, std::string> ToolEnvironment(ServerKind kind)
{
    switch (kind) {
    case ServerKind::PipeWire:
        if (ToolChoosesItsClient()) {
            return {};
        }
        return {{"HARKWIRE_AUDIO", "pulse"}};
    case ServerKind::PipeWireNative:
        return {{"PULSE_SERVER", "unix:/nonexistent/harkwire-no-pulse"}};
    default:
        return {};
    }
}

void AudioServer::Export() const
{
    for (const auto& entry : Env()) {
        setenv(entry.first.c_str(), entry.second.c_str(), 1);
    }
}

bool AudioServer::Step(const std::string& step, const std::function<bool(std::string* why)>& attempt,
                       std::chrono::milliseconds deadline)
{
    std::string why = "no answer";
    if (WaitFor([&] { return attempt(&why); }, deadline)) {
        return true;
    }
    why_ = step + " (within " + std::to_string(deadline.count()) + " ms): " + why;
    return false;
}

bool AudioServer::Start()
{
    Export();
    mkdir((dir_ + "/pulse").c_str(), 0700);
    const std::chrono::milliseconds deadline(10000); // a loaded two-core machine starts a server in ~1 s
    if (kind_ != ServerKind::PulseAudio) {
        return StartPipeWire(deadline);
    }
    // Headless and as root: not a system instance, no session bus, anonymous clients on a socket of
    // its own, one null sink.
    std::vector<std::string> argv = {"pulseaudio", "-n", "--daemonize=no", "--system=false", "--exit-idle-time=-1",
                                     "--use-pid-file=no", "--disable-shm=yes", "--load=module-null-sink sink_name=null",
                                     "--load=module-native-protocol-unix auth-anonymous=1 socket=" + dir_ + "/native"};
    if (refuseModules_) {
        argv.push_back("--disallow-module-loading");
    }
    const pid_t pid = Spawn(argv, nullptr, dir_ + "/pulseaudio.log");
    if (pid <= 0) {
        why_ = "starting pulseaudio: could not spawn it";
        return false;
    }
    pids_.push_back(pid);
    names_[pid] = "pulseaudio";
    return Step("pulseaudio answering pactl info", [&](std::string* why) { return Answers({"info"}, why); }, deadline);
}

pid_t AudioServer::StartShortBlockReader() const
{
    if (kind_ != ServerKind::PulseAudio) {
        return -1;
    }
    const pid_t reader = Spawn({"parec", "--latency-msec=5", "--format=u8", "--rate=8000", "--channels=1", "-d", "null.monitor"});
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    return reader;
}

bool AudioServer::Answers(const std::vector<std::string>& args, std::string* why) const
{
    for (pid_t pid : pids_) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            const std::string& name = names_.at(pid);
            const std::string log = ReadFile(dir_ + "/" + name + ".log");
            *why = name + " (pid " + std::to_string(pid) + ") has exited, " +
                   (WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                                      : "signal " + std::to_string(WTERMSIG(status))) +
                   "; the end of its log: " + log.substr(log.size() > 600 ? log.size() - 600 : 0);
            return false;
        }
    }
    const ProcessResult result = Pactl(args);
    *why = "pactl " + args[0] + ": status " + std::to_string(result.status) + " " + result.err + result.out;
    return result.status == 0;
}

bool AudioServer::StartPipeWire(std::chrono::milliseconds deadline)
{
    // WirePlumber wants a session bus; a private one lives in the same directory. Each program
    // waits for the one before it: a WirePlumber that came up before PipeWire's socket was seen to
    // stay without the default-sink metadata, and pipewire-pulse then refused to set a default
    // ("Not supported").
    struct Program {
        std::vector<std::string> argv;
        std::string ready; // what the next one waits for
        std::function<bool(std::string* why)> isReady;
    };
    auto exists = [this](const std::string& name) {
        return [this, name](std::string* why) {
            *why = dir_ + "/" + name + " does not exist";
            return access((dir_ + "/" + name).c_str(), F_OK) == 0;
        };
    };
    const std::vector<Program> programs = {
        {{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + dir_ + "/bus"},
         "dbus-daemon making its socket", exists("bus")},
        {{"pipewire"}, "pipewire making its socket", exists("pipewire-0")},
        {{"wireplumber"}, "wireplumber connecting to pipewire", [this](std::string* why) {
             const ProcessResult clients = RunClient("/usr/bin/pw-cli", {"ls", "Client"}, Env());
             *why = "pw-cli ls Client: status " + std::to_string(clients.status) + " " + clients.err;
             return clients.status == 0 && clients.out.find("WirePlumber") != std::string::npos;
         }},
        {{"pipewire-pulse"}, "pipewire-pulse answering pactl info", [this](std::string* why) { return Answers({"info"}, why); }},
    };
    for (const Program& program : programs) {
        if (Running(program.argv[0])) {
            continue; // the session bus outlives a restart of the sound server
        }
        const pid_t pid = Spawn(program.argv, nullptr, dir_ + "/" + program.argv[0] + ".log");
        if (pid <= 0) {
            why_ = "starting " + program.argv[0] + ": could not spawn it";
            return false;
        }
        pids_.push_back(pid);
        names_[pid] = program.argv[0];
        if (!Step(program.ready, program.isReady, deadline)) {
            return false;
        }
    }
    // pipewire-pulse answers before it can load modules, and a new sink takes a moment to be one
    // that WirePlumber makes the default ("Not supported" meanwhile). Not named "null": PipeWire
    // reads that name as no name at all, and WirePlumber then never makes the sink the default.
    return Step("pipewire-pulse loading a null sink", [&](std::string* why) {
               return Answers({"load-module", "module-null-sink", "sink_name=test_sink"}, why);
           }, deadline) &&
           Step("making the null sink the default", [&](std::string* why) {
               return Answers({"set-default-sink", "test_sink"}, why);
           }, deadline) &&
           Step("the null sink showing as the default", [&](std::string* why) {
               const ProcessResult info = Pactl({"get-default-sink"});
               *why = "pactl get-default-sink: " + info.out + info.err;
               return info.status == 0 && info.out.rfind("test_sink", 0) == 0;
           }, deadline);
}

void AudioServer::Stop()
{
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
        if (*it > 0) {
            kill(*it, SIGTERM);
            Reap(*it);
        }
    }
    pids_.clear();
}

void AudioServer::Kill()
{
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
        if (*it > 0) {
            kill(*it, SIGKILL);
            Reap(*it);
        }
    }
    pids_.clear();
}

bool AudioServer::Running(const std::string& name) const
{
    for (pid_t pid : pids_) {
        if (names_.at(pid) == name && kill(pid, 0) == 0) {
            return true;
        }
    }
    return false;
}

void AudioServer::KillSoundServer()
{
    // All at once, as a crash takes them, and only then reaped: reaping each before killing the
    // next leaves the server playing for as long as a loaded machine takes to reap.
    std::vector<pid_t> kept, killed;
    for (pid_t pid : pids_) {
        if (names_.at(pid) == "dbus-daemon") {
            kept.push_back(pid);
        } else if (pid > 0) {
            kill(pid, SIGKILL);
            killed.push_back(pid);
        }
    }
    for (pid_t pid : killed) {
        Reap(pid);
    }
    pids_ = kept;
    // A killed PipeWire leaves its socket file behind; the next start waits for a fresh one.
    unlink((dir_ + "/pipewire-0").c_str());
}
