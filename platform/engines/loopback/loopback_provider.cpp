// The host binary's audio device library: process-loopback activation yields an audio client whose
// capture is the sum of the playback streams of the target's process tree (include) or of every
// other stream (exclude). PipeWire is used natively where its daemon answers, else the PulseAudio
// client (which PipeWire's PulseAudio server also serves); HARKWIRE_AUDIO=pulse|pipewire picks one.
// A server that goes away is connected to again by the same choice (reconnecting_session.h). Each
// server's client library is loaded when that server is first tried (server_choice.h).
#include <cstdlib>
#include <cstring>

#include "platform/engines/async_activation.h"
#include "platform/engines/loopback/loopback_client.h"
#include "platform/engines/loopback/reconnecting_session.h"
#include "platform/engines/loopback/start_trace.h"
#include "platform/engines/pipewire/pipewire_session.h"
#include "platform/engines/pulse/pulse_session.h"
#include "platform/engines/server_choice.h"
#include "platform/host/layer_hooks.h"

namespace {

std::unique_ptr<ServerSession> ConnectServer(pid_t target, bool exclude, Timeline& timeline)
{
    const ServerChoice choice = ChosenServer();
    ServerLibraries libraries;
    if (choice != ServerChoice::PulseAudio) {
        if (const PipeWireLibrary* pipewire = libraries.PipeWire()) {
            StartTrace("pipewire: connecting");
            std::unique_ptr<ServerSession> session = ConnectPipeWireSession(*pipewire, target, exclude, timeline);
            StartTrace("pipewire: %s", session ? "connected" : "no daemon answered");
            if (session || choice == ServerChoice::PipeWire) {
                return session;
            }
        }
    }
    if (choice != ServerChoice::PipeWire) {
        if (const PulseLibrary* pulse = libraries.Pulse()) {
            StartTrace("pulse: connecting");
            std::unique_ptr<ServerSession> session = PulseSession::Connect(*pulse, target, exclude, timeline);
            StartTrace("pulse: %s", session ? "connected" : "no server answered");
            return session;
        }
    }
    // Before the activation's failure line.
    libraries.SayIfNoneLoaded();
    return nullptr;
}

HRESULT WINAPI ActivateAudioInterfaceAsync(LPCWSTR, REFIID riid, PROPVARIANT* params,
                                           IActivateAudioInterfaceCompletionHandler* handler,
                                           IActivateAudioInterfaceAsyncOperation** operation)
{
    if (handler == nullptr || operation == nullptr) {
        return E_POINTER;
    }
    // The parameters are read now; the request then completes on its own thread.
    AUDIOCLIENT_ACTIVATION_PARAMS request{};
    HRESULT invalid = S_OK;
    if (!SameGuid(riid, kIidAudioClient)) {
        invalid = E_NOINTERFACE;
    } else if (params == nullptr || params->vt != VT_BLOB || params->blob.cbSize != sizeof(request) ||
               params->blob.pBlobData == nullptr) {
        invalid = E_INVALIDARG;
    } else {
        std::memcpy(&request, params->blob.pBlobData, sizeof(request));
        if (request.ActivationType != AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK ||
            request.ProcessLoopbackMode > PROCESS_LOOPBACK_MODE_EXCLUDE_TARGET_PROCESS_TREE) {
            invalid = E_INVALIDARG;
        }
    }
    CompleteActivationAsync(
        handler,
        [request, invalid]() -> ActivationOutcome {
            if (invalid < 0) {
                return {S_OK, invalid, nullptr};
            }
            const pid_t target = static_cast<pid_t>(request.TargetProcessId);
            const bool exclude = request.ProcessLoopbackMode == PROCESS_LOOPBACK_MODE_EXCLUDE_TARGET_PROCESS_TREE;
            std::unique_ptr<CaptureSession> session = ReconnectingSession::Connect(
                [target, exclude](Timeline& timeline) { return ConnectServer(target, exclude, timeline); });
            if (!session) {
                return {S_OK, AUDCLNT_E_SERVICE_NOT_RUNNING, nullptr};
            }
            return {S_OK, S_OK, NewLoopbackClient(std::move(session))};
        },
        0, operation);
    return S_OK;
}

FARPROC Lookup(const char* symbol)
{
    return std::strcmp(symbol, "ActivateAudioInterfaceAsync") == 0
               ? reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&ActivateAudioInterfaceAsync))
               : nullptr;
}

[[maybe_unused]] const bool g_registered = [] {
    HostRegisterLibrary(L"Mmdevapi.dll", Lookup);
    return true;
}();

} // namespace
