// The rows of the list, from the audio sessions and the process table: one row per process a user
// would give harkwire. Plain data in and out, so that the rules can be checked without a system.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One audio session as its owner and state say.
struct SessionRecord {
    uint32_t pid = 0;
    bool active = false;    // a stream of it is running now
    bool ambiguous = false; // the owner is one of several processes the stream fits
};

// One process as the process snapshot gives it; `image` and `created` are read only for the
// processes a climb reaches (`detailed`), since opening every process costs time.
struct ProcessRecord {
    uint32_t pid = 0;
    uint32_t parentPid = 0;
    std::wstring exeFile;    // the snapshot's name of the program
    bool detailed = false;
    std::wstring image;      // the program's full path; empty where it could not be read
    uint64_t created = 0;    // creation time, 100 ns units since 1601; 0 where it could not be read
};

// How a system names its programs: Windows paths are compared without case and split at either
// slash; POSIX paths are compared byte for byte and split at '/'.
enum class PathStyle { kWindows, kPosix };

// Reads `image` and `created` of one process and sets `detailed`.
typedef void (*ProcessDetailReader)(ProcessRecord* process);

struct ListRow {
    uint32_t pid = 0;
    std::wstring program;
    bool playing = false;
    unsigned streams = 0;
    std::vector<uint32_t> owners; // the sessions' owners other than `pid`, ascending, each once
    bool ambiguous = false;
};

// The process of `pid` in the table, or null.
ProcessRecord* FindProcess(std::vector<ProcessRecord>& table, uint32_t pid);

// From `pid`, up through the parents that run the same program and were created no later than the
// child; stops at a parent of another program, one whose pid was reused, one that has gone, and at
// a loop in the table. `pid` must be in the table.
uint32_t TopmostSameProgram(uint32_t pid, std::vector<ProcessRecord>& table, PathStyle style,
                            ProcessDetailReader readDetails);

// The program's name: the base name of its path, else the snapshot's name.
std::wstring ProgramName(const ProcessRecord& process, PathStyle style);

// Rows ordered by pid. Sessions whose owner is not in the table (it has ended) are left out.
std::vector<ListRow> BuildRows(const std::vector<SessionRecord>& sessions, std::vector<ProcessRecord>& table,
                               PathStyle style, ProcessDetailReader readDetails);
