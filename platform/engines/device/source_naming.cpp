/*
 * Builds the name and module-pipe-source arguments for a device from a label, and reads the owner
 * pid and source name back from a loaded module's arguments. The pid is written after kOwnerKey,
 * and WordAfter finds it again.
 */
#include "platform/engines/device/source_naming.h"

namespace {

constexpr char kOwnerKey[] = "harkwire.pid=";
// Only the first 64 bytes of the label go into the name, so two labels that share those bytes get
// the same name.
constexpr size_t kNameLabelBytes = 64;

// The text after `key` up to the next space or quote.
std::string WordAfter(const std::string& text, const std::string& key)
{
    const size_t at = text.find(key);
    if (at == std::string::npos) {
        return "";
    }
    const size_t from = at + key.size();
    // A quote also ends the word, so the pid that closes the double-quoted source_properties stops
    // before the final quote.
    const size_t to = text.find_first_of(" \"'", from);
    return text.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

} // namespace

std::string SourceNodeName(const std::string& label)
{
    std::string name = "harkwire.";
    for (size_t i = 0; i < label.size() && i < kNameLabelBytes; ++i) {
        const char c = label[i];
        // The test runs per byte, so each byte of a multi-byte UTF-8 character becomes its own
        // "_". For example, "é" becomes "__".
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_';
        name += kept ? c : '_';
    }
    return name;
}

std::string ArgumentSafeLabel(const std::string& label)
{
    std::string safe;
    for (const char c : label) {
        if (c == '\'') {
            safe += "\u2019";
        } else if (c == '"') {
            safe += "\u201D";
        } else if (c == '\\') {
            safe += "\u29F5";
        } else {
            safe += c;
        }
    }
    return safe;
}

std::string PipeSourceArguments(const std::string& name, const std::string& label, const std::string& fifo,
                                uint32_t ownerPid)
{
    // The label sits in single quotes inside the double-quoted source_properties. This is why
    // ArgumentSafeLabel removes both quote kinds.
    return "source_name=" + name + " file='" + fifo + "' format=float32le rate=48000 channels=2 " +
           "channel_map=front-left,front-right source_properties=\"device.description='" + ArgumentSafeLabel(label) +
           "' media.class=Audio/Source priority.session=-1000 device.icon_name=audio-input-microphone " + kOwnerKey +
           std::to_string(ownerPid) + "\"";
}

bool ReadPipeSourceOwner(const std::string& arguments, uint32_t* ownerPid, std::string* name)
{
    const std::string pid = WordAfter(arguments, kOwnerKey);
    // The limit of 10 digits keeps stoull from going out of range, and the digit check keeps it
    // from throwing.
    if (pid.empty() || pid.size() > 10 || pid.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const unsigned long long value = std::stoull(pid);
    // For example, "4294967296" passes the digit checks but is over 32 bits, and 0 never names a
    // process, so both are refused.
    if (value == 0 || value > 0xFFFFFFFFull) {
        return false;
    }
    *ownerPid = static_cast<uint32_t>(value);
    *name = WordAfter(arguments, "source_name=");
    // A module without source_name= is not counted as one of ours.
    return !name->empty();
}
