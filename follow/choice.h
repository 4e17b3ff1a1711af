// Which process of a program to follow, from harkwire-list's rows: plain data in and out, so that
// the rule can be checked without a system.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "list/rows.h"

// Whether a row's program is `name`: byte for byte on POSIX systems; on Windows without regard to
// case, and `name` may leave out ".exe".
bool ProgramMatches(const std::wstring& program, const std::wstring& name, PathStyle style);

// When each process was first seen among a program's rows, by lookup number; kept between
// lookups so that the process seen longest wins.
typedef std::map<uint32_t, uint64_t> FirstSeen;

// The pid to follow among `rows`, 0 for none: of the program's rows, a playing one before one that
// only has a stream open; among those, the one seen first, then the lowest pid. `lookup` numbers
// this lookup; `firstSeen` is brought up to date (processes no longer listed leave it).
uint32_t ChooseTarget(const std::vector<ListRow>& rows, const std::wstring& name, PathStyle style,
                      uint64_t lookup, FirstSeen* firstSeen);

// How many of the rows are the program's, the chosen one among them.
size_t ProgramRows(const std::vector<ListRow>& rows, const std::wstring& name, PathStyle style);
