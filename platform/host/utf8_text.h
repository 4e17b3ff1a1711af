// Linux names (of files, of processes) are bytes; the platform's names are wide text. Bytes that
// are UTF-8 come through unchanged; each byte that is not becomes U+FFFD.
#pragma once

#include <string>

std::wstring WideFromUtf8(const std::string& bytes);
