/*
 * Splits the stat line at the first '(' and the last ')', takes the name between them, then reads
 * the state, parent, CPU ticks and start ticks from the space-separated fields after it.
 */
#include "platform/host/proc_stat.h"

#include <cstdlib>

bool ParseProcStat(const std::string& text, ProcStat* stat)
{
    const size_t open = text.find('(');
    const size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return false;
    }
    // Fields after the name: 3 state, 4 ppid, ... 14 utime, 15 stime, ... 22 starttime.
    const char* fields[23] = {};
    int field = 2;
    // Each space after the ')' starts the next field, so the first one starts field 3; counting
    // stops once field 22 is found.
    for (size_t at = close + 1; at < text.size() && field < 22; ++at) {
        if (text[at] == ' ') {
            fields[++field] = text.c_str() + at + 1;
        }
    }
    if (field < 22) {
        return false;
    }
    // A field counts only if digits were read and they run up to a space, a newline or the end.
    const auto number = [](const char* at, unsigned long long* value) {
        char* end = nullptr;
        *value = std::strtoull(at, &end, 10);
        return end != at && (*end == ' ' || *end == '\n' || *end == 0);
    };
    unsigned long long parent = 0;
    if (!number(fields[4], &parent) || !number(fields[14], &stat->userTicks) ||
        !number(fields[15], &stat->kernelTicks) || !number(fields[22], &stat->startTicks)) {
        return false;
    }
    stat->parent = static_cast<pid_t>(parent);
    stat->state = fields[3][0];
    stat->name = text.substr(open + 1, close - open - 1);
    return true;
}
