// Which process played a stream, as a pid of this process's own view of /proc. A player names its
// process itself (`application.process.id`, and the binary it runs) in the PID namespace it runs
// in; a player in a sandbox with a namespace of its own, as Flatpak runs every app, names a small
// number that is some other process out here, or none. So a pid that a player said is believed
// only when the process with that pid runs the binary the stream names; otherwise it is looked for
// in the nested namespaces, as the process whose innermost pid it is and that runs that binary. A
// pid that the kernel vouched for (the server's record of the socket's peer, in our namespace) is
// the process without more ado.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/engines/loopback/process_tree.h"

// What a stream's properties say about its process.
struct StreamClaim {
    pid_t saidPid = -1;     // the player's own word; -1 for none (or none believable)
    std::string saidBinary; // the binary's name, as the player gave it; empty for none
    pid_t checkedPid = -1;  // one the kernel vouched for, in our namespace; -1 for none

    bool operator==(const StreamClaim&) const = default;
};

// What a claim resolves to. `fits` are the processes the evidence fits: none, one, or several that
// it cannot tell apart (two sandboxes running the same program). `said` is the said pid itself,
// kept so that an exclude capture leaves a stream out when it names a process of the tree, even
// one that does not run the binary it names.
struct StreamOwners {
    std::vector<pid_t> fits;
    pid_t said = -1;
};

// Reads `procRoot` (/proc, or a stand-in for it) as it is now. Nothing a player writes into its
// properties can make this select a process that the properties do not name.
StreamOwners ResolveOwners(const StreamClaim& claim, const std::string& procRoot = "/proc");
// The same for several claims at once, in their order, with one pass over the processes.
std::vector<StreamOwners> ResolveOwners(const std::vector<StreamClaim>& claims, const std::string& procRoot = "/proc");

// A process in a PID namespace nested in ours, and its pid in the innermost one.
struct NestedProcess {
    pid_t pid;
    pid_t innermost;
};
// Every such process now: the pass over the processes that claims of sandboxed players need. It
// depends on no claim, so a listing can take it while the server prepares its answer.
std::vector<NestedProcess> ReadNestedProcesses(const std::string& procRoot = "/proc");
// ResolveOwners over nested processes read before.
std::vector<StreamOwners> ResolveOwners(const std::vector<StreamClaim>& claims, const std::vector<NestedProcess>& nested,
                                        const std::string& procRoot = "/proc");

// Include takes a stream only when it fits some process and every process it fits is in the tree;
// exclude leaves it out when any process it fits, or the pid it said, is in the tree. A stream
// that fits no process is never included and always excluded.
bool SelectedBy(const StreamOwners& owners, const ProcessTree& tree, bool exclude);

// Whether `name` can be a binary's base name at all (no slash, not empty, not "." or "..").
bool IsBinaryName(const std::string& name);
