/*
 * Decodes a byte string as UTF-8 into wide text, one code point per wchar_t, putting U+FFFD in
 * place of each byte that does not start a well-formed sequence and going on at the next byte.
 */
#include "platform/host/utf8_text.h"

std::wstring WideFromUtf8(const std::string& bytes)
{
    std::wstring wide;
    wide.reserve(bytes.size());
    const size_t size = bytes.size();
    for (size_t at = 0; at < size;) {
        const unsigned char lead = static_cast<unsigned char>(bytes[at]);
        size_t length = 0;
        char32_t code = 0;
        char32_t least = 0; // the smallest code point that needs this many bytes: shorter is overlong
        if (lead < 0x80) {
            length = 1;
            code = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code = lead & 0x1F;
            least = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code = lead & 0x0F;
            least = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07;
            least = 0x10000;
        }
        // A lead byte outside the ranges above (0x80 to 0xC1, 0xF5 to 0xFF) leaves length at 0 and
        // is invalid, as is a sequence that runs past the end.
        bool valid = length != 0 && at + length <= size;
        for (size_t i = 1; valid && i < length; ++i) {
            const unsigned char next = static_cast<unsigned char>(bytes[at + i]);
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
        valid = valid && code >= least && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
        if (!valid) {
            wide.push_back(L'\uFFFD');
            // Only the lead byte is skipped, so bytes E2 41 give U+FFFD then 'A'.
            at += 1;
            continue;
        }
        wide.push_back(static_cast<wchar_t>(code));
        at += length;
    }
    return wide;
}
