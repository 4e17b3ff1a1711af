// harkwire-list's output: the table for people, the JSON for programs, and the UTF-8 both are
// written in, whatever the program names hold.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "list/output.h"
#include "list/utf8_text.h"

namespace {

// Builds a ListRow from the arguments, moving the name and the owner list in.
ListRow Row(uint32_t pid, std::wstring program, bool playing, unsigned streams, std::vector<uint32_t> owners,
            bool ambiguous)
{
    ListRow row;
    row.pid = pid;
    row.program = std::move(program);
    row.playing = playing;
    row.streams = streams;
    row.owners = std::move(owners);
    row.ambiguous = ambiguous;
    return row;
}

struct Utf8Case {
    const char* name;
    std::wstring wide;
    std::string utf8;
};

// Lets gtest print a failing case by its name rather than as the struct's raw bytes.
void PrintTo(const Utf8Case& c, std::ostream* os)
{
    *os << c.name;
}

class Utf8Conversion : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Conversion, GivesValidUtf8)
{
    EXPECT_EQ(Utf8FromWide(GetParam().wide), GetParam().utf8);
}

// The UTF-8 bytes of U+FFFD, the replacement character, which stands in for each code unit that
// has no UTF-8 form.
const std::string kReplacement = "\xEF\xBF\xBD";

// Builds the string one code unit at a time, so lone surrogates and values past 0x10FFFF can go in
// where a wide literal could not carry them.
std::wstring Wide(std::initializer_list<uint32_t> codes)
{
    std::wstring text;
    for (uint32_t c : codes) text.push_back(static_cast<wchar_t>(c));
    return text;
}

