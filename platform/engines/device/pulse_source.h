// The capture device on a PulseAudio server (or PipeWire's PulseAudio server): module-pipe-source,
// loaded over a connection of its own, fed through its FIFO. A pipe source has no clock: it passes
// on what comes, and gives its readers nothing while nothing comes. So the FIFO is fed on the clock
// by a pacing thread of its own, from a SampleRing that the caller writes, with silence where the
// caller is late by more than a hold (its follow loop starting a capture): the readers' stream never
// stops, and what comes too late is let go rather than piled up as latency. A module outlives the client that
// loaded it, so each is marked with its owner's pid, and those whose owner has gone are unloaded
// before a new one is loaded.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "follow/source_device.h"
#include "platform/engines/device/fifo_feed.h"
#include "platform/engines/device/sample_ring.h"
#include "platform/engines/pulse/pulse_library.h"

class PulseSource {
public:
    // Null when no server answers (`*reached` false) or it refuses the device (`report->why`).
    static std::unique_ptr<PulseSource> Open(const PulseLibrary& pa, const std::string& label, bool* reached,
                                             SourceDeviceReport* report);
    // Unloads the module and waits for the server to say so.
    ~PulseSource();
    PulseSource(const PulseSource&) = delete;
    PulseSource& operator=(const PulseSource&) = delete;

    // On the caller's thread: false once the source or its server has gone.
    bool Write(const void* bytes, size_t count);
    bool Flush();

private:
    explicit PulseSource(const PulseLibrary& pa) : pa_(pa) {}
    bool Connect();
    // Runs `op` to its end with the loop locked; false when the connection broke meanwhile.
    bool Await(pa_operation* op);
    // Unloads the modules of owners that have gone; the pid of a live one offering `name`, or 0.
    uint32_t RemoveLeftOvers(const std::string& name, SourceDeviceReport* report);
    std::string DefaultSource();
    static void OnContextState(pa_context* context, void* self);
    static void OnSubscription(pa_context* context, pa_subscription_event_type_t type, uint32_t index, void* self);
    static void OnSourceInfo(pa_context* context, const pa_source_info* info, int eol, void* self);
    // Follows the source's state from here on: whether someone records from it.
    void WatchSource(const std::string& name);
    void Pace();

    const PulseLibrary& pa_;
    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    std::atomic<bool> lost_{false};
    uint32_t module_ = PA_INVALID_INDEX;
    std::string fifoPath_;
    std::unique_ptr<FifoFeed> feed_; // the pacing thread's
    SampleRing ring_;
    std::thread pacer_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> broken_{false}; // the FIFO failed
    std::atomic<bool> recorded_{false};
    std::string sourceName_;                  // set before the watch starts
    uint32_t sourceIndex_ = PA_INVALID_INDEX; // mainloop thread; until the server has shown the source
};
