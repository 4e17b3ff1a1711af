/*
 * Reads interleaved stereo float capture bytes and measures them. Channel pulls one channel's
 * samples for a time span, PowerDb measures one frequency with a windowed Goertzel filter, and
 * ReferenceDb gives that measure's value for a full-level tone. OnsetSeconds compares PowerDb
 * against ReferenceDb to find where a tone starts, and LongestSilenceSeconds finds runs of exact
 * zeros.
 */
#include "tests/pulse/tone_measures.h"

#include <algorithm>
#include <cmath>
#include <cstring>

std::vector<float> Channel(const std::string& bytes, size_t channel, double from, double to)
{
    // Each frame is two 4-byte floats, so 8 bytes; a trailing partial frame is dropped, and
    // clamping to `frames` makes an out-of-range span empty.
    const size_t frames = bytes.size() / 8;
    const size_t first = std::min(frames, static_cast<size_t>(from * kRate));
    const size_t last = std::min(frames, static_cast<size_t>(to * kRate));
    std::vector<float> samples;
    for (size_t i = first; i < last; ++i) {
        float value;
        std::memcpy(&value, bytes.data() + i * 8 + channel * 4, sizeof value);
        samples.push_back(value);
    }
    return samples;
}

std::vector<float> Left(const std::string& bytes, double from, double to) { return Channel(bytes, 0, from, to); }

double PowerDb(const std::vector<float>& samples, double frequency)
{
    const double coefficient = 2.0 * std::cos(2.0 * M_PI * frequency / kRate);
    double total = 0;
    // A trailing partial block is skipped, so fewer than kBlock samples gives -300.
    for (size_t start = 0; start + kBlock <= samples.size(); start += kBlock) {
        double s1 = 0, s2 = 0;
        for (size_t i = 0; i < kBlock; ++i) {
            const double hann = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / (kBlock - 1));
            const double s0 = samples[start + i] * hann + coefficient * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        total += s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    }
    // The floor keeps log10 away from zero power.
    return total > 1e-30 ? 10.0 * std::log10(total) : -300.0;
}

double ReferenceDb(size_t samples)
{
    // 0.3 x 1920 / 4 = 144 per block.
    const double perBlock = 0.3 * static_cast<double>(kBlock) / 4.0; // amplitude x N/2 x Hann's gain 1/2
    // Only whole blocks count: 9600 samples give 5 blocks, 10 x log10(5 x 144²) ≈ 50.2 dB.
    return 10.0 * std::log10(static_cast<double>(samples / kBlock) * perBlock * perBlock);
}

float Peak(const std::vector<float>& samples)
{
    float peak = 0;
    for (float x : samples) {
        peak = std::max(peak, std::fabs(x));
    }
    return peak;
}

double OnsetSeconds(const std::vector<float>& samples, double frequency)
{
    // 20 dB below in power is a tenth of the amplitude.
    const double threshold = ReferenceDb(kBlock) - 20.0;
    // Blocks of 40 ms overlap, starting every 10 ms.
    for (size_t start = 0; start + kBlock <= samples.size(); start += kPacketFrames) {
        const std::vector<float> block(samples.begin() + static_cast<long>(start),
                                       samples.begin() + static_cast<long>(start + kBlock));
        if (PowerDb(block, frequency) >= threshold) {
            return static_cast<double>(start) / kRate;
        }
    }
    return -1;
}

double LongestSilenceSeconds(const std::vector<float>& samples)
{
    size_t longest = 0, run = 0;
    for (float x : samples) {
        // Only exact zeros extend a run; any nonzero sample resets it.
        run = x == 0.0f ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return static_cast<double>(longest) / kRate;
}
