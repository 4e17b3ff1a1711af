#include "platform/engines/device/pulse_source.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>
#include <algorithm>
#include <vector>

#include "platform/engines/device/feed_priority.h"
#include "platform/engines/device/source_naming.h"
#include "platform/engines/pulse/pulse_context.h"

namespace {

// The pacing thread's step; a pass that comes late writes what is due, up to kMostDueFrames (what
// is later still is not written: it would only be latency).
constexpr auto kPaceStep = std::chrono::milliseconds(5);
constexpr uint64_t kMostDueFrames = 4800;
// A pipe source passes on what comes when it comes: the follow loop's lateness (a loaded machine,
// a capture starting) is waited out this long before silence stands in for it.
constexpr size_t kHoldFrames = 2880; // 60 ms

// Whether `pid` is a harkwire-app that runs now: one killed but not yet reaped does not, nor a pid
// taken since by another program. A process of another PID namespace cannot be told: it counts as
// running, so its device is left alone.
bool OwnerRuns(uint32_t pid)
{
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
        return false;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    // "pid (comm) state ...": the name may hold spaces and parentheses, the last ")" ends it.
    const size_t open = line.find('(');
    const size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size()) {
        return true;
    }
    const std::string name = line.substr(open + 1, close - open - 1);
    const char state = line[close + 2];
    return state != 'Z' && state != 'X' && name.rfind("harkwire-app", 0) == 0;
}

std::string FifoPath()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string dir = runtime != nullptr && runtime[0] == '/' ? runtime : "/tmp";
    return dir + "/harkwire-source-" + std::to_string(getpid()) + ".fifo";
}

struct ModuleRow {
    uint32_t index;
    std::string name;
    std::string argument;
};

} // namespace

