// A stand-in /proc for the tests of what reads it: per process its stat (name, parent, CPU times,
// start time), status (NSpid), exe (a link that need not resolve), comm and cmdline, written as the
// kernel writes them, and the system's stat with the boot time.
#pragma once

#include <filesystem>
#include <fstream>
#include <stdlib.h>
#include <string>
#include <sys/types.h>
#include <vector>

class FakeProc {
public:
    FakeProc()
    {
        char pattern[] = "/tmp/harkwire-fakeproc-XXXXXX";
        root_ = mkdtemp(pattern) != nullptr ? pattern : "";
    }
    ~FakeProc()
    {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    const std::string& Root() const { return root_; }

    struct Process {
        pid_t pid;
        pid_t parent;
        std::vector<pid_t> nspids; // outermost first; just {pid} for a process not in a nested namespace
        std::string exe;           // empty: the link cannot be read (another user's process)
        std::string comm;          // any bytes, as the kernel keeps them
        std::string cmdline;       // arguments separated by NUL
        unsigned long long start = 0; // clock ticks after boot; 0: 1000 + pid, so it grows with the pid
        unsigned long long userTicks = 0;
        unsigned long long kernelTicks = 0;
    };

    void Add(const Process& p)
    {
        const std::string dir = root_ + "/" + std::to_string(p.pid);
        std::filesystem::create_directories(dir);
        std::string stat = std::to_string(p.pid) + " (" + p.comm + ") S " + std::to_string(p.parent);
        for (int field = 5; field <= 13; ++field) {
            stat += " 0";
        }
        stat += " " + std::to_string(p.userTicks) + " " + std::to_string(p.kernelTicks);
        for (int field = 16; field <= 21; ++field) {
            stat += " 0";
        }
        stat += " " + std::to_string(p.start != 0 ? p.start : 1000 + p.pid) + " 0 0\n";
        Write(dir + "/stat", stat);
        std::string nspid = "NSpid:";
        for (pid_t n : p.nspids) {
            nspid += "\t" + std::to_string(n);
        }
        Write(dir + "/status", "Name:\t" + p.comm + "\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t" + std::to_string(p.pid) +
                                   "\n" + nspid + "\nNSsid:\t1\n");
        Write(dir + "/comm", p.comm + "\n");
        Write(dir + "/cmdline", p.cmdline);
        if (!p.exe.empty()) {
            std::filesystem::create_symlink(p.exe, dir + "/exe");
        }
    }

    // The system's stat file, as far as its boot time goes.
    void SetBootTime(unsigned long long seconds)
    {
        Write(root_ + "/stat", "cpu  1 2 3 4 5 6 7 0 0 0\nintr 0\nctxt 0\nbtime " + std::to_string(seconds) + "\nprocesses 1\n");
    }

    static void Write(const std::string& path, const std::string& text)
    {
        std::ofstream(path, std::ios::binary) << text;
    }

private:
    std::string root_;
};
