// What every handle of the layer is: CloseHandle deletes any kind (event, snapshot, process) through
// this base. Not part of the platform boundary.
#pragma once

#include "platform/host/win_types.h"

struct HostHandle {
    virtual ~HostHandle() = default;
};

// A C run time descriptor's handle (files.cpp). The run time owns it: CloseHandle closes the
// descriptor and leaves the object, which stays that descriptor's handle.
struct DescriptorHandle final : HostHandle {
    explicit DescriptorHandle(int descriptor) : fd(descriptor) {}
    int fd;
};

// A handle WaitForSingleObject can wait on besides an event (a process).
struct WaitableHandle : HostHandle {
    // WAIT_OBJECT_0 once signalled, WAIT_TIMEOUT when `milliseconds` (or INFINITE) ran out first.
    virtual DWORD Wait(DWORD milliseconds) = 0;
};
