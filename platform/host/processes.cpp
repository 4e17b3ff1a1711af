// The process snapshot and queries over /proc (or the stand-in tree the hooks name).
#include "platform/host/processes.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/host/host_handle.h"
#include "platform/host/kernel.h"
#include "platform/host/layer_hooks.h"
#include "platform/host/proc_stat.h"
#include "platform/host/utf8_text.h"

namespace {

struct Snapshot final : HostHandle {
    std::vector<PROCESSENTRY32W> entries;
    size_t next = 0;
};

bool ReadAt(int directory, const char* path, size_t limit, std::string* text, bool shortReadEnds = false);

// Holds the process's /proc directory open: the kernel ties it to that process, so once the
// process is gone every read through it fails, whoever has its pid since. A wait on it polls the
// process's pidfd, which becomes readable when the process ends (a zombie too); where the kernel
// has none (before Linux 5.3, or over a stand-in /proc), the directory is looked at every few
// milliseconds instead.
struct ProcessHandle final : WaitableHandle {
    int directory = -1;
    int pidfd = -1;
    ~ProcessHandle() override
    {
        if (directory >= 0) {
            close(directory);
        }
        if (pidfd >= 0) {
            close(pidfd);
        }
    }

    DWORD Wait(DWORD milliseconds) override
    {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
        for (;;) {
            long long left = -1;
            if (milliseconds != INFINITE) {
                left = std::max<long long>(
                    0, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count());
            }
            if (pidfd >= 0) {
                pollfd ended{pidfd, POLLIN, 0};
                const int ready = poll(&ended, 1, left < 0 ? -1 : static_cast<int>(std::min<long long>(left, INT_MAX)));
                if (ready > 0) {
                    return WAIT_OBJECT_0;
                }
                if (ready < 0 && errno != EINTR) {
                    SetLastError(ERROR_GEN_FAILURE);
                    return WAIT_FAILED;
                }
            } else {
                if (Ended()) {
                    return WAIT_OBJECT_0;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(left < 0 ? 10 : std::min<long long>(left, 10)));
            }
            if (left == 0) {
                return pidfd < 0 && Ended() ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
            }
        }
    }