std::vector<Utf8Case> Utf8Cases()
{
    std::vector<Utf8Case> cases = {
        {"Ascii", L"app.exe", "app.exe"},
        {"TwoAndThreeBytes", Wide({0xE9, 0x20AC}), "\xC3\xA9\xE2\x82\xAC"},
        {"LoneHighSurrogate", Wide({'a', 0xD83D, 'b'}), "a" + kReplacement + "b"},
        {"LoneLowSurrogate", Wide({0xDE00}), kReplacement},
    };
    // The cases depend on wchar_t's width: 4 bytes means each unit is a whole code point, 2 means
    // UTF-16, where only a high surrogate followed by a low one makes a character.
    if constexpr (sizeof(wchar_t) == 4) {
        cases.push_back({"FourBytes", Wide({0x1F3B5}), "\xF0\x9F\x8E\xB5"});
        cases.push_back({"PastTheLastCharacter", Wide({0x110000, 'x'}), kReplacement + "x"});
        // A surrogate pair is no character in UTF-32: each half is replaced.
        cases.push_back({"PairInUtf32", Wide({0xD83C, 0xDFB5}), kReplacement + kReplacement});
    } else {
        cases.push_back({"SurrogatePair", Wide({0xD83C, 0xDFB5}), "\xF0\x9F\x8E\xB5"});
        // The first high surrogate is followed by another high one, so it alone is replaced, and
        // the second pairs with the low surrogate.
        cases.push_back({"HighThenHigh", Wide({0xD83C, 0xD83C, 0xDFB5}), kReplacement + "\xF0\x9F\x8E\xB5"});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, Utf8Conversion, ::testing::ValuesIn(Utf8Cases()),
                         [](const ::testing::TestParamInfo<Utf8Case>& info) { return std::string(info.param.name); });

// With no rows, each column is as wide as its header plus two spaces.
TEST(Table, HeaderAloneWhenNothingPlays)
{
    EXPECT_EQ(FormatTable({}), "PID  STATE  STREAMS  OWNERS  NOTE  PROGRAM\n");
}

// Each column is as wide as its longest cell plus two spaces; PID's longest cell is 73512, five
// characters, so the column is 7 wide. Empty owners and a row that is not ambiguous both show "-",
// and owners are joined by commas. The program is last and gets no padding.
TEST(Table, ColumnsLineUpAndTheProgramComesLast)
{
    const std::string text = FormatTable({Row(200, L"my browser", true, 3, {300, 4000}, false),
                                           Row(73512, L"player", false, 1, {}, true)});
    EXPECT_EQ(text,
              "PID    STATE    STREAMS  OWNERS    NOTE       PROGRAM\n"
              "200    playing  3        300,4000  -          my browser\n"
              "73512  paused   1        -         ambiguous  player\n");
}

// The newline, carriage return, ESC, 0x85 and DEL each become one "?", four after the b, while é
// still goes out as its two UTF-8 bytes.
TEST(Table, ControlCharactersInANameCannotBreakTheRow)
{
    const std::string text = FormatTable({Row(5, Wide({'a', '\n', 'b', '\r', 0x1B, 0x85, 0x7F, 0xE9}), true, 1, {}, false)});
    EXPECT_EQ(text, "PID  STATE    STREAMS  OWNERS  NOTE  PROGRAM\n"
                    "5    playing  1        -       -     a?b????\xC3\xA9\n");
}

// Without exceptions the parser returns a discarded value on bad input, which the tests check with
// is_discarded.
nlohmann::json Parsed(const std::string& text)
{
    // The parser checks that every string is valid UTF-8.
    return nlohmann::json::parse(text, nullptr, false);
}

TEST(Json, EmptyArrayWhenNothingPlays)
{
    EXPECT_EQ(FormatJson({}), "[]\n");
}

// A playing row shows "playing" and any other shows "paused"; an empty owner list is an empty
// array.
TEST(Json, FieldsUnderTheirKeysInOrder)
{
    const std::string text = FormatJson({Row(200, L"browser", true, 3, {300, 4000}, false),
                                         Row(510, L"player", false, 1, {}, true)});
    const nlohmann::json json = Parsed(text);
    ASSERT_FALSE(json.is_discarded()) << text;
    ASSERT_TRUE(json.is_array());
    ASSERT_EQ(json.size(), 2u);
    EXPECT_EQ(json[0], nlohmann::json::parse(R"({"pid":200,"program":"browser","state":"playing","streams":3,)"
                                             R"("owners":[300,4000],"ambiguous":false})"));
    EXPECT_EQ(json[1], nlohmann::json::parse(R"({"pid":510,"program":"player","state":"paused","streams":1,)"
                                             R"("owners":[],"ambiguous":true})"));
    // Keys in the documented order, as a reader of the text sees them.
    const size_t pid = text.find("\"pid\""), program = text.find("\"program\""), state = text.find("\"state\""),
                 streams = text.find("\"streams\""), owners = text.find("\"owners\""),
                 ambiguous = text.find("\"ambiguous\"");
    EXPECT_TRUE(pid < program && program < state && state < streams && streams < owners && owners < ambiguous) << text;
    EXPECT_EQ(text.back(), '\n');
}

TEST(Json, QuotesBackslashesAndControlCharactersComeBackExactly)
{
    // The name holds a quote, a backslash, a newline, a tab, 0x01, DEL and é. Parsed back, it must
    // equal its UTF-8 form exactly.
    const std::wstring name = Wide({'"', 'q', '"', ' ', '\\', '\n', '\t', 0x01, 0x7F, 0xE9});
    const std::string text = FormatJson({Row(7, name, true, 1, {}, false)});
    const nlohmann::json json = Parsed(text);
    ASSERT_FALSE(json.is_discarded()) << text;
    EXPECT_EQ(json[0]["program"].get<std::string>(), Utf8FromWide(name));
    // 0x01 must reach the text escaped, never as the raw byte.
    EXPECT_EQ(text.find('\x01'), std::string::npos) << "a raw control character in the JSON text";
}

TEST(Json, NamesWithoutAUtf8FormStillGiveValidJson)
{
    // A lone surrogate (a Windows file name may hold one) and, where wchar_t is 32 bits, a value
    // past the last character.
    std::wstring name = Wide({'a', 0xD800, 'b'});
    // 0x7FFFFFFF fits only in a 32-bit wchar_t.
    if constexpr (sizeof(wchar_t) == 4) name += Wide({0x7FFFFFFF});
    const std::string text = FormatJson({Row(8, name, false, 1, {}, false)});
    const nlohmann::json json = Parsed(text);
    ASSERT_FALSE(json.is_discarded()) << text;
    const std::string program = json[0]["program"].get<std::string>();
    // Only the first three characters are compared on every platform, since the extra value is
    // added only where wchar_t is 32 bits.
    EXPECT_EQ(program.substr(0, 1 + kReplacement.size() + 1), "a" + kReplacement + "b");
    if constexpr (sizeof(wchar_t) == 4) {
        EXPECT_EQ(program, "a" + kReplacement + "b" + kReplacement);
    }
}

} // namespace
