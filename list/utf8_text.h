// Wide text as UTF-8: UTF-16 where wchar_t is 16 bits (Windows), UTF-32 where it is 32 (Linux).
// What is not a character (a lone surrogate, a value past U+10FFFF) becomes U+FFFD, so the result
// is always valid UTF-8.
#pragma once

#include <string>
#include <string_view>

std::string Utf8FromWide(std::wstring_view text);