    // Gone (its stat can no longer be read), or a zombie.
    bool Ended() const
    {
        std::string text;
        ProcStat stat;
        return !ReadAt(directory, "stat", 1024, &text, true) || !ParseProcStat(text, &stat) || stat.state == 'Z' ||
               stat.state == 'X';
    }
};

// Up to `limit` bytes of a file; false if it cannot be opened or read. A process's stat line comes
// whole from the first read that has room for it, so for such a file a short read is its end.
bool ReadAt(int directory, const char* path, size_t limit, std::string* text, bool shortReadEnds)
{
    const int fd = openat(directory, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    text->resize(limit);
    size_t length = 0;
    bool failed = false;
    while (length < limit) {
        const ssize_t got = read(fd, text->data() + length, limit - length);
        if (got < 0) {
            failed = true;
            break;
        }
        length += static_cast<size_t>(got);
        if (got == 0 || (shortReadEnds && length < limit)) {
            break;
        }
    }
    close(fd);
    text->resize(length);
    return !failed && length > 0;
}

bool ParsePid(const char* text, DWORD* pid)
{
    if (*text < '1' || *text > '9') {
        return false;
    }
    unsigned long value = 0;
    for (const char* p = text; *p != 0; ++p) {
        if (*p < '0' || *p > '9' || value > 0xFFFFFFFFul / 10) {
            return false;
        }
        value = value * 10 + static_cast<unsigned long>(*p - '0');
    }
    *pid = static_cast<DWORD>(value);
    return value <= 0xFFFFFFFFul;
}

void CopyName(const std::wstring& name, WCHAR* out, size_t capacity)
{
    const size_t length = std::min(name.size(), capacity - 1);
    name.copy(out, length);
    out[length] = 0;
}

ProcessHandle* AsProcess(HANDLE handle)
{
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    return dynamic_cast<ProcessHandle*>(static_cast<HostHandle*>(handle));
}

// The boot time in seconds since 1970, from the system's stat file; false where it is not given.
// Read once for each /proc: the file is long (a count for every interrupt) and the time never moves.
bool BootSeconds(unsigned long long* seconds)
{
    static std::mutex mutex;
    static std::string readFrom;
    static unsigned long long boot = 0;
    std::lock_guard<std::mutex> lock(mutex);
    if (readFrom == HostHooks().procRoot) {
        *seconds = boot;
        return true;
    }
    const int root = open(HostHooks().procRoot, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        return false;
    }
    std::string text;
    const bool read = ReadAt(root, "stat", 1 << 16, &text);
    close(root);
    const size_t line = read ? text.find("\nbtime ") : std::string::npos;
    if (line == std::string::npos) {
        return false;
    }
    char* end = nullptr;
    *seconds = std::strtoull(text.c_str() + line + 7, &end, 10);
    if (end == text.c_str() + line + 7) {
        return false;
    }
    readFrom = HostHooks().procRoot;
    boot = *seconds;
    return true;
}

FILETIME FileTime(unsigned long long hundredNs)
{
    return FILETIME{static_cast<DWORD>(hundredNs & 0xFFFFFFFFu), static_cast<DWORD>(hundredNs >> 32)};
}

} // namespace

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD)
{
    if ((flags & TH32CS_SNAPPROCESS) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const int root = open(HostHooks().procRoot, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = root >= 0 ? fdopendir(root) : nullptr;
    if (dir == nullptr) {
        if (root >= 0) {
            close(root);
        }
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    Snapshot* snapshot = new Snapshot;
    while (dirent* entry = readdir(dir)) {
        PROCESSENTRY32W process{};
        if (!ParsePid(entry->d_name, &process.th32ProcessID)) {
            continue;
        }
        // A process that ends while the snapshot is taken is left out.
        std::string text;
        ProcStat stat;
        if (!ReadAt(root, (std::string(entry->d_name) + "/stat").c_str(), 1024, &text, true) || !ParseProcStat(text, &stat)) {
            continue;
        }
        process.dwSize = sizeof(PROCESSENTRY32W);
        process.th32ParentProcessID = stat.parent > 0 ? static_cast<DWORD>(stat.parent) : 0;
        process.cntThreads = 1;
        CopyName(WideFromUtf8(stat.name), process.szExeFile, MAX_PATH);
        snapshot->entries.push_back(process);
    }
    closedir(dir);
    return snapshot;
}

static BOOL NextProcess(HANDLE handle, PROCESSENTRY32W* entry, bool first)
{
    Snapshot* snapshot = handle == nullptr || handle == INVALID_HANDLE_VALUE
                             ? nullptr
                             : dynamic_cast<Snapshot*>(static_cast<HostHandle*>(handle));
    if (snapshot == nullptr || entry == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (entry->dwSize < sizeof(PROCESSENTRY32W)) {
        SetLastError(ERROR_BAD_LENGTH);
        return FALSE;
    }
    if (first) {
        snapshot->next = 0;
    }
    if (snapshot->next >= snapshot->entries.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    *entry = snapshot->entries[snapshot->next++];
    return TRUE;
}

BOOL Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry)
{
    return NextProcess(snapshot, entry, true);
}

BOOL Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry)
{
    return NextProcess(snapshot, entry, false);
}

HANDLE OpenProcess(DWORD, BOOL, DWORD processId)
{
    if (processId == 0 || processId > 0x7FFFFFFFu) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::string path = std::string(HostHooks().procRoot) + "/" + std::to_string(processId);
    const int directory = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) {
        SetLastError(errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    ProcessHandle* process = new ProcessHandle;
    process->directory = directory;
#ifdef SYS_pidfd_open
    // Taken by pid as the directory was: it is that same process only if the directory still
    // reads as a live process after it. A process that ended in between has no pidfd to wait on.
    if (std::strcmp(HostHooks().procRoot, "/proc") == 0) {
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(processId), 0));
        if (pidfd >= 0) {
            std::string text;
            if (ReadAt(directory, "stat", 1024, &text, true)) {
                process->pidfd = pidfd;
            } else {
                close(pidfd);
            }
        }
    }
#endif
    return process;
}

BOOL QueryFullProcessImageNameW(HANDLE handle, DWORD, LPWSTR name, DWORD* size)
{
    ProcessHandle* process = AsProcess(handle);
    if (process == nullptr || name == nullptr || size == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::string target(4096, '\0');
    const ssize_t length = readlinkat(process->directory, "exe", target.data(), target.size());
    if (length <= 0 || static_cast<size_t>(length) >= target.size()) {
        SetLastError(errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_GEN_FAILURE);
        return FALSE;
    }
    target.resize(static_cast<size_t>(length));
    // A program replaced on disk since it started (a package upgrade) is still that program.
    const std::string deleted = " (deleted)";
    if (target.size() > deleted.size() && target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0) {
        target.resize(target.size() - deleted.size());
    }
    const std::wstring wide = WideFromUtf8(target);
    if (wide.size() + 1 > *size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    CopyName(wide, name, *size);
    *size = static_cast<DWORD>(wide.size());
    return TRUE;
}

BOOL GetProcessTimes(HANDLE handle, FILETIME* creation, FILETIME* exit, FILETIME* kernel, FILETIME* user)
{
    ProcessHandle* process = AsProcess(handle);
    if (process == nullptr || creation == nullptr || exit == nullptr || kernel == nullptr || user == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::string text;
    ProcStat stat;
    unsigned long long boot = 0;
    if (!ReadAt(process->directory, "stat", 1024, &text, true) || !ParseProcStat(text, &stat) || !BootSeconds(&boot)) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    const unsigned long long ticks = static_cast<unsigned long long>(sysconf(_SC_CLK_TCK));
    constexpr unsigned long long kPerSecond = 10000000;          // 100 ns units
    constexpr unsigned long long kUnixFrom1601 = 11644473600ull; // seconds from 1601 to 1970
    const auto hundredNs = [ticks](unsigned long long count) {
        return count / ticks * kPerSecond + count % ticks * kPerSecond / ticks;
    };
    *creation = FileTime((boot + kUnixFrom1601) * kPerSecond + hundredNs(stat.startTicks));
    *exit = FileTime(0);
    *kernel = FileTime(hundredNs(stat.kernelTicks));
    *user = FileTime(hundredNs(stat.userTicks));
    return TRUE;
}
