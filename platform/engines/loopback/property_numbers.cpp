#include "platform/engines/loopback/property_numbers.h"

bool ParseObjectNumber(const char* text, uint64_t max, uint64_t* value)
{
    if (text == nullptr || *text == 0) {
        return false;
    }
    // Digits only: no sign, no white space, no trailing text; a leading zero only as "0" itself.
    if (text[0] == '0' && text[1] != 0) {
        return false;
    }
    uint64_t result = 0;
    for (const char* p = text; *p != 0; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        const uint64_t digit = static_cast<uint64_t>(*p - '0');
        if (digit > max || result > (max - digit) / 10) {
            return false;
        }
        result = result * 10 + digit;
    }
    *value = result;
    return true;
}

pid_t ParseProcessId(const char* text)
{
    uint64_t value = 0;
    if (!ParseObjectNumber(text, static_cast<uint64_t>(kMaxProcessId), &value) || value == 0) {
        return -1;
    }
    return static_cast<pid_t>(value);
}
