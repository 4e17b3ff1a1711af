// The target process and every process descended from it, as /proc shows them. Members are
// remembered with their start time, so a member's children stay found after the member exits
// (they are reparented) and a reused pid is not mistaken for a member.
#pragma once

#include <map>
#include <string>
#include <sys/types.h>
#include <utility>

class ProcessTree {
public:
    // `procRoot` is /proc, or a stand-in for it.
    explicit ProcessTree(pid_t root, std::string procRoot = "/proc") : root_(root), procRoot_(std::move(procRoot)) {}

    // Reads /proc again and adds every process whose parent is a member.
    void Refresh();
    bool Contains(pid_t pid) const;

private:
    pid_t root_;
    std::string procRoot_;
    bool rootSeen_ = false;
    std::map<pid_t, unsigned long long> members_; // pid -> start time in clock ticks since boot
};

// The parent pid and start time of a process from its /proc/<pid>/stat; false if it is gone.
bool ReadProcessStat(pid_t pid, pid_t* parent, unsigned long long* startTime, const std::string& procRoot = "/proc");
