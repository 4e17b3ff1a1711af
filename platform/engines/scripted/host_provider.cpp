// The host layer's audio device library in the test builds: the scripted engine of this process,
// registered before main so that the layer's CoInitializeEx, LoadLibraryW and timer already follow it.
#include "platform/engines/scripted/scripted_engine.h"
#include "platform/host/layer_hooks.h"

namespace {

HRESULT WINAPI ActivateAudioInterfaceAsync(LPCWSTR path, REFIID riid, PROPVARIANT* params,
                                           IActivateAudioInterfaceCompletionHandler* handler,
                                           IActivateAudioInterfaceAsyncOperation** operation)
{
    return ProcessScriptedEngine().Activate(path, riid, params, handler, operation);
}

FARPROC Lookup(const char* symbol)
{
    if (ProcessScriptedEngine().Script().entryAbsent || std::string(symbol) != "ActivateAudioInterfaceAsync") {
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&ActivateAudioInterfaceAsync));
}

ScriptedEngine* g_observed = nullptr;

void OnCoUninitialize()
{
    g_observed->Record("CoUninitialize");
}

// What the tool asked of winmm, kernel32 and avrt for the capture.
void OnLayerCall(const char* line)
{
    g_observed->Record(line);
}

[[maybe_unused]] const bool g_registered = [] {
    ScriptedEngine& engine = ProcessScriptedEngine();
    const EngineScript& script = engine.Script();
    HostLayerHooks& hooks = HostHooks();
    hooks.overrideCoInitialize = script.overrideCoInitialize;
    hooks.coInitializeResult = script.coInitializeResult;
    hooks.freeThreadedMarshalerFailure = script.freeThreadedMarshalerFailure;
    hooks.winmmAbsent = script.winmmAbsent;
    hooks.setProcessInformationAbsent = script.setProcessInformationAbsent;
    hooks.timerRequestsThrottled = script.timerThrottled;
    g_observed = &engine;
    hooks.onCoUninitialize = OnCoUninitialize;
    hooks.avrtAbsent = script.avrtAbsent;
    hooks.onTimerCall = OnLayerCall;
    hooks.onAvrtCall = OnLayerCall;
    // Real-time packets come due by the timer model's clock: as the tool sleeps, not as the machine
    // happens to run it.
    engine.UseClock([] {
        return ScriptedEngine::Clock::time_point(std::chrono::nanoseconds(HostModelClockNanoseconds()));
    });
    if (!script.libraryAbsent) {
        HostRegisterLibrary(L"Mmdevapi.dll", Lookup);
    }
    return true;
}();

} // namespace