std::unique_ptr<PulseSource> PulseSource::Open(const PulseLibrary& pa, const std::string& label, bool* reached,
                                               SourceDeviceReport* report)
{
    std::unique_ptr<PulseSource> source(new PulseSource(pa));
    *reached = source->Connect();
    if (!*reached) {
        return nullptr;
    }
    const std::string name = SourceNodeName(label);
    report->name = name;
    pa.threaded_mainloop_lock(source->mainloop_);
    const uint32_t other = source->RemoveLeftOvers(name, report);
    if (other != 0) {
        report->why = "harkwire-app pid " + std::to_string(other) + " offers a source named " + name +
                      " already: give this one another label";
        pa.threaded_mainloop_unlock(source->mainloop_);
        return nullptr;
    }
    const std::string before = source->DefaultSource();

    source->fifoPath_ = FifoPath();
    unlink(source->fifoPath_.c_str()); // a pid's earlier run, long gone, may have left one
    struct Loaded {
        PulseSource* source;
        uint32_t index = PA_INVALID_INDEX;
    } loaded{source.get()};
    const std::string arguments = PipeSourceArguments(name, label, source->fifoPath_, static_cast<uint32_t>(getpid()));
    const bool answered = source->Await(pa.context_load_module(
        source->context_, "module-pipe-source", arguments.c_str(),
        [](pa_context*, uint32_t index, void* data) {
            Loaded* loaded = static_cast<Loaded*>(data);
            loaded->index = index;
            loaded->source->pa_.threaded_mainloop_signal(loaded->source->mainloop_, 0);
        },
        &loaded));
    if (!answered || loaded.index == PA_INVALID_INDEX) {
        report->why = std::string("the server did not load module-pipe-source: ") +
                      pa.strerror(pa.context_errno(source->context_)) +
                      " (a PulseAudio server needs the module, and to allow loading modules)";
        pa.threaded_mainloop_unlock(source->mainloop_);
        return nullptr;
    }
    source->module_ = loaded.index;

    // PulseAudio makes any new source its default while the default is a sink's monitor; the
    // choice the session had is put back (nothing changes where it had chosen a real one).
    const std::string after = source->DefaultSource();
    if (after == name && !before.empty() && before != name) {
        source->Await(pa.context_set_default_source(
            source->context_, before.c_str(),
            [](pa_context*, int, void* self) {
                PulseSource* source = static_cast<PulseSource*>(self);
                source->pa_.threaded_mainloop_signal(source->mainloop_, 0);
            },
            source.get()));
        report->defaultKept = before;
    }
    source->WatchSource(name);
    pa.threaded_mainloop_unlock(source->mainloop_);

    // The module made the FIFO; a reading end of our own lets the feed empty it while nobody records.
    const int readFd = open(source->fifoPath_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int writeFd = readFd >= 0 ? open(source->fifoPath_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (writeFd < 0) {
        if (readFd >= 0) {
            close(readFd);
        }
        report->why = "the FIFO of module-pipe-source cannot be opened: " + source->fifoPath_;
        return nullptr;
    }
    source->feed_ = std::make_unique<FifoFeed>(writeFd, readFd);
    source->pacer_ = std::thread([raw = source.get()] { raw->Pace(); });
    return source;
}

bool PulseSource::Connect()
{
    if (!OpenPulseContext(pa_, "harkwire-app", &PulseSource::OnContextState, this, &mainloop_, &context_)) {
        return false;
    }
    pa_.threaded_mainloop_unlock(mainloop_);
    return true;
}

PulseSource::~PulseSource()
{
    stopping_.store(true);
    if (pacer_.joinable()) {
        pacer_.join();
    }
    feed_.reset();
    if (mainloop_ == nullptr) {
        return;
    }
    pa_.threaded_mainloop_lock(mainloop_);
    if (module_ != PA_INVALID_INDEX && !lost_.load()) {
        Await(pa_.context_unload_module(
            context_, module_,
            [](pa_context*, int, void* self) {
                PulseSource* source = static_cast<PulseSource*>(self);
                source->pa_.threaded_mainloop_signal(source->mainloop_, 0);
            },
            this));
    }
    ClosePulseContext(pa_, mainloop_, &context_);
    if (!fifoPath_.empty()) {
        unlink(fifoPath_.c_str()); // the module removes it; this is for a server that did not
    }
}

bool PulseSource::Write(const void* bytes, size_t count)
{
    ring_.Write(static_cast<const float*>(bytes), count / FifoFeed::kFrameBytes);
    return Flush();
}

bool PulseSource::Flush()
{
    return !broken_.load() && !lost_.load();
}

void PulseSource::Pace()
{
    RaiseFeedingThread();
    std::vector<float> frames;
    const auto start = std::chrono::steady_clock::now();
    uint64_t written = 0;
    auto next = start;
    while (!stopping_.load()) {
        next += kPaceStep;
        std::this_thread::sleep_until(next);
        const auto now = std::chrono::steady_clock::now();
        const uint64_t elapsed = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - start).count());
        const uint64_t due = elapsed * 48000 / 1000000;
        if (due - written > kMostDueFrames) {
            written = due - kMostDueFrames;
        }
        if (next < now) {
            next = now; // a pass held up is not made up with a run of passes
        }
        // What the follow loop has not handed over yet waits up to kHoldFrames: late, it comes in
        // order then, where silence now would be a hole in the sound.
        const size_t owed = static_cast<size_t>(due - written);
        const size_t queued = ring_.Queued();
        const size_t count = queued >= owed ? owed : std::max(queued, owed > kHoldFrames ? owed - kHoldFrames : 0);
        frames.resize(count * SampleRing::kChannels);
        ring_.Read(frames.data(), count);
        written += count;
        if (!feed_->Write(frames.data(), count * FifoFeed::kFrameBytes, recorded_.load())) {
            broken_.store(true);
        }
    }
}

bool PulseSource::Await(pa_operation* op)
{
    if (op == nullptr) {
        return false;
    }
    while (pa_.operation_get_state(op) == PA_OPERATION_RUNNING && !lost_.load()) {
        pa_.threaded_mainloop_wait(mainloop_);
    }
    const bool done = pa_.operation_get_state(op) == PA_OPERATION_DONE;
    pa_.operation_unref(op);
    return done;
}

