// Kernel services: libraries built into the binary, the thread's last error and events. Sleep and the
// system timer are in timer.cpp.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/host/avrt.h"
#include "platform/host/host_handle.h"
#include "platform/host/kernel.h"
#include "platform/host/layer_hooks.h"
#include "platform/host/winmm.h"

namespace {

// A library entry holds its lowercased name and the function that maps symbol names to addresses.
// The optional flag, while true, makes LoadLibraryW treat the library as missing.
struct Library {
    std::wstring name;
    HostSymbolLookup lookup;
    const bool* absent = nullptr; // a hook that takes the library away
};

// Any function pointer becomes a FARPROC by way of void*; the caller must cast it back to the
// function's real type before calling it.
template <typename Function>
FARPROC Proc(Function* function)
{
    return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(function));
}

// The kernel's functions that are looked up at run time rather than called.
FARPROC Kernel32Symbol(const char* symbol)
{
    // With the hook's absent flag set, the lookup finds nothing, so GetProcAddress fails as on a
    // system without this function.
    if (std::strcmp(symbol, "SetProcessInformation") == 0 && !HostHooks().setProcessInformationAbsent) {
        return Proc(&SetProcessInformation);
    }
    return nullptr;
}

FARPROC WinmmSymbol(const char* symbol)
{
    if (std::strcmp(symbol, "timeBeginPeriod") == 0) {
        return Proc(&timeBeginPeriod);
    }
    if (std::strcmp(symbol, "timeEndPeriod") == 0) {
        return Proc(&timeEndPeriod);
    }
    return nullptr;
}

FARPROC AvrtSymbol(const char* symbol)
{
    if (std::strcmp(symbol, "AvSetMmThreadCharacteristicsW") == 0) {
        return Proc(&AvSetMmThreadCharacteristicsW);
    }
    if (std::strcmp(symbol, "AvRevertMmThreadCharacteristics") == 0) {
        return Proc(&AvRevertMmThreadCharacteristics);
    }
    return nullptr;
}

// The system's own libraries first; the providers built into the binary add theirs before main.
std::vector<Library>& Libraries()
{
    // The list is built once, on the first call, and providers append to it through
    // HostRegisterLibrary. kernel32.dll has no absent flag, so it always loads.
    static std::vector<Library> libraries = {
        Library{L"kernel32.dll", Kernel32Symbol},
        Library{L"winmm.dll", WinmmSymbol, &HostHooks().winmmAbsent},
        Library{L"avrt.dll", AvrtSymbol, &HostHooks().avrtAbsent},
    };
    return libraries;
}

// Only A to Z are folded: "KERNEL32.DLL" matches "kernel32.dll", but other characters must match
// exactly.
std::wstring LowerAscii(const wchar_t* text)
{
    std::wstring lower;
    for (; *text != 0; ++text) {
        lower.push_back((*text >= L'A' && *text <= L'Z') ? static_cast<wchar_t>(*text - L'A' + L'a') : *text);
    }
    return lower;
}

// The error is kept per thread, so one thread's failure does not change the error another thread
// reads.
thread_local DWORD t_lastError = ERROR_SUCCESS;

// CreateEventW sets manualReset and state. After creation, state is read and written only under
// the mutex.
struct Event final : HostHandle {
    std::mutex mutex;
    std::condition_variable signalled;
    bool manualReset;
    bool state;
};

} // namespace

void HostRegisterLibrary(const wchar_t* name, HostSymbolLookup lookup)
{
    // Names are stored lowercased so LoadLibraryW's lowercased lookup compares them directly. An
    // entry added here has no absent flag.
    Libraries().push_back(Library{LowerAscii(name), lookup});
}

HMODULE LoadLibraryW(LPCWSTR name)
{
    // Library names compare without regard to ASCII case, as Windows file names do.
    const std::wstring wanted = LowerAscii(name);
    for (Library& library : Libraries()) {
        // The first present entry with the name wins. If a system entry is hooked absent, a later
        // entry with the same name can still be found.
        if (library.name == wanted && (library.absent == nullptr || !*library.absent)) {
            // The module handle is the Library's own address, which GetProcAddress casts back.
            return &library;
        }
    }
    t_lastError = ERROR_MOD_NOT_FOUND;
    return nullptr;
}

HMODULE LoadLibraryExW(LPCWSTR name, HANDLE, DWORD)
{
    return LoadLibraryW(name);
}

