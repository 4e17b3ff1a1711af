// Listing the playback stream nodes of a PipeWire daemon natively: the registry's clients and
// stream nodes, each bound once for its properties and state, within two round trips. Which
// process a node belongs to is StreamSelection's answer, as for a capture.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/engines/loopback/property_numbers.h"
#include "platform/engines/pipewire/pipewire_connection.h"
#include "platform/engines/pipewire/registry_properties.h"
#include "platform/engines/pipewire/stream_selection.h"
#include "platform/engines/sessions/stream_listing.h"

namespace {

// As long as the connection itself waits for a daemon's first answer.
constexpr int64_t kAnswerWaitNs = 2 * SPA_NSEC_PER_SEC;

// One listing: lives on the caller's stack while the loop is locked.
struct Listing {
    struct Bound {
        Listing* listing;
        uint32_t id;
        bool node; // else a client
        pw_proxy* proxy;
        spa_hook listener;
    };

    Listing(const PipeWireLibrary& pw, uint32_t ownClient) : pw(pw), selection(0, false, ownClient) {}
    ~Listing()
    {
        for (auto& [id, bound] : bound) {
            spa_hook_remove(&bound->listener);
            pw.proxy_destroy(bound->proxy);
        }
        if (registry != nullptr) {
            spa_hook_remove(&registryListener);
            pw.proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
        }
    }

    static void OnGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t version, const spa_dict* props)
    {
        Listing* listing = static_cast<Listing*>(data);
        if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
            listing->selection.AddClient(id);
            listing->Bind(id, type, std::min<uint32_t>(version, PW_VERSION_CLIENT), &kClientEvents);
            return;
        }
        // The streams a capture can take, as harkwire sees them.
        uint32_t client = SPA_ID_INVALID;
        uint64_t serial = 0;
        if (!ReadPlaybackStream(type, props, &client, &serial)) {
            return;
        }
        listing->selection.AddNode(id, client, serial);
        listing->Bind(id, type, std::min<uint32_t>(version, PW_VERSION_NODE), &kNodeEvents);
    }

    static void OnGlobalRemove(void* data, uint32_t id)
    {
        Listing* listing = static_cast<Listing*>(data);
        listing->selection.Remove(id);
        listing->running.erase(id);
        const auto entry = listing->bound.find(id);
        if (entry == listing->bound.end()) {
            return;
        }
        const bool node = entry->second->node;
        spa_hook_remove(&entry->second->listener);
        listing->pw.proxy_destroy(entry->second->proxy);
        listing->bound.erase(entry);
        if (node && listing->changed) {
            listing->changed(id, true);
        }
    }

    static void OnClientInfo(void* data, const pw_client_info* info)
    {
        Bound* bound = static_cast<Bound*>(data);
        if ((info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS) != 0) {
            bound->listing->selection.SetClientProperties(bound->id, ReadProcessProperties(info->props));
        }
    }

    static void OnNodeInfo(void* data, const pw_node_info* info)
    {
        Bound* bound = static_cast<Bound*>(data);
        if ((info->change_mask & PW_NODE_CHANGE_MASK_STATE) != 0) {
            bound->listing->running[bound->id] = info->state == PW_NODE_STATE_RUNNING;
        }
        if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) != 0) {
            bound->listing->selection.SetNodeProperties(bound->id, ReadProcessProperties(info->props));
        }
        if (bound->listing->changed) {
            bound->listing->changed(bound->id, false);
        }
    }

    void Bind(uint32_t id, const char* type, uint32_t version, const void* events)
    {
        pw_proxy* proxy = static_cast<pw_proxy*>(pw_registry_bind(registry, id, type, version, 0));
        if (proxy == nullptr) {
            return;
        }
        auto entry = std::make_unique<Bound>(Bound{this, id, events == &kNodeEvents, proxy, {}});
        pw.proxy_add_object_listener(proxy, &entry->listener, events, entry.get());
        bound[id] = std::move(entry);
    }

    static const pw_registry_events kRegistryEvents;
    static const pw_client_events kClientEvents;
    static const pw_node_events kNodeEvents;

    const PipeWireLibrary& pw;
    StreamSelection selection;
    pw_registry* registry = nullptr;
    spa_hook registryListener{};
    std::map<uint32_t, std::unique_ptr<Bound>> bound;
    std::map<uint32_t, bool> running; // by node id
    // A watcher's: a stream node said something of itself (its state, its properties), or went.
    std::function<void(uint32_t node, bool gone)> changed;
};

