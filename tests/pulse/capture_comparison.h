// Two captures of one played signal read against each other, frame by frame, and against the
// signal as it was played, for the continuity tests. Captures are interleaved stereo floats.
//
// The server's own recording client (the reference) witnesses what the server put into the stream:
// where harkwire and it hold the same frames, harkwire holds what the server delivered. A PipeWire
// client whose thread is held up past a graph cycle misses that cycle, so under load each capture
// lacks a few cycles, never the same ones. Where the reference lacks a stretch that harkwire has,
// it cannot witness it: that stretch is read against the played signal itself, and must hold the
// played frames that belong there, in order, with both channels in place, and no silence but whole
// graph cycles (what the server plays for a player that missed its turn). Only after silence both
// captures hold at the same place may the played signal go on later: the server may drop what the
// player sent late, and then both lack it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

using Frames = std::vector<float>; // interleaved stereo

inline constexpr size_t kOneMs = 48;
// Frames that must agree after a parting before the two captures are taken to agree again.
inline constexpr size_t kAgreeFrames = 256;
// The tone agrees with itself 16,000 frames on (147 of its periods), so its skips, and where a
// stretch of it is in the played signal, are known only to that; the sweep never agrees with
// itself shifted.
// Ten seconds: on a heavily loaded machine pw-record was seen to lose 1.2 s at once, next to
// 0.85 s of silence the server played for a starved player.
inline constexpr size_t kMaxSkipFrames = 480000;
// Samples that differ by no more than this are the same (a server may carry them as 16-bit).
inline constexpr float kSameSample = 1e-4f;

// A stretch of a capture as the played signal shows it.
struct Stretch {
    enum Kind { Played, Swapped, Silence, Unplayed };
    Kind kind;
    size_t from, to;       // capture frames [from, to)
    size_t playedFrom = 0; // Played, Swapped: the played frame at `from`
};

// Reads capture frames [from, to) against the played signal. `near` is the played frame expected
// at `from`: among played frames that fit equally (a steady tone repeats itself), the nearest wins.
std::vector<Stretch> Locate(const Frames& capture, size_t from, size_t to, const Frames& played, size_t near);
// "frames 100..2147: played frames 5000..7047; 2148..4195: silence; ..."
std::string Describe(const std::vector<Stretch>& stretches);

struct Comparison {
    bool aligned = true;    // false: no agreement within kMaxSkipFrames after `at`
    size_t at = 0;          // harkwire's frame (from its first sound) of the last parting
    size_t lost = 0;        // frames of sound the reference has and harkwire does not
    size_t firstLost = 0;
    std::string lostThere;  // what each capture holds at the first of them
    std::vector<size_t> onlyHarkwireSilent; // runs of silence (1 ms or more) harkwire alone has
    std::vector<size_t> onlyHarkwireSound;  // stretches of sound the reference lost
    // Stretches the reference lost that harkwire holds and that are not what was played there
    // (frames lost, repeated, moved, a channel swapped, silence that is no whole cycle).
    std::vector<std::string> faults;
    // At a parting that does not heal, or at the first fault: what each capture holds there.
    std::string parting;
};

// Harkwire's capture read against the reference's, from the first sound in each. `played` is the
// signal as played (without the lead of silence). A graph cycle's length is read from the
// reference: a stretch it lost, or a run of silence it has; where it shows none (parec on
// PulseAudio loses nothing), no silence that harkwire alone has is allowed.
Comparison Compare(const Frames& harkwire, const Frames& reference, const Frames& played);
