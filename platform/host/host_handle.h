// What every handle of the layer is: CloseHandle deletes any kind (event, snapshot, process) through
// this base. Not part of the platform boundary.
#pragma once

struct HostHandle {
    virtual ~HostHandle() = default;
};