uint32_t PulseSource::RemoveLeftOvers(const std::string& name, SourceDeviceReport* report)
{
    struct Listing {
        PulseSource* source;
        std::vector<ModuleRow> rows;
    } listing{this, {}};
    Await(pa_.context_get_module_info_list(
        context_,
        [](pa_context*, const pa_module_info* info, int eol, void* data) {
            Listing* listing = static_cast<Listing*>(data);
            if (eol != 0) {
                listing->source->pa_.threaded_mainloop_signal(listing->source->mainloop_, 0);
                return;
            }
            listing->rows.push_back({info->index, info->name != nullptr ? info->name : "",
                                     info->argument != nullptr ? info->argument : ""});
        },
        &listing));
    uint32_t liveOwner = 0;
    for (const ModuleRow& row : listing.rows) {
        uint32_t owner = 0;
        std::string leftName;
        if (row.name != "module-pipe-source" || !ReadPipeSourceOwner(row.argument, &owner, &leftName)) {
            continue;
        }
        if (OwnerRuns(owner)) {
            liveOwner = leftName == name ? owner : liveOwner;
            continue;
        }
        const bool unloaded = Await(pa_.context_unload_module(
            context_, row.index,
            [](pa_context*, int, void* self) {
                PulseSource* source = static_cast<PulseSource*>(self);
                source->pa_.threaded_mainloop_signal(source->mainloop_, 0);
            },
            this));
        if (unloaded) {
            report->leftOvers.push_back({leftName, owner});
        }
    }
    return liveOwner;
}

std::string PulseSource::DefaultSource()
{
    struct Asked {
        PulseSource* source;
        std::string name;
    } asked{this, {}};
    Await(pa_.context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* data) {
            Asked* asked = static_cast<Asked*>(data);
            if (info != nullptr && info->default_source_name != nullptr) {
                asked->name = info->default_source_name;
            }
            asked->source->pa_.threaded_mainloop_signal(asked->source->mainloop_, 0);
        },
        &asked));
    return asked.name;
}

void PulseSource::WatchSource(const std::string& name)
{
    sourceName_ = name;
    pa_.context_set_subscribe_callback(context_, &PulseSource::OnSubscription, this);
    pa_operation* op = pa_.context_subscribe(context_, PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr);
    if (op != nullptr) {
        pa_.operation_unref(op);
    }
    Await(pa_.context_get_source_info_by_name(context_, name.c_str(), &PulseSource::OnSourceInfo, this));
}

void PulseSource::OnSubscription(pa_context* context, pa_subscription_event_type_t type, uint32_t index, void* self)
{
    PulseSource* source = static_cast<PulseSource*>(self);
    // PipeWire's PulseAudio server may announce the module's source after the load has answered,
    // and after the look by name found none: until it is known, every source that comes is looked at.
    const bool ours = index == source->sourceIndex_ || source->sourceIndex_ == PA_INVALID_INDEX;
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SOURCE || !ours) {
        return;
    }
    if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE && index == source->sourceIndex_) {
        source->lost_.store(true); // unloaded by someone else
        return;
    }
    pa_operation* op = source->pa_.context_get_source_info_by_index(context, index, &PulseSource::OnSourceInfo, self);
    if (op != nullptr) {
        source->pa_.operation_unref(op);
    }
}

void PulseSource::OnSourceInfo(pa_context*, const pa_source_info* info, int eol, void* self)
{
    PulseSource* source = static_cast<PulseSource*>(self);
    if (eol == 0 && info != nullptr && info->name != nullptr && info->name == source->sourceName_) {
        source->sourceIndex_ = info->index;
        source->recorded_.store(info->state == PA_SOURCE_RUNNING);
    }
    source->pa_.threaded_mainloop_signal(source->mainloop_, 0);
}

void PulseSource::OnContextState(pa_context* context, void* self)
{
    PulseSource* source = static_cast<PulseSource*>(self);
    const pa_context_state_t state = source->pa_.context_get_state(context);
    if (!PA_CONTEXT_IS_GOOD(state)) {
        source->lost_.store(true);
    }
    source->pa_.threaded_mainloop_signal(source->mainloop_, 0);
}