const pw_registry_events Listing::kRegistryEvents = [] {
    pw_registry_events events{};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global = &Listing::OnGlobal;
    events.global_remove = &Listing::OnGlobalRemove;
    return events;
}();
const pw_client_events Listing::kClientEvents = [] {
    pw_client_events events{};
    events.version = PW_VERSION_CLIENT_EVENTS;
    events.info = &Listing::OnClientInfo;
    return events;
}();
const pw_node_events Listing::kNodeEvents = [] {
    pw_node_events events{};
    events.version = PW_VERSION_NODE_EVENTS;
    events.info = &Listing::OnNodeInfo;
    return events;
}();

class PipeWireLister final : public StreamLister {
public:
    explicit PipeWireLister(std::unique_ptr<PipeWireConnection> connection) : connection_(std::move(connection)) {}

    bool List(std::vector<ListedStream>* streams) override
    {
        const PipeWireLibrary& pw = connection_->Library();
        pw.thread_loop_lock(connection_->Loop());
        bool answered = false;
        std::map<uint32_t, StreamOwners> owners;
        std::map<uint32_t, bool> running;
        {
            Listing listing(pw, connection_->OwnClient());
            listing.registry = pw_core_get_registry(connection_->Core(), PW_VERSION_REGISTRY, 0);
            if (listing.registry != nullptr) {
                pw_registry_add_listener(listing.registry, &listing.registryListener, &Listing::kRegistryEvents,
                                         &listing);
                // The first round trip brings every global (and binds the ones we want); the
                // second, what each bound object says of itself.
                answered = connection_->RoundTrip(kAnswerWaitNs) && connection_->RoundTrip(kAnswerWaitNs);
            }
            if (answered) {
                owners = listing.selection.Owners();
                running = listing.running;
            }
        }
        pw.thread_loop_unlock(connection_->Loop());
        if (!answered) {
            return false;
        }
        streams->clear();
        for (const auto& [id, fits] : owners) {
            const auto state = running.find(id);
            streams->push_back(ListedStream{fits, state != running.end() && state->second});
        }
        return true;
    }

    std::unique_ptr<StreamWatcher> Watch(StreamWatcher::Tell tell) override;

private:
    std::unique_ptr<PipeWireConnection> connection_;
};

// The registry of a connection of its own, kept for the watcher's life: stream nodes are bound as
// they are announced, and their info events (running, idle, new properties) and removals told on
// the connection's loop thread.
class PipeWireWatcher final : public StreamWatcher {
public:
    PipeWireWatcher(std::unique_ptr<PipeWireConnection> connection, Tell tell)
        : connection_(std::move(connection)), tell_(std::move(tell))
    {
    }
    ~PipeWireWatcher() override
    {
        // Under the loop's lock no event is being told; once the hooks are gone none comes.
        connection_->Library().thread_loop_lock(connection_->Loop());
        if (listening_) {
            spa_hook_remove(&coreListener_);
        }
        listing_.reset();
        connection_->Library().thread_loop_unlock(connection_->Loop());
    }

