// What the stand-in layer lets an audio provider or a test see and steer. Not part of the platform
// boundary: the tool never includes it.
#pragma once

#include "platform/host/win_types.h"

struct HostLayerHooks {
    // When set, CoInitializeEx returns this instead of entering the apartment.
    bool overrideCoInitialize = false;
    HRESULT coInitializeResult = S_OK;
    // When set, CoCreateFreeThreadedMarshaler fails with this.
    HRESULT freeThreadedMarshalerFailure = S_OK;
    // Called on every CoUninitialize, so a test can see whether and when COM was left.
    void (*onCoUninitialize)() = nullptr;

    // When set, there is no winmm.dll: LoadLibraryW and LoadLibraryExW find nothing.
    bool winmmAbsent = false;
    // When set, kernel32.dll has no SetProcessInformation (a system older than Windows 8).
    bool setProcessInformationAbsent = false;
    // Windows 11's power throttling of a process without visible windows: its timer resolution
    // requests are ignored unless it has opted out through SetProcessInformation.
    bool timerRequestsThrottled = false;
    // Called with one line for every timeBeginPeriod, timeEndPeriod and SetProcessInformation, so a
    // test can see what was asked for and given back.
    void (*onTimerCall)(const char* line) = nullptr;
    // When set, there is no avrt.dll (the multimedia class scheduler's library).
    bool avrtAbsent = false;
    // Called with one line for every AvSetMmThreadCharacteristicsW and
    // AvRevertMmThreadCharacteristics.
    void (*onAvrtCall)(const char* line) = nullptr;

    // Where the process snapshot and the process queries read the processes: /proc, or a stand-in
    // tree of the same shape in the tests.
    const char* procRoot = "/proc";
};

HostLayerHooks& HostHooks();

// The audio device library and the other libraries LoadLibraryW can find are providers built into
// the binary; each registers its name and a symbol lookup before main runs.
typedef FARPROC (*HostSymbolLookup)(const char* symbol);
void HostRegisterLibrary(const wchar_t* name, HostSymbolLookup lookup);

// The COM classes CoCreateInstance can make are providers built into the binary too; each
// registers its class identifier and a maker before main runs.
typedef HRESULT (*HostClassMaker)(REFIID riid, void** object);
void HostRegisterClass(REFGUID clsid, HostClassMaker make);

// The tick Sleep ends on now, in nanoseconds: 15,625,000 by default, the finest period the process
// has asked for while its requests count.
long long HostTimerTickNanoseconds();
// The timer model's clock, in nanoseconds: it moves only when a thread sleeps, by the time from the
// Sleep's start to the tick it ends on. (The tool sleeps on one thread.)
long long HostModelClockNanoseconds();

// The number of threads in the multithreaded apartment's bookkeeping for the calling thread:
// CoInitializeEx calls not yet balanced by CoUninitialize.
int HostComInitCount();
