// The list as text: a table for people and a JSON array for programs, both UTF-8.
#pragma once

#include <string>
#include <vector>

#include "list/rows.h"

// A header line, then one line per row: PID, STATE, STREAMS, OWNERS, NOTE, PROGRAM. The program
// comes last, as it may hold spaces; control characters in it are shown as '?' so that a row stays
// one line. Empty OWNERS and NOTE show as "-".
std::string FormatTable(const std::vector<ListRow>& rows);

// A JSON array of objects with the keys "pid", "program", "state", "streams", "owners" and
// "ambiguous", in that order, then a line end.
std::string FormatJson(const std::vector<ListRow>& rows);
