#include "platform/engines/loopback/stream_owner.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/engines/loopback/property_numbers.h"

namespace {

// Linux names no longer binary than NAME_MAX.
constexpr size_t kLongestName = 255;
// What the kernel keeps of a process's name in `comm`.
constexpr size_t kCommLength = 15;

std::string ProcPath(const std::string& root, pid_t pid, const char* file)
{
    return root + "/" + std::to_string(pid) + "/" + file;
}

// Up to `limit` bytes of a small /proc file; empty when it cannot be read.
std::string ReadSmall(const std::string& path, size_t limit)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return {};
    }
    std::string text(limit, '\0');
    size_t length = 0;
    while (length < limit) {
        const ssize_t got = read(fd, text.data() + length, limit - length);
        if (got <= 0) {
            break;
        }
        length += static_cast<size_t>(got);
    }
    close(fd);
    text.resize(length);
    return text;
}

std::string BaseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether the process runs `binary`: the base name of its executable, else of the program it was
// started as (a player that reports the name it was called by, through a link), else its short
// name (all the kernel shows of a process whose executable we may not read).
bool RunsBinary(const std::string& root, pid_t pid, const std::string& binary)
{
    char target[4096];
    const ssize_t length = readlink(ProcPath(root, pid, "exe").c_str(), target, sizeof target - 1);
    if (length > 0) {
        std::string exe(target, static_cast<size_t>(length));
        // A binary replaced on disk since it started, as after a package upgrade.
        const std::string deleted = " (deleted)";
        if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0) {
            exe.resize(exe.size() - deleted.size());
        }
        if (BaseName(exe) == binary) {
            return true;
        }
    }
    std::string comm = ReadSmall(ProcPath(root, pid, "comm"), 64);
    if (!comm.empty() && comm.back() == '\n') {
        comm.pop_back();
    }
    if (!comm.empty() && comm == binary.substr(0, kCommLength)) {
        return true;
    }
    // Last: reading another process's command line waits on its memory map.
    const std::string cmdline = ReadSmall(ProcPath(root, pid, "cmdline"), 4096);
    const std::string program = cmdline.substr(0, cmdline.find('\0'));
    return !program.empty() && BaseName(program) == binary;
}

// The process's pid in the innermost PID namespace it belongs to, if that is a namespace nested
// in ours (its `NSpid` line has more than one entry); -1 otherwise.
pid_t InnermostNestedPid(const std::string& root, pid_t pid)
{
    const std::string status = ReadSmall(ProcPath(root, pid, "status"), 8192);
    const size_t line = status.find("\nNSpid:");
    if (line == std::string::npos) {
        return -1;
    }
    const size_t end = status.find('\n', line + 1);
    const std::string fields = status.substr(line + 7, end == std::string::npos ? std::string::npos : end - line - 7);
    int count = 0;
    pid_t last = -1;
    for (size_t at = 0; at < fields.size();) {
        const size_t start = fields.find_first_not_of(" \t", at);
        if (start == std::string::npos) {
            break;
        }
        const size_t stop = std::min(fields.find_first_of(" \t", start), fields.size());
        last = ParseProcessId(fields.substr(start, stop - start).c_str());
        if (last < 0) {
            return -1;
        }
        ++count;
        at = stop;
    }
    return count > 1 ? last : -1;
}

// The PID namespace a process belongs to, as the kernel names it ("pid:[4026531836]"); empty where
// that cannot be read (another user's process, a stand-in /proc).
std::string NamespaceOf(const std::string& root, const char* pid)
{
    char target[64];
    const ssize_t length = readlink((root + "/" + pid + "/ns/pid").c_str(), target, sizeof target);
    return length > 0 && static_cast<size_t>(length) < sizeof target ? std::string(target, static_cast<size_t>(length))
                                                                     : std::string();
}

} // namespace

