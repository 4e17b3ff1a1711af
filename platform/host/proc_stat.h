// A process's /proc/<pid>/stat line, read as the kernel writes it: the name in parentheses may
// hold any bytes, parentheses and spaces included, so the fields start after the last ')'.
#pragma once

#include <string>
#include <sys/types.h>

struct ProcStat {
    std::string name;                 // the kernel's short name (comm), as bytes
    char state = 0;                   // field 3: 'R', 'S', ... 'Z' for a zombie
    pid_t parent = 0;
    unsigned long long userTicks = 0;   // field 14
    unsigned long long kernelTicks = 0; // field 15
    unsigned long long startTicks = 0;  // field 22: clock ticks after boot
};

// False for a line that is not a stat line (cut short, no name).
bool ParseProcStat(const std::string& text, ProcStat* stat);
