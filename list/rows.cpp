/*
 * Groups audio sessions into list rows, one per process after climbing to its topmost ancestor
 * that runs the same program. BuildRows asks TopmostSameProgram for each session's row pid and
 * merges into a map keyed by it, so rows come out in ascending pid order. It then names each row.
 * Details are read lazily through the caller's reader and remembered in each record's detailed
 * flag, so each process is read at most once however many climbs pass through it.
 */
#include "list/rows.h"

#include <algorithm>
#include <cwctype>
#include <map>
#include <set>

namespace {

wchar_t Folded(wchar_t c)
{
    // ASCII is folded without the locale; towupper handles the rest.
    if (c < 0x80) {
        return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c;
    }
    return static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
}

bool SamePath(const std::wstring& a, const std::wstring& b, PathStyle style)
{
    if (style == PathStyle::kPosix) {
        return a == b;
    }
    // Windows paths compare case-insensitively character by character, so their lengths must match
    // first; Posix paths compare exactly.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) { return Folded(x) == Folded(y); });
}

void EnsureDetails(ProcessRecord* process, ProcessDetailReader readDetails)
{
    // A null reader leaves the fields as they are but still marks the record, so no read is tried
    // later.
    if (!process->detailed && readDetails != nullptr) {
        readDetails(process);
    }
    process->detailed = true;
}

} // namespace

ProcessRecord* FindProcess(std::vector<ProcessRecord>& table, uint32_t pid)
{
    for (ProcessRecord& process : table) {
        if (process.pid == pid) {
            return &process;
        }
    }
    return nullptr;
}

uint32_t TopmostSameProgram(uint32_t pid, std::vector<ProcessRecord>& table, PathStyle style,
                            ProcessDetailReader readDetails)
{
    std::set<uint32_t> seen;
    ProcessRecord* child = FindProcess(table, pid);
    while (child != nullptr) {
        seen.insert(child->pid);
        ProcessRecord* parent = FindProcess(table, child->parentPid);
        // The seen set ends the climb on a parent-pid cycle.
        if (parent == nullptr || seen.count(parent->pid) != 0) {
            break;
        }
        EnsureDetails(child, readDetails);
        EnsureDetails(parent, readDetails);
        // What cannot be read cannot be shown to be the same program or an older process.
        const bool sameProgram =
            !child->image.empty() && !parent->image.empty() && SamePath(child->image, parent->image, style);
        // A parent created after the child is not taken as its ancestor, and an unknown time of
        // zero stops the climb too. For example, with the same image, a child created at 200 and a
        // parent at 100 climb on, while a parent at 300 stops.
        const bool olderOrSame = child->created != 0 && parent->created != 0 && parent->created <= child->created;
        if (!sameProgram || !olderOrSame) {
            break;
        }
        child = parent;
    }
    // The climb gives the last process reached; a pid missing from the table is returned as given.
    return child != nullptr ? child->pid : pid;
}

std::wstring ProgramName(const ProcessRecord& process, PathStyle style)
{
    if (process.image.empty()) {
        return process.exeFile;
    }
    // Both separators count on Windows.
    const wchar_t* separators = style == PathStyle::kWindows ? L"\\/" : L"/";
    const size_t cut = process.image.find_last_of(separators);
    return cut == std::wstring::npos ? process.image : process.image.substr(cut + 1);
}

std::vector<ListRow> BuildRows(const std::vector<SessionRecord>& sessions, std::vector<ProcessRecord>& table,
                               PathStyle style, ProcessDetailReader readDetails)
{
    std::map<uint32_t, ListRow> rows;
    for (const SessionRecord& session : sessions) {
        // Sessions of processes missing from the snapshot get no row, so every top found below is
        // in the table.
        if (FindProcess(table, session.pid) == nullptr) {
            continue;
        }
        const uint32_t top = TopmostSameProgram(session.pid, table, style, readDetails);
        ListRow& row = rows[top];
        row.pid = top;
        row.playing = row.playing || session.active;
        row.streams += 1;
        row.ambiguous = row.ambiguous || session.ambiguous;
        // Owners lists the distinct session pids merged into the row, other than the row's own.
        // For example, two sessions of 40 under top 12 add 40 once.
        if (session.pid != top && std::find(row.owners.begin(), row.owners.end(), session.pid) == row.owners.end()) {
            row.owners.push_back(session.pid);
        }
    }
    std::vector<ListRow> ordered;
    for (auto& [pid, row] : rows) {
        ProcessRecord* process = FindProcess(table, pid);
        // Every key came from the table, so the process found here is never null.
        EnsureDetails(process, readDetails);
        row.program = ProgramName(*process, style);
        std::sort(row.owners.begin(), row.owners.end());
        ordered.push_back(std::move(row));
    }
    return ordered;
}
