// The script of the scripted audio engine: what activation answers, which contract operation fails
// and when, and the packets the capture client delivers.
//
// One directive a line, "#" starts a comment:
//   library absent | entry absent          LoadLibraryW / GetProcAddress find nothing (host layer)
//   coinit 0x80010106 | ftm 0x80004005     CoInitializeEx / the marshaler fail (host layer)
//   winmm absent                           there is no winmm.dll (host layer)
//   avrt absent                            there is no avrt.dll (host layer)
//   setprocessinformation absent           kernel32.dll has no SetProcessInformation (host layer)
//   timer throttled                        timer resolution requests are ignored unless the process
//                                          opts out, as Windows 11 does for hidden windows (host layer)
//   activate refuse|hr|result 0x...        the entry point / GetActivateResult / activation result
//   activate null                          success without an activated object
//   audioclient none                       the activated object has no IAudioClient
//   initialize|getservice|start 0x...      that call fails
//   fail GetNextPacketSize|GetBuffer|ReleaseBuffer N 0x...   the N-th call (from 1) fails
//   complete-after MS                      ActivateCompleted comes MS milliseconds after the request
//   pace realtime|fast                     packets come due at 48 kHz (in the host builds, of the
//                                          timer model's clock), or all at once (default)
//   buffer MS [fixed]                      in real time, the smallest buffer the engine gives a
//                                          stream (default 20 ms): what a buffer duration of 0 in
//                                          Initialize gets; a longer duration gets what it asks
//                                          for. "fixed": MS whatever was asked (no Windows does
//                                          that; it shows the pump's own pace). A packet that
//                                          comes due when it does not fit is lost, and the next
//                                          one that fits carries DATA_DISCONTINUITY. A packet
//                                          longer than the whole buffer fits only into an empty one.
//   end idle|fail 0x...                    after the last packet: nothing more, or GetNextPacketSize fails
//   quiet                                  record no per-packet lines (long runs)
//   packet FRAMES [silent] [flags 0x..] [fill 0xBB | bytes HEX] [x COUNT]
//       contents default to the engine's pattern; "packet 0" is announced by GetNextPacketSize
//       but GetBuffer then gives no frames.
//   pause MS                               in real time, no packets come for MS ms between the
//                                          packets before and after it, as while the captured
//                                          processes play nothing; nothing without real-time pacing
//   session PID active|inactive|expired [system] [multi]
//                                          an audio session of the one active render endpoint, in
//                                          that state, owned by PID; "system": the system sounds
//                                          session; "multi": GetProcessId answers that the
//                                          session's streams fit more than one process
//   session program NAME active|inactive|expired [system] [multi]
//                                          one such session for each running process whose image
//                                          name is NAME (without regard to case), made when the
//                                          engine first sees the process and expired once it has
//                                          ended; while a session notification is registered the
//                                          engine looks for them every 20 ms, and tells the sink
//                                          of each new one on a thread of its own, as the audio
//                                          service does, once GetSessionEnumerator was called on
//                                          that session manager (Windows only)
//   sessionfail CALL 0x...                 that call of the device and session interfaces fails,
//                                          every time: EnumAudioEndpoints,
//                                          IMMDeviceCollection::GetCount, IMMDeviceCollection::Item,
//                                          Activate, GetSessionEnumerator,
//                                          IAudioSessionEnumerator::GetCount, GetSession, GetState,
//                                          QueryInterface, IsSystemSoundsSession, GetProcessId,
//                                          RegisterSessionNotification
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "activation/audio_contract.h"

struct ScriptPacket {
    UINT32 frames = 0;
    DWORD flags = 0;
    enum Contents { kPattern, kFill, kBytes } contents = kPattern;
    uint8_t fill = 0;
    std::vector<uint8_t> bytes;
    uint64_t repeat = 1;
    bool pause = false; // no packet: FRAMES of time in which none comes
};

struct ScriptSession {
    uint32_t pid = 0;
    std::string program; // "session program": the processes of this image name, pid 0 here
    enum State { kInactive = 0, kActive = 1, kExpired = 2 } state = kActive;
    bool system = false;
    bool multi = false;
};

struct ScriptFailure {
    uint64_t call = 0; // 0: never
    HRESULT result = S_OK;
};

struct EngineScript {
    bool libraryAbsent = false;
    bool entryAbsent = false;
    bool overrideCoInitialize = false;
    HRESULT coInitializeResult = S_OK;
    HRESULT freeThreadedMarshalerFailure = S_OK;
    bool winmmAbsent = false;
    bool avrtAbsent = false;
    bool setProcessInformationAbsent = false;
    bool timerThrottled = false;

    HRESULT activateRefusal = S_OK;
    HRESULT operationResult = S_OK;
    HRESULT activateResult = S_OK;
    bool activatedNull = false;
    bool noAudioClient = false;
    HRESULT initializeResult = S_OK;
    HRESULT getServiceResult = S_OK;
    HRESULT startResult = S_OK;
    ScriptFailure failNextPacketSize, failGetBuffer, failReleaseBuffer;
    unsigned completionDelayMs = 0;
    bool realtime = false;
    unsigned bufferMs = 20;
    bool bufferFixed = false;
    bool failAtEnd = false;
    HRESULT endFailure = S_OK;
    bool quiet = false;
    std::vector<ScriptPacket> packets;
    std::vector<ScriptSession> sessions;
    std::map<std::string, HRESULT> sessionFailures; // by call name
};

// False with a message naming the line when the text is not a script.
bool ParseEngineScript(const std::string& text, EngineScript* script, std::string* error);

// The bytes of pattern contents, by position in the whole sample stream: every byte value occurs,
// 0x0A and 0x0D among them.
uint8_t PatternByte(uint64_t streamOffset);

// A running FNV-1a checksum, the same on the engine's side and the reader's.
inline uint64_t Fnv1a(uint64_t hash, const uint8_t* bytes, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        hash = (hash ^ bytes[i]) * 0x100000001B3ull;
    }
    return hash;
}
inline constexpr uint64_t kFnv1aStart = 0xCBF29CE484222325ull;