bool IsBinaryName(const std::string& name)
{
    return !name.empty() && name.size() <= kLongestName && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

std::vector<NestedProcess> ReadNestedProcesses(const std::string& procRoot)
{
    std::vector<NestedProcess> nested;
    DIR* dir = opendir(procRoot.c_str());
    if (dir == nullptr) {
        return nested;
    }
    const std::string ownNamespace = NamespaceOf(procRoot, "self");
    while (dirent* entry = readdir(dir)) {
        const pid_t pid = ParseProcessId(entry->d_name);
        if (pid <= 0) {
            continue;
        }
        // A process known to share our namespace has no innermost pid of another one.
        if (!ownNamespace.empty() && NamespaceOf(procRoot, entry->d_name) == ownNamespace) {
            continue;
        }
        const pid_t innermost = InnermostNestedPid(procRoot, pid);
        if (innermost > 0) {
            nested.push_back(NestedProcess{pid, innermost});
        }
    }
    closedir(dir);
    return nested;
}

namespace {

// `nested` is read only when some claim needs it, unless it is given.
std::vector<StreamOwners> Resolve(const std::vector<StreamClaim>& claims, const std::vector<NestedProcess>* given,
                                  const std::string& procRoot)
{
    std::vector<StreamOwners> all(claims.size());
    std::vector<size_t> looking; // the claims whose said pid is also looked for in nested namespaces
    for (size_t i = 0; i < claims.size(); ++i) {
        const StreamClaim& claim = claims[i];
        StreamOwners& owners = all[i];
        if (claim.checkedPid > 0) {
            owners.fits.push_back(claim.checkedPid);
            continue;
        }
        if (claim.saidPid <= 0) {
            continue;
        }
        owners.said = claim.saidPid;
        // A stream that names no binary is taken at its word.
        if (claim.saidBinary.empty()) {
            owners.fits.push_back(claim.saidPid);
            continue;
        }
        // A name that no binary can have fits nothing.
        if (!IsBinaryName(claim.saidBinary)) {
            continue;
        }
        if (RunsBinary(procRoot, claim.saidPid, claim.saidBinary)) {
            owners.fits.push_back(claim.saidPid);
        }
        looking.push_back(i);
    }
    if (looking.empty()) {
        return all;
    }
    // Every nested process with that innermost pid and binary fits too: the said pid may be a
    // process out here only by chance, and one sandbox's pid 2 looks like another's.
    const std::vector<NestedProcess> read = given == nullptr ? ReadNestedProcesses(procRoot) : std::vector<NestedProcess>{};
    const std::vector<NestedProcess>& nested = given == nullptr ? read : *given;
    for (const NestedProcess& process : nested) {
        for (const size_t i : looking) {
            const StreamClaim& claim = claims[i];
            if (process.pid != claim.saidPid && process.innermost == claim.saidPid &&
                RunsBinary(procRoot, process.pid, claim.saidBinary)) {
                all[i].fits.push_back(process.pid);
            }
        }
    }
    for (const size_t i : looking) {
        std::sort(all[i].fits.begin(), all[i].fits.end());
    }
    return all;
}

} // namespace

std::vector<StreamOwners> ResolveOwners(const std::vector<StreamClaim>& claims, const std::string& procRoot)
{
    return Resolve(claims, nullptr, procRoot);
}

std::vector<StreamOwners> ResolveOwners(const std::vector<StreamClaim>& claims, const std::vector<NestedProcess>& nested,
                                        const std::string& procRoot)
{
    return Resolve(claims, &nested, procRoot);
}

StreamOwners ResolveOwners(const StreamClaim& claim, const std::string& procRoot)
{
    return ResolveOwners(std::vector<StreamClaim>{claim}, procRoot).front();
}

bool SelectedBy(const StreamOwners& owners, const ProcessTree& tree, bool exclude)
{
    const auto inTree = [&](pid_t pid) { return tree.Contains(pid); };
    if (!exclude) {
        return !owners.fits.empty() && std::all_of(owners.fits.begin(), owners.fits.end(), inTree);
    }
    const bool saidInTree = owners.said > 0 && tree.Contains(owners.said);
    return !saidInTree && std::none_of(owners.fits.begin(), owners.fits.end(), inTree);
}