    // The streams there now are bound (and their first info heard) before it returns; only what
    // changes after that is told.
    bool Start()
    {
        const PipeWireLibrary& pw = connection_->Library();
        pw.thread_loop_lock(connection_->Loop());
        listing_ = std::make_unique<Listing>(pw, connection_->OwnClient());
        listing_->registry = pw_core_get_registry(connection_->Core(), PW_VERSION_REGISTRY, 0);
        bool answered = false;
        if (listing_->registry != nullptr) {
            pw_registry_add_listener(listing_->registry, &listing_->registryListener, &Listing::kRegistryEvents,
                                     listing_.get());
            pw_core_add_listener(connection_->Core(), &coreListener_, &kCoreEvents, this);
            listening_ = true;
            answered = connection_->RoundTrip(kAnswerWaitNs) && connection_->RoundTrip(kAnswerWaitNs);
            listing_->changed = [this](uint32_t node, bool gone) { Changed(node, gone); };
        }
        pw.thread_loop_unlock(connection_->Loop());
        return answered;
    }

private:
    void Changed(uint32_t node, bool gone)
    {
        StreamChange change;
        if (!gone) {
            const std::map<uint32_t, StreamOwners> owners = listing_->selection.Owners();
            if (const auto found = owners.find(node); found != owners.end()) {
                change.stream.owners = found->second;
            }
            const auto state = listing_->running.find(node);
            change.stream.running = state != listing_->running.end() && state->second;
        }
        tell_(change);
    }

    static void OnError(void* data, uint32_t id, int, int result, const char*)
    {
        PipeWireWatcher* watcher = static_cast<PipeWireWatcher*>(data);
        if (id == PW_ID_CORE && result == -EPIPE && !watcher->lost_) {
            watcher->lost_ = true;
            StreamChange change;
            change.serverLost = true;
            watcher->tell_(change);
        }
    }

    static const pw_core_events kCoreEvents;

    std::unique_ptr<PipeWireConnection> connection_;
    Tell tell_;
    std::unique_ptr<Listing> listing_; // under the loop's lock
    spa_hook coreListener_{};
    bool listening_ = false;
    bool lost_ = false; // loop thread
};

const pw_core_events PipeWireWatcher::kCoreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.error = &PipeWireWatcher::OnError;
    return events;
}();

// Whether the daemon's socket on the default remote (PIPEWIRE_REMOTE, else pipewire-0, in
// PIPEWIRE_RUNTIME_DIR or XDG_RUNTIME_DIR) is plainly not there or refuses: then no daemon answers,
// and the client library need not be set up (which costs more than a listing through PulseAudio)
// to find that out. Anything else is left to the library to decide.
bool NoDaemonListens()
{
    const char* remote = std::getenv("PIPEWIRE_REMOTE");
    std::string name = remote != nullptr && *remote != 0 ? remote : "pipewire-0";
    if (name[0] != '/') {
        const char* dir = std::getenv("PIPEWIRE_RUNTIME_DIR");
        if (dir == nullptr || *dir == 0) {
            dir = std::getenv("XDG_RUNTIME_DIR");
        }
        if (dir == nullptr || *dir == 0) {
            return false;
        }
        name = std::string(dir) + "/" + name;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.size() >= sizeof address.sun_path) {
        return false;
    }
    name.copy(address.sun_path, name.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const int connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int error = errno;
    close(fd);
    return connected < 0 && (error == ENOENT || error == ECONNREFUSED);
}

} // namespace

std::unique_ptr<StreamLister> ConnectPipeWireLister(const PipeWireLibrary& pw)
{
    if (NoDaemonListens()) {
        return nullptr;
    }
    std::unique_ptr<PipeWireConnection> connection = PipeWireConnection::Open(pw, PipeWireConnection::Purpose::Registry);
    if (!connection) {
        return nullptr;
    }
    return std::make_unique<PipeWireLister>(std::move(connection));
}

std::unique_ptr<StreamWatcher> PipeWireLister::Watch(StreamWatcher::Tell tell)
{
    std::unique_ptr<PipeWireConnection> connection =
        PipeWireConnection::Open(connection_->Library(), PipeWireConnection::Purpose::Registry);
    if (!connection) {
        return nullptr;
    }
    auto watcher = std::make_unique<PipeWireWatcher>(std::move(connection), std::move(tell));
    if (!watcher->Start()) {
        return nullptr;
    }
    return watcher;
}
