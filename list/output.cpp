/*
 * Turns the rows into text. FormatTable builds every cell as UTF-8 first, header included, so
 * column widths are the byte lengths of the widest cell. It pads each column but the last to that
 * width plus two spaces. FormatJson writes the same fields through nlohmann's ordered_json, so
 * keys keep their insertion order.
 */
#include "list/output.h"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "list/utf8_text.h"

namespace {

const char* StateText(const ListRow& row)
{
    return row.playing ? "playing" : "paused";
}

std::string OwnersText(const ListRow& row)
{
    std::string text;
    for (const uint32_t owner : row.owners) {
        if (!text.empty()) {
            text += ',';
        }
        text += std::to_string(owner);
    }
    return text.empty() ? "-" : text;
}

// C0 and C1 controls and DEL would break the line or the terminal.
std::wstring Printable(std::wstring text)
{
    std::replace_if(
        text.begin(), text.end(),
        [](wchar_t c) {
            const uint32_t code = static_cast<uint32_t>(c);
            // Each control becomes one '?' in place, so the name keeps its length and the row
            // stays on one line.
            return code < 0x20 || (code >= 0x7F && code <= 0x9F);
        },
        L'?');
    return text;
}

std::string Padded(std::string text, size_t width)
{
    // Never truncates: a longer text keeps its length. For example, "PID" padded to 5 gives "PID
    // ".
    text.resize(std::max(width, text.size()), ' ');
    return text;
}

} // namespace

std::string FormatTable(const std::vector<ListRow>& rows)
{
    std::vector<std::vector<std::string>> lines = {{"PID", "STATE", "STREAMS", "OWNERS", "NOTE", "PROGRAM"}};
    for (const ListRow& row : rows) {
        lines.push_back({std::to_string(row.pid), StateText(row), std::to_string(row.streams), OwnersText(row),
                         row.ambiguous ? "ambiguous" : "-", Utf8FromWide(Printable(row.program))});
    }
    std::vector<size_t> widths(lines[0].size(), 0);
    for (const auto& line : lines) {
        for (size_t i = 0; i < line.size(); ++i) {
            // For example, PIDs 4 and 12345 give a PID column width of 5, so every PID cell is
            // padded to 7.
            widths[i] = std::max(widths[i], line[i].size());
        }
    }
    std::string text;
    for (const auto& line : lines) {
        // Stopping before the last cell keeps the program unpadded, so lines end without trailing
        // spaces.
        for (size_t i = 0; i + 1 < line.size(); ++i) {
            text += Padded(line[i], widths[i] + 2);
        }
        text += line.back() + "\n";
    }
    return text;
}

std::string FormatJson(const std::vector<ListRow>& rows)
{
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const ListRow& row : rows) {
        nlohmann::ordered_json item;
        item["pid"] = row.pid;
        // Not passed through Printable: the JSON dump escapes control characters itself.
        item["program"] = Utf8FromWide(row.program);
        item["state"] = StateText(row);
        item["streams"] = row.streams;
        item["owners"] = row.owners;
        item["ambiguous"] = row.ambiguous;
        array.push_back(std::move(item));
    }
    // The names are valid UTF-8 already; the replacing handler keeps dump from ever throwing.
    return array.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}
