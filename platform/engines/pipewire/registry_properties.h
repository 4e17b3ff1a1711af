// What a capture and a listing read alike from PipeWire's registry: which announced objects are
// playback streams, and what a client's or node's properties say of its process.
#pragma once

#include <cstdint>
#include <cstring>

#include <pipewire/keys.h>
#include <pipewire/type.h>
#include <spa/utils/defs.h>
#include <spa/utils/dict.h>

#include "platform/engines/loopback/property_numbers.h"
#include "platform/engines/pipewire/stream_selection.h"

// Whether an announced global is a playback stream that a capture can name to the session manager
// (by its object serial); its client's id, SPA_ID_INVALID where it names none.
inline bool ReadPlaybackStream(const char* type, const spa_dict* props, uint32_t* client, uint64_t* serial)
{
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0 || props == nullptr) {
        return false;
    }
    const char* mediaClass = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
    if (mediaClass == nullptr || std::strcmp(mediaClass, "Stream/Output/Audio") != 0) {
        return false;
    }
    if (!ParseObjectNumber(spa_dict_lookup(props, PW_KEY_OBJECT_SERIAL), UINT64_MAX, serial)) {
        return false;
    }
    uint64_t id = SPA_ID_INVALID;
    if (!ParseObjectNumber(spa_dict_lookup(props, PW_KEY_CLIENT_ID), SPA_ID_INVALID - 1, &id)) {
        id = SPA_ID_INVALID;
    }
    *client = static_cast<uint32_t>(id);
    return true;
}

inline ProcessProperties ReadProcessProperties(const spa_dict* props)
{
    ProcessProperties properties;
    if (props != nullptr) {
        properties.processId = spa_dict_lookup(props, PW_KEY_APP_PROCESS_ID);
        properties.binary = spa_dict_lookup(props, PW_KEY_APP_PROCESS_BINARY);
        properties.secPid = spa_dict_lookup(props, PW_KEY_SEC_PID);
        properties.api = spa_dict_lookup(props, PW_KEY_CLIENT_API);
    }
    return properties;
}
