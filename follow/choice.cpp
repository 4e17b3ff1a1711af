/*
 * Picks which process of a named program to follow from list rows. ProgramMatches compares a row's
 * program with the name according to the path style. ChooseTarget walks the matching rows and
 * records each pid's first-seen lookup number. It keeps the best row by playing first, then
 * earliest seen, then lowest pid. ProgramRows counts the matches with the same test.
 */
#include "follow/choice.h"

// Only ASCII letters are lowered; any other character stays as it is.
static std::wstring Lower(const std::wstring& text)
{
    std::wstring lower = text;
    for (wchar_t& c : lower) {
        if (c >= L'A' && c <= L'Z') {
            c = static_cast<wchar_t>(c - L'A' + L'a');
        }
    }
    return lower;
}

bool ProgramMatches(const std::wstring& program, const std::wstring& name, PathStyle style)
{
    if (style == PathStyle::kPosix) {
        return program == name;
    }
    const std::wstring row = Lower(program);
    const std::wstring wanted = Lower(name);
    // "Game" matches rows "game.exe" and "GAME.EXE" as well as "game".
    return row == wanted || row == wanted + L".exe";
}

uint32_t ChooseTarget(const std::vector<ListRow>& rows, const std::wstring& name, PathStyle style,
                      uint64_t lookup, FirstSeen* firstSeen)
{
    FirstSeen seen;
    const ListRow* best = nullptr;
    uint64_t bestSeen = 0;
    for (const ListRow& row : rows) {
        if (!ProgramMatches(row.program, name, style)) {
            continue;
        }
        const auto earlier = firstSeen->find(row.pid);
        // A pid not yet in the map takes this lookup's number, so it counts as newer than every
        // pid kept from earlier lookups.
        const uint64_t since = earlier != firstSeen->end() ? earlier->second : lookup;
        seen[row.pid] = since;
        // Rows pid 40 (playing, seen 3) and pid 12 (not playing, seen 1): 40 wins. If both play
        // and were seen at 3, 12 wins.
        const bool better = best == nullptr || (row.playing && !best->playing) ||
                            (row.playing == best->playing &&
                             (since < bestSeen || (since == bestSeen && row.pid < best->pid)));
        if (better) {
            best = &row;
            bestSeen = since;
        }
    }
    *firstSeen = std::move(seen);
    return best != nullptr ? best->pid : 0;
}

size_t ProgramRows(const std::vector<ListRow>& rows, const std::wstring& name, PathStyle style)
{
    size_t count = 0;
    for (const ListRow& row : rows) {
        count += ProgramMatches(row.program, name, style) ? 1 : 0;
    }
    return count;
}
