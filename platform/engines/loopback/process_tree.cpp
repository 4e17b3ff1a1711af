#include "platform/engines/loopback/process_tree.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <vector>

#include "platform/host/proc_stat.h"

bool ReadProcessStat(pid_t pid, pid_t* parent, unsigned long long* startTime, const std::string& procRoot)
{
    const std::string path = procRoot + "/" + std::to_string(pid) + "/stat";
    FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) {
        return false;
    }
    char text[1024];
    const size_t length = std::fread(text, 1, sizeof text, file);
    std::fclose(file);
    ProcStat stat;
    if (!ParseProcStat(std::string(text, length), &stat)) {
        return false;
    }
    *parent = stat.parent;
    *startTime = stat.startTicks;
    return true;
}

void ProcessTree::Refresh()
{
    struct Entry {
        pid_t pid;
        pid_t parent;
        unsigned long long start;
    };
    std::vector<Entry> processes;
    DIR* dir = opendir(procRoot_.c_str());
    if (dir == nullptr) {
        return;
    }
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != 0 || pid <= 0) {
            continue;
        }
        Entry e{static_cast<pid_t>(pid), 0, 0};
        if (ReadProcessStat(e.pid, &e.parent, &e.start, procRoot_)) {
            processes.push_back(e);
        }
    }
    closedir(dir);

    std::map<pid_t, unsigned long long> alive;
    for (const Entry& e : processes) {
        alive[e.pid] = e.start;
    }
    // A member that is gone, or whose pid now names another process, leaves.
    for (auto it = members_.begin(); it != members_.end();) {
        const auto found = alive.find(it->first);
        it = (found == alive.end() || found->second != it->second) ? members_.erase(it) : std::next(it);
    }
    if (!rootSeen_) {
        const auto found = alive.find(root_);
        if (found != alive.end()) {
            members_[root_] = found->second;
            rootSeen_ = true;
        }
    }
    // Children of members, to a fixed point; a child starts no earlier than its parent.
    for (bool grown = true; grown;) {
        grown = false;
        for (const Entry& e : processes) {
            if (members_.count(e.pid) != 0) {
                continue;
            }
            const auto parent = members_.find(e.parent);
            if (parent != members_.end() && e.start >= parent->second) {
                members_[e.pid] = e.start;
                grown = true;
            }
        }
    }
}

bool ProcessTree::Contains(pid_t pid) const
{
    return members_.count(pid) != 0;
}
