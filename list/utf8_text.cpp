/*
 * Converts wide text to UTF-8 one code unit at a time. Where wchar_t is two bytes, a high
 * surrogate followed by a low one is first joined into one code point. Every other value that is
 * not a Unicode scalar becomes U+FFFD, and Append then encodes the result in one to four bytes.
 */
#include "list/utf8_text.h"

#include <cstdint>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Takes a code point of at most U+10FFFF that is not a surrogate, and picks the branch by the bits
// it needs: U+00E9 (below 0x800) gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
void Append(std::string* out, char32_t c)
{
    if (c < 0x80) {
        out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (c >> 6)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (c >> 12)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (c >> 18)));
        out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool IsHighSurrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(uint32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

} // namespace

std::string Utf8FromWide(std::wstring_view text)
{
    std::string out;
    // One byte per unit is exactly right for ASCII text; anything longer only makes the string
    // grow.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const uint32_t c = static_cast<uint32_t>(text[i]);
        if constexpr (sizeof(wchar_t) == 2) {
            if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(static_cast<uint32_t>(text[i + 1]))) {
                const uint32_t low = static_cast<uint32_t>(text[++i]);
                // A pair of 0xD800 and 0xDC00 gives 0x10000, and each step of the low unit adds
                // one.
                Append(&out, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
                continue;
            }
        }
        // Where wchar_t is 32 bits, this catches values past U+10FFFF and any surrogate; where it
        // is 16 bits, it catches a high surrogate with no low one after it and a low one standing
        // alone.
        const bool character = c <= 0x10FFFF && !IsHighSurrogate(c) && !IsLowSurrogate(c);
        Append(&out, character ? static_cast<char32_t>(c) : kReplacement);
    }
    return out;
}
