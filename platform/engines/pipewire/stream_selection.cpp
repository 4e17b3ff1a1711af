#include "platform/engines/pipewire/stream_selection.h"

#include <cstring>
#include <vector>
#include <unistd.h>

#include "platform/engines/loopback/property_numbers.h"

namespace {

// The `client.api` of what PipeWire's PulseAudio server makes for the clients it serves.
constexpr const char* kPulseBridge = "pipewire-pulse";

} // namespace

StreamSelection::StreamSelection(pid_t target, bool exclude, uint32_t ownClient, std::string procRoot)
    : tree_(target, procRoot), exclude_(exclude), ownClient_(ownClient), procRoot_(std::move(procRoot)),
      trustKnown_(ownClient == kNoClient)
{
}

StreamSelection::Said StreamSelection::ReadSaid(const ProcessProperties& properties)
{
    Said said;
    said.pid = ParseProcessId(properties.processId);
    if (properties.binary != nullptr) {
        said.binary = properties.binary;
    }
    said.bridged = properties.api != nullptr && std::strcmp(properties.api, kPulseBridge) == 0;
    return said;
}

void StreamSelection::AddClient(uint32_t id)
{
    clients_[id] = Client{};
}

void StreamSelection::SetClientProperties(uint32_t id, const ProcessProperties& properties)
{
    const auto found = clients_.find(id);
    if (found == clients_.end()) {
        return;
    }
    Client& client = found->second;
    client.heard = true;
    client.said = ReadSaid(properties);
    client.secPid = ParseProcessId(properties.secPid);
    if (id == ownClient_ && !trustKnown_) {
        // The daemon sees us under our own pid only when it shares our PID namespace; otherwise
        // the pids it records are of some other view.
        trustKnown_ = true;
        secPidTrusted_ = client.secPid == getpid();
    }
    for (auto& [nodeId, node] : nodes_) {
        if (node.client == id && !(node.clientHeard && node.owner == client)) {
            node.clientHeard = true;
            node.owner = client;
            node.decided = false;
        }
    }
}

void StreamSelection::AddNode(uint32_t id, uint32_t client, uint64_t serial)
{
    Node node;
    node.client = client;
    node.serial = serial;
    const auto found = clients_.find(client);
    // A node whose client the registry never showed (one the server made itself) has none to wait for.
    node.clientHeard = found == clients_.end() || found->second.heard;
    if (found != clients_.end()) {
        node.owner = found->second;
    }
    nodes_[id] = node;
}

void StreamSelection::SetNodeProperties(uint32_t id, const ProcessProperties& properties)
{
    const auto found = nodes_.find(id);
    if (found == nodes_.end()) {
        return;
    }
    // A node's own sec.pid is whatever its client wrote there: never read.
    const Said said = ReadSaid(properties);
    Node& node = found->second;
    if (!node.heard || !(node.said == said)) {
        node.heard = true;
        node.said = said;
        node.decided = false;
    }
}

void StreamSelection::Remove(uint32_t id)
{
    nodes_.erase(id);
    if (id == ownClient_ && !trustKnown_) {
        trustKnown_ = true; // gone unheard: nothing to believe sec.pids by
    }
    const auto client = clients_.find(id);
    if (client == clients_.end()) {
        return;
    }
    // Nodes still waiting for this client's properties will not get them.
    for (auto& [nodeId, node] : nodes_) {
        if (node.client == id) {
            node.clientHeard = true;
        }
    }
    clients_.erase(client);
}

StreamClaim StreamSelection::ClaimOf(const Node& node) const
{
    StreamClaim claim;
    const bool bridged = node.said.bridged || node.owner.said.bridged;
    if (secPidTrusted_ && !bridged) {
        claim.checkedPid = node.owner.secPid;
    }
    // The node's own word first, its client's where the node names no process; a binary only the
    // other one names is borrowed when it speaks of the same process (or of none).
    const bool nodeSpeaks = node.said.pid > 0;
    const Said& said = nodeSpeaks ? node.said : node.owner.said;
    const Said& other = nodeSpeaks ? node.owner.said : node.said;
    claim.saidPid = said.pid;
    claim.saidBinary = said.binary.empty() && (other.pid <= 0 || other.pid == said.pid) ? other.binary : said.binary;
    return claim;
}

void StreamSelection::Decide()
{
    std::vector<Node*> deciding;
    std::vector<StreamClaim> claims;
    for (auto& [id, node] : nodes_) {
        if (!node.decided && Decided(node)) {
            deciding.push_back(&node);
            claims.push_back(ClaimOf(node));
        }
    }
    if (deciding.empty()) {
        return;
    }
    const std::vector<StreamOwners> owners = ResolveOwners(claims, procRoot_);
    for (size_t i = 0; i < deciding.size(); ++i) {
        deciding[i]->decided = true;
        deciding[i]->owners = owners[i];
    }
    fresh_ = true;
}

std::map<uint32_t, StreamOwners> StreamSelection::Owners()
{
    Decide();
    std::map<uint32_t, StreamOwners> owners;
    for (const auto& [id, node] : nodes_) {
        if (node.decided) {
            owners[id] = node.owners;
        }
    }
    return owners;
}

std::map<uint32_t, uint64_t> StreamSelection::Wanted()
{
    Decide();
    if (fresh_) {
        tree_.Refresh();
        fresh_ = false;
    }
    std::map<uint32_t, uint64_t> wanted;
    for (const auto& [id, node] : nodes_) {
        if (node.decided && SelectedBy(node.owners, tree_, exclude_)) {
            wanted[id] = node.serial;
        }
    }
    return wanted;
}
