// Which of a PipeWire graph's playback streams a capture takes, from what the registry has told
// so far. A stream's process is resolved (stream_owner.h) from its client's `pipewire.sec.pid`,
// which the daemon takes from the socket's credentials, where that can be believed: not for a
// client that PipeWire's PulseAudio server made for one of its own clients (its sec.pid is that
// server), nor when the daemon is not in our PID namespace (our own client's sec.pid is then not
// our pid). Otherwise from the pid and binary its node names, else its client. A stream is decided
// only once its client and our own have been heard from, so that an exclude capture never takes,
// even briefly, a stream that turns out to be the tree's.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>

#include "platform/engines/loopback/process_tree.h"
#include "platform/engines/loopback/stream_owner.h"

// The properties of a client or node that speak of its process; null where absent.
struct ProcessProperties {
    const char* processId = nullptr; // application.process.id
    const char* binary = nullptr;    // application.process.binary
    const char* secPid = nullptr;    // pipewire.sec.pid: read from clients only, where the daemon sets it
    const char* api = nullptr;       // client.api
};

class StreamSelection {
public:
    static constexpr uint32_t kNoClient = 0xffffffffu;

    // `ownClient` is the registry id of our own connection's client; kNoClient when unknown, and
    // then no sec.pid is believed.
    StreamSelection(pid_t target, bool exclude, uint32_t ownClient = kNoClient, std::string procRoot = "/proc");

    // A client's global was announced; its properties come later.
    void AddClient(uint32_t id);
    void SetClientProperties(uint32_t id, const ProcessProperties& properties);
    // A playback stream node's global was announced; its full properties come later.
    void AddNode(uint32_t id, uint32_t client, uint64_t serial);
    void SetNodeProperties(uint32_t id, const ProcessProperties& properties);
    // A global (client or node) went away.
    void Remove(uint32_t id);

    // The streams to capture now, node id -> object serial. Reads the process tree again when a
    // stream was decided since the last call (it may belong to a process started since).
    std::map<uint32_t, uint64_t> Wanted();
    // Every stream decided so far (its properties and its client's heard) and the processes it
    // fits, node id -> owners; what a listing of the streams shows.
    std::map<uint32_t, StreamOwners> Owners();

private:
    // What a client or node said of its process.
    struct Said {
        pid_t pid = -1;
        std::string binary;
        bool bridged = false; // made by PipeWire's PulseAudio server for a client of its own

        bool operator==(const Said&) const = default;
    };
    struct Client {
        bool heard = false;
        Said said;
        pid_t secPid = -1;

        bool operator==(const Client&) const = default;
    };
    struct Node {
        uint32_t client = kNoClient;
        uint64_t serial = 0;
        bool heard = false;       // its own properties arrived
        bool clientHeard = false; // its client's properties arrived, or it has no client to wait for
        Said said;                // its own
        Client owner;             // its client's, kept after the client goes
        bool decided = false;     // and its owners resolved; again whenever what it says changes
        StreamOwners owners;
    };
    static Said ReadSaid(const ProcessProperties& properties);
    // Resolves the owners of every stream that has become decidable, all with one look at /proc.
    void Decide();
    StreamClaim ClaimOf(const Node& node) const;
    bool Decided(const Node& node) const { return node.heard && node.clientHeard && trustKnown_; }

    ProcessTree tree_;
    bool exclude_;
    uint32_t ownClient_;
    std::string procRoot_;
    bool trustKnown_;           // whether sec.pids can be believed is known
    bool secPidTrusted_ = false;
    bool fresh_ = false; // a stream was decided since the last Wanted()
    std::map<uint32_t, Client> clients_;
    std::map<uint32_t, Node> nodes_;
};
