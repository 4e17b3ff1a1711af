// Which of a PipeWire graph's playback streams a capture takes, from what the registry has told
// so far. A stream belongs to the process its node names, else to the one its client names; a
// stream is decided only once both have been heard from, so that an exclude capture never takes,
// even briefly, a stream whose client turns out to be in the tree. A stream without a process is
// never in an include capture and always in an exclude one.
#pragma once

#include <cstdint>
#include <map>
#include <sys/types.h>

#include "platform/engines/loopback/process_tree.h"

class StreamSelection {
public:
    StreamSelection(pid_t target, bool exclude) : tree_(target), exclude_(exclude) {}

    // A client's global was announced; its properties come later.
    void AddClient(uint32_t id);
    // A client's properties: its `application.process.id` (null when it has none).
    void SetClientProcess(uint32_t id, const char* processId);
    // A playback stream node's global was announced; its full properties come later.
    void AddNode(uint32_t id, uint32_t client, uint64_t serial);
    // A node's properties: its own `application.process.id` (null when it has none).
    void SetNodeProcess(uint32_t id, const char* processId);
    // A global (client or node) went away.
    void Remove(uint32_t id);

    // The streams to capture now, node id -> object serial. Reads the process tree again when a
    // stream was decided since the last call (it may belong to a process started since).
    std::map<uint32_t, uint64_t> Wanted();

private:
    struct Client {
        bool heard = false;
        pid_t pid = -1;
    };
    struct Node {
        uint32_t client;
        uint64_t serial;
        bool heard = false;       // its own properties arrived
        bool clientHeard = false; // its client's properties arrived, or it has no client to wait for
        pid_t pid = -1;           // its own
        pid_t clientPid = -1;     // its client's, kept after the client goes
        bool decided = false;
    };
    bool Decided(const Node& node) const { return node.heard && (node.pid > 0 || node.clientHeard); }

    ProcessTree tree_;
    bool exclude_;
    bool fresh_ = false; // a stream was decided since the last Wanted()
    std::map<uint32_t, Client> clients_;
    std::map<uint32_t, Node> nodes_;
};