// Nothing is loaded or unloaded here, so getting a module's handle is the same lookup as loading
// it.
HMODULE GetModuleHandleW(LPCWSTR name)
{
    return LoadLibraryW(name);
}

FARPROC GetProcAddress(HMODULE module, const char* name)
{
    // A null module, or a symbol the lookup does not know, gives nullptr with
    // ERROR_PROC_NOT_FOUND. A success leaves the last error as it was.
    FARPROC proc = module != nullptr ? static_cast<Library*>(module)->lookup(name) : nullptr;
    if (proc == nullptr) {
        t_lastError = ERROR_PROC_NOT_FOUND;
    }
    return proc;
}

DWORD GetLastError()
{
    return t_lastError;
}

void SetLastError(DWORD code)
{
    t_lastError = code;
}

// The security attributes and the name are ignored, so two calls with the same name make two
// separate events.
HANDLE CreateEventW(void*, BOOL manualReset, BOOL initialState, LPCWSTR)
{
    Event* event = new Event;
    event->manualReset = manualReset != FALSE;
    event->state = initialState != FALSE;
    return event;
}

BOOL SetEvent(HANDLE handle)
{
    if (handle == nullptr) {
        return FALSE;
    }
    Event* event = dynamic_cast<Event*>(static_cast<HostHandle*>(handle));
    if (event == nullptr) {
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> lock(event->mutex);
        // Setting the state under the lock before notifying keeps a waiter from checking between
        // the two steps and missing the signal.
        event->state = true;
    }
    // All waiters wake. For an auto-reset event, the first to retake the lock clears the state,
    // and the rest find the predicate false and keep waiting or time out.
    event->signalled.notify_all();
    return TRUE;
}

BOOL ResetEvent(HANDLE handle)
{
    if (handle == nullptr) {
        return FALSE;
    }
    Event* event = dynamic_cast<Event*>(static_cast<HostHandle*>(handle));
    if (event == nullptr) {
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(event->mutex);
    event->state = false;
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    // The current process's pseudo handle is no object either: it would never be signalled here.
    if (handle == nullptr || handle == GetCurrentProcess()) {
        t_lastError = ERROR_INVALID_HANDLE;
        return WAIT_FAILED;
    }
    Event* event = dynamic_cast<Event*>(static_cast<HostHandle*>(handle));
    if (event == nullptr) {
        // Non-event handles, such as processes, wait through their own Wait; any other handle
        // fails with ERROR_INVALID_HANDLE.
        if (WaitableHandle* waitable = dynamic_cast<WaitableHandle*>(static_cast<HostHandle*>(handle))) {
            return waitable->Wait(milliseconds);
        }
        t_lastError = ERROR_INVALID_HANDLE;
        return WAIT_FAILED;
    }
    std::unique_lock<std::mutex> lock(event->mutex);
    const auto ready = [event] { return event->state; };
    // Any value other than INFINITE is a timeout in milliseconds. For example, 0 checks the state
    // once and returns WAIT_TIMEOUT if it is clear.
    if (milliseconds == INFINITE) {
        event->signalled.wait(lock, ready);
    } else if (!event->signalled.wait_for(lock, std::chrono::milliseconds(milliseconds), ready)) {
        return WAIT_TIMEOUT;
    }
    // A wait that sees an auto-reset event consumes the signal: after one SetEvent, a second wait
    // times out.
    if (!event->manualReset) {
        event->state = false;
    }
    return WAIT_OBJECT_0;
}

BOOL CloseHandle(HANDLE handle)
{
    if (handle == nullptr) {
        t_lastError = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    // The current process's pseudo handle (the same value as INVALID_HANDLE_VALUE) is no object.
    if (handle == GetCurrentProcess()) {
        return TRUE;
    }
    // A descriptor's handle object stays in _get_osfhandle's table, so only the descriptor is
    // closed and the object remains that descriptor's handle.
    if (DescriptorHandle* descriptor = dynamic_cast<DescriptorHandle*>(static_cast<HostHandle*>(handle))) {
        return close(descriptor->fd) == 0 ? TRUE : FALSE;
    }
    // Every other handle object is deleted through HostHandle's virtual destructor, so the handle
    // must not be used after it is closed.
    delete static_cast<HostHandle*>(handle);
    return TRUE;
}

HANDLE GetCurrentProcess()
{
    // The value is -1 as a pointer, the same bits as INVALID_HANDLE_VALUE, which is why
    // WaitForSingleObject and CloseHandle check for it before casting.
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
}

DWORD GetCurrentProcessId()
{
    return static_cast<DWORD>(getpid());
}
