#include "platform/engines/pipewire/stream_selection.h"

#include "platform/engines/loopback/property_numbers.h"

void StreamSelection::AddClient(uint32_t id)
{
    clients_[id] = Client{};
}

void StreamSelection::SetClientProcess(uint32_t id, const char* processId)
{
    const auto found = clients_.find(id);
    if (found == clients_.end()) {
        return;
    }
    found->second.heard = true;
    found->second.pid = ParseProcessId(processId);
    for (auto& [nodeId, node] : nodes_) {
        if (node.client == id) {
            node.clientHeard = true;
            node.clientPid = found->second.pid;
        }
    }
}

void StreamSelection::AddNode(uint32_t id, uint32_t client, uint64_t serial)
{
    Node node{client, serial};
    const auto found = clients_.find(client);
    // A node whose client the registry never showed (one the server made itself) has none to wait for.
    node.clientHeard = found == clients_.end() || found->second.heard;
    if (found != clients_.end()) {
        node.clientPid = found->second.pid;
    }
    nodes_[id] = node;
}

void StreamSelection::SetNodeProcess(uint32_t id, const char* processId)
{
    const auto found = nodes_.find(id);
    if (found == nodes_.end()) {
        return;
    }
    found->second.heard = true;
    found->second.pid = ParseProcessId(processId);
}

void StreamSelection::Remove(uint32_t id)
{
    nodes_.erase(id);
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

std::map<uint32_t, uint64_t> StreamSelection::Wanted()
{
    for (auto& [id, node] : nodes_) {
        if (!node.decided && Decided(node)) {
            node.decided = true;
            fresh_ = true;
        }
    }
    if (fresh_) {
        tree_.Refresh();
        fresh_ = false;
    }
    std::map<uint32_t, uint64_t> wanted;
    for (const auto& [id, node] : nodes_) {
        if (!node.decided) {
            continue;
        }
        const pid_t owner = node.pid > 0 ? node.pid : node.clientPid;
        const bool inTree = owner > 0 && tree_.Contains(owner);
        if (inTree != exclude_) {
            wanted[id] = node.serial;
        }
    }
    return wanted;
}
