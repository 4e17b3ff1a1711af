// A listener's measures of captured audio (32-bit float, stereo, 48 kHz): the level of one tone,
// the peak, runs of digital silence.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

constexpr double kRate = 48000.0;
constexpr size_t kPacketFrames = 480;
// Goertzel blocks of 40 ms (see PowerDb).
constexpr size_t kBlock = 1920;

// One channel (0 left, 1 right) of the capture, from `from` seconds to `to` seconds.
std::vector<float> Channel(const std::string& bytes, size_t channel, double from, double to);
// The left channel.
std::vector<float> Left(const std::string& bytes, double from, double to);
// Goertzel over Hann-windowed blocks of kBlock frames, powers summed: the power of one frequency in
// dB (relative; -300 for none). Summing per block keeps a phase jump (a padded gap) from cancelling
// the tone, and the window keeps a neighbouring tone's leakage far below the 30 dB margins.
double PowerDb(const std::vector<float>& samples, double frequency);
// The same measure for a steady tone of amplitude 0.3 (the players' level) over `samples` frames.
double ReferenceDb(size_t samples);
float Peak(const std::vector<float>& samples);
// Seconds into `samples` of the first block (in steps of 10 ms) holding `frequency` at no less than
// a tenth of the players' amplitude; -1 if none.
double OnsetSeconds(const std::vector<float>& samples, double frequency);
// The longest run of samples that are exactly zero (digital silence) in `samples`, in seconds.
double LongestSilenceSeconds(const std::vector<float>& samples);
