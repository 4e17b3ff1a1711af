/*
 * Joins the audio sessions with the process snapshot to build the list's rows, and names a single
 * process the same way a row would.
 */
#include "list/lookup.h"

#include "list/audio_sessions.h"
#include "list/process_snapshot.h"

HRESULT ReadListRows(std::vector<ListRow>* rows, const wchar_t** failedCall)
{
    std::vector<SessionRecord> sessions;
    std::vector<ProcessRecord> processes;
    HRESULT result = ReadAudioSessions(&sessions, failedCall);
    // With no sessions there is nothing to join, so the snapshot is not taken and the rows come
    // out empty.
    if (result >= 0 && !sessions.empty()) {
        result = ReadProcessSnapshot(&processes, failedCall);
    }
    if (result < 0) {
        return result;
    }
    *rows = BuildRows(sessions, processes, kSystemPathStyle, ReadProcessDetails);
    return S_OK;
}

std::wstring ReadProgramName(DWORD pid)
{
    std::vector<ProcessRecord> processes;
    // The failed call's name is not reported from here; any failure gives an empty name.
    const wchar_t* failedCall = L"";
    if (ReadProcessSnapshot(&processes, &failedCall) < 0) {
        return std::wstring();
    }
    ProcessRecord* process = FindProcess(processes, pid);
    if (process == nullptr) {
        return std::wstring();
    }
    ReadProcessDetails(process);
    return ProgramName(*process, kSystemPathStyle);
}
