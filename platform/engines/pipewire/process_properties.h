// What a PipeWire client's or node's properties say of its process, as StreamSelection reads it:
// the same for a capture and for a listing.
#pragma once

#include <pipewire/keys.h>
#include <spa/utils/dict.h>

#include "platform/engines/pipewire/stream_selection.h"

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
