/*
 * Lists the daemon's registry once and reports whether any node in it has the given name. OnGlobal
 * runs for each announced object and sets the flag, and one bounded round trip ends the listing.
 */
#include "platform/engines/device/node_name_taken.h"

#include <cstring>

namespace {

constexpr int64_t kListingWaitNs = 2 * SPA_NSEC_PER_SEC;

struct Search {
    const std::string* name;
    bool found = false;
};

void OnGlobal(void* data, uint32_t, uint32_t, const char* type, uint32_t, const spa_dict* props)
{
    Search* search = static_cast<Search*>(data);
    // Objects of other types, and objects with no properties, cannot match; once `found` is set it
    // stays true.
    if (props == nullptr || std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0) {
        return;
    }
    const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
    search->found = search->found || (name != nullptr && *search->name == name);
}

} // namespace

bool NodeNameTaken(PipeWireConnection& connection, const std::string& name)
{
    static const pw_registry_events kEvents = [] {
        pw_registry_events events{};
        events.version = PW_VERSION_REGISTRY_EVENTS;
        events.global = &OnGlobal;
        return events;
    }();
    pw_registry* registry = pw_core_get_registry(connection.Core(), PW_VERSION_REGISTRY, 0);
    // Without a registry the name counts as free.
    if (registry == nullptr) {
        return false;
    }
    Search search{&name};
    spa_hook listener{};
    pw_registry_add_listener(registry, &listener, &kEvents, &search);
    // Every object there is now has been announced once the daemon answers.
    connection.RoundTrip(kListingWaitNs);
    // The listener comes off first because it and `search` live on this stack; the registry proxy
    // is freed after it.
    spa_hook_remove(&listener);
    connection.Library().proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    return search.found;
}
