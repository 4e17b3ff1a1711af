/*
 * Turns the scripted engine's script text into an EngineScript and supplies the pattern byte that
 * packet contents default to. ParseEngineScript strips each line's "#" comment and hands the rest
 * to ParseLine, which dispatches on the first word: "packet" and "session" lines go to their own
 * parsers, "pause" adds a timed gap to the packet list, and every other directive sets fields of
 * the script. Number words go through strtoull with base 0, so decimal, "0x" hex and leading-zero
 * octal are all accepted.
 */
#include "platform/engines/scripted/engine_script.h"

#include <cstdlib>
#include <sstream>

namespace {

// Accepts any value that fits 32 bits and reinterprets its bits as an HRESULT, so 0x80004005 is
// stored as a negative code; an empty word, trailing characters or a wider value is refused.
bool ParseCode(const std::string& word, HRESULT* code)
{
    char* end = nullptr;
    const unsigned long long value = std::strtoull(word.c_str(), &end, 0);
    if (word.empty() || *end != 0 || value > 0xFFFFFFFFull) {
        return false;
    }
    *code = static_cast<HRESULT>(static_cast<uint32_t>(value));
    return true;
}

// strtoull would accept "-1" and wrap it to a huge count, so a leading minus is refused
// explicitly.
bool ParseCount(const std::string& word, uint64_t* count)
{
    char* end = nullptr;
    *count = std::strtoull(word.c_str(), &end, 0);
    return !word.empty() && *end == 0 && word[0] != '-';
}

// Appends to the vector rather than replacing it, two hex digits per byte; an odd length or a
// non-hex digit rejects the whole word.
bool ParseHexBytes(const std::string& word, std::vector<uint8_t>* bytes)
{
    if (word.size() % 2 != 0) {
        return false;
    }
    for (size_t i = 0; i < word.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = word.substr(i, 2);
        const unsigned long value = std::strtoul(pair.c_str(), &end, 16);
        if (*end != 0) {
            return false;
        }
        bytes->push_back(static_cast<uint8_t>(value));
    }
    return true;
}

// The frame count comes first; the options after it may come in any order, and a later "fill" or
// "bytes" replaces the contents chosen by an earlier one.
bool ParsePacket(std::istringstream& words, EngineScript* script)
{
    ScriptPacket packet;
    uint64_t frames = 0;
    std::string word;
    if (!(words >> word) || !ParseCount(word, &frames) || frames > 0xFFFFFFFFull) {
        return false;
    }
    packet.frames = static_cast<UINT32>(frames);
    while (words >> word) {
        std::string value;
        if (word == "silent") {
            packet.flags |= AUDCLNT_BUFFERFLAGS_SILENT;
            continue;
        }
        if (!(words >> value)) {
            return false;
        }
        HRESULT code = 0;
        if (word == "flags" && ParseCode(value, &code)) {
            packet.flags |= static_cast<DWORD>(code);
        } else if (word == "fill" && ParseCode(value, &code) && static_cast<uint32_t>(code) <= 0xFF) {
            packet.contents = ScriptPacket::kFill;
            packet.fill = static_cast<uint8_t>(code);
        } else if (word == "bytes" && ParseHexBytes(value, &packet.bytes)) {
            packet.contents = ScriptPacket::kBytes;
            // Explicit bytes must cover the packet exactly at 8 bytes a frame: "packet 2 bytes
            // ..." needs 16 bytes, that is 32 hex digits.
            if (packet.bytes.size() != static_cast<size_t>(packet.frames) * 8) {
                return false;
            }
        } else if (word == "x" && ParseCount(value, &packet.repeat) && packet.repeat > 0) {
        } else {
            // Reached by an unknown option or a bad value; "x" has an empty branch because
            // ParseCount has already stored the repeat count.
            return false;
        }
    }
    script->packets.push_back(std::move(packet));
    return true;
}

// Either a numeric pid or "program NAME" comes first, then exactly one state word, then any of the
// flags.
bool ParseSession(std::istringstream& words, EngineScript* script)
{
    ScriptSession session;
    uint64_t pid = 0;
    std::string word;
    if (!(words >> word)) {
        return false;
    }
    if (word == "program") {
        if (!(words >> session.program) || !(words >> word)) {
            return false;
        }
    } else if (!ParseCount(word, &pid) || pid > 0xFFFFFFFFull || !(words >> word)) {
        return false;
    }
    // In the "program" form pid was never parsed and stays 0, which is how a program session is
    // told apart.
    session.pid = static_cast<uint32_t>(pid);
    if (word == "active") session.state = ScriptSession::kActive;
    else if (word == "inactive") session.state = ScriptSession::kInactive;
    else if (word == "expired") session.state = ScriptSession::kExpired;
    else return false;
    while (words >> word) {
        if (word == "system") session.system = true;
        else if (word == "multi") session.multi = true;
        else return false;
    }
    script->sessions.push_back(session);
    return true;
}

// The only call names "sessionfail" may target; any other name makes the line invalid.
bool IsSessionCall(const std::string& call)
{
    static const char* const calls[] = {"EnumAudioEndpoints", "IMMDeviceCollection::GetCount",
                                        "IMMDeviceCollection::Item", "Activate", "GetSessionEnumerator",
                                        "IAudioSessionEnumerator::GetCount", "GetSession", "GetState",
                                        "QueryInterface", "IsSystemSoundsSession", "GetProcessId",
                                        "RegisterSessionNotification"};
    for (const char* name : calls) {
        if (call == name) return true;
    }
    return false;
}

// Null for any other operation, which makes a "fail" line naming it invalid.
ScriptFailure* FailureFor(EngineScript* script, const std::string& operation)
{
    if (operation == "GetNextPacketSize") return &script->failNextPacketSize;
    if (operation == "GetBuffer") return &script->failGetBuffer;
    if (operation == "ReleaseBuffer") return &script->failReleaseBuffer;
    return nullptr;
}

bool ParseLine(const std::string& line, EngineScript* script)
{
    std::istringstream words(line);
    std::string verb, a, b, c;
    if (!(words >> verb)) {
        // An empty line, or one that was only a comment, is accepted and changes nothing.
        return true;
    }
    HRESULT code = 0;
    uint64_t count = 0;
    if (verb == "packet") {
        return ParsePacket(words, script);
    }
    if (verb == "session") {
        return ParseSession(words, script);
    }
    if (verb == "pause") {
        ScriptPacket pause;
        pause.pause = true;
        std::string extra;
        // The one-day cap keeps the frame count within UINT32: 86400000 ms × 48 = 4147200000
        // frames.
        if (!(words >> a) || !ParseCount(a, &count) || count == 0 || count > 86400000 || (words >> extra)) {
            return false;
        }
        // Milliseconds become frames at 48 per millisecond (48 kHz): "pause 250" gives 12000
        // frames.
        pause.frames = static_cast<UINT32>(count * 48);
        script->packets.push_back(pause);
        return true;
    }
    // One argument word is read here for all the remaining verbs; "quiet" takes none, so it
    // requires this word to be empty.
    words >> a;
    if (verb == "library" && a == "absent") script->libraryAbsent = true;
    else if (verb == "entry" && a == "absent") script->entryAbsent = true;
    else if (verb == "coinit" && ParseCode(a, &code)) {
        script->overrideCoInitialize = true;
        script->coInitializeResult = code;
    } else if (verb == "ftm" && ParseCode(a, &code)) script->freeThreadedMarshalerFailure = code;
    else if (verb == "activate" && a == "null") script->activatedNull = true;
    else if (verb == "activate" && (words >> b) && ParseCode(b, &code)) {
        if (a == "refuse") script->activateRefusal = code;
        else if (a == "hr") script->operationResult = code;
        else if (a == "result") script->activateResult = code;
        else return false;
    } else if (verb == "audioclient" && a == "none") script->noAudioClient = true;
    else if (verb == "initialize" && ParseCode(a, &code)) script->initializeResult = code;
    else if (verb == "getservice" && ParseCode(a, &code)) script->getServiceResult = code;
    else if (verb == "start" && ParseCode(a, &code)) script->startResult = code;
    else if (verb == "fail" && FailureFor(script, a) != nullptr && (words >> b >> c) && ParseCount(b, &count) &&
             count > 0 && ParseCode(c, &code)) {
        *FailureFor(script, a) = ScriptFailure{count, code};
    } else if (verb == "complete-after" && ParseCount(a, &count)) script->completionDelayMs = static_cast<unsigned>(count);
    else if (verb == "pace" && (a == "realtime" || a == "fast")) script->realtime = a == "realtime";
    else if (verb == "buffer" && ParseCount(a, &count) && count > 0 && count <= 3600000) {
        script->bufferMs = static_cast<unsigned>(count);
        if (words >> b) {
            if (b != "fixed") return false;
            script->bufferFixed = true;
        }
    } else if (verb == "winmm" && a == "absent") script->winmmAbsent = true;
    else if (verb == "avrt" && a == "absent") script->avrtAbsent = true;
    else if (verb == "setprocessinformation" && a == "absent") script->setProcessInformationAbsent = true;
    else if (verb == "timer" && a == "throttled") script->timerThrottled = true;
    else if (verb == "end" && a == "idle") script->failAtEnd = false;
    else if (verb == "end" && a == "fail" && (words >> b) && ParseCode(b, &code)) {
        script->failAtEnd = true;
        script->endFailure = code;
    } else if (verb == "quiet" && a.empty()) script->quiet = true;
    else if (verb == "sessionfail" && IsSessionCall(a) && (words >> b) && ParseCode(b, &code) && code < 0) {
        script->sessionFailures[a] = code;
    }
    else return false;
    // A directive followed by any further word makes the line invalid.
    std::string extra;
    return !(words >> extra);
}

} // namespace

// Lines are numbered from 1 for the error message. Parsing stops at the first bad line, and the
// script keeps whatever the earlier lines set.
bool ParseEngineScript(const std::string& text, EngineScript* script, std::string* error)
{
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        const size_t comment = line.find('#');
        if (comment != std::string::npos) {
            line.erase(comment);
        }
        if (!ParseLine(line, script)) {
            *error = "script line " + std::to_string(number) + ": " + line;
            return false;
        }
    }
    return true;
}

// Depends only on the offset, so the reader can regenerate the expected bytes from the position
// alone; offset 0 gives 0.
uint8_t PatternByte(uint64_t streamOffset)
{
    // A multiplicative hash of the position: cheap, repeatable, and it covers every byte value.
    return static_cast<uint8_t>((streamOffset * 0x9E3779B97F4A7C15ull) >> 56);
}
