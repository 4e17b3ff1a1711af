#include "tests/pulse/capture_comparison.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numeric>

namespace {

// Frames read at a time to say where in the played signal a capture is: more than a period of
// the tone, which at 441 Hz comes within 1.2e-4 of itself 3,483 frames on, except near its zeros.
constexpr size_t kFitFrames = 128;
// Past this much that fits nothing played, a frame is looked for only once in so many.
constexpr size_t kUnplayedStep = 64;

size_t Count(const Frames& x)
{
    return x.size() / 2;
}

bool Silent(const Frames& x, size_t i)
{
    return x[2 * i] == 0.0f && x[2 * i + 1] == 0.0f;
}

bool Same(const Frames& a, size_t i, const Frames& b, size_t j, bool swapped = false)
{
    const float left = swapped ? b[2 * j + 1] : b[2 * j];
    const float right = swapped ? b[2 * j] : b[2 * j + 1];
    return std::fabs(a[2 * i] - left) <= kSameSample && std::fabs(a[2 * i + 1] - right) <= kSameSample;
}

// The played frame nearest `near`, no further than `reach` from it, at which capture frames from
// `i` on fit: up to `most` of them, before `to` or the next silence.
bool Fit(const Frames& capture, size_t i, size_t to, const Frames& played, size_t near, size_t reach, size_t most,
         size_t* at, bool* swapped)
{
    const size_t pn = Count(played);
    size_t fit = 1;
    while (fit < most && i + fit < to && !Silent(capture, i + fit)) {
        ++fit;
    }
    near = std::min(near, pn);
    auto fits = [&](size_t q, bool swap) {
        if (q + fit > pn) {
            return false;
        }
        for (size_t k = 0; k < fit; ++k) {
            if (!Same(capture, i + k, played, q + k, swap)) {
                return false;
            }
        }
        return true;
    };
    reach = std::min(reach, std::max(near, pn - near));
    for (size_t d = 0; d <= reach; ++d) {
        for (const bool swap : {false, true}) {
            for (const size_t q : {near + d, near - d}) {
                if ((q == near + d || d <= near) && fits(q, swap)) {
                    *at = q;
                    *swapped = swap;
                    return true;
                }
            }
        }
    }
    return false;
}

std::string Range(size_t from, size_t to)
{
    return std::to_string(from) + ".." + std::to_string(to - 1);
}

// Whether `run` frames are a whole number of one of the cycles, to a frame.
bool WholeCycles(size_t run, const std::vector<size_t>& cycles)
{
    return std::any_of(cycles.begin(), cycles.end(), [&](size_t cycle) {
        if (cycle == 0) {
            return false;
        }
        const size_t whole = std::max<size_t>(1, (run + cycle / 2) / cycle);
        const size_t length = whole * cycle;
        return run + 1 >= length && run <= length + 1;
    });
}

} // namespace

std::vector<Stretch> Locate(const Frames& capture, size_t from, size_t to, const Frames& played, size_t near)
{
    std::vector<Stretch> stretches;
    to = std::min(to, Count(capture));
    const size_t pn = Count(played);
    size_t next = near; // the played frame expected at i, while a played stretch runs
    bool following = false;
    auto extend = [&](Stretch::Kind kind, size_t i) {
        if (!stretches.empty() && stretches.back().kind == kind && stretches.back().to == i &&
            (kind == Stretch::Silence || kind == Stretch::Unplayed)) {
            stretches.back().to = i + 1;
            return;
        }
        stretches.push_back({kind, i, i + 1});
    };
    for (size_t i = from; i < to; ++i) {
        Stretch* last = stretches.empty() ? nullptr : &stretches.back();
        if (following && next < pn && last != nullptr && last->to == i &&
            (last->kind == Stretch::Played || last->kind == Stretch::Swapped) &&
            Same(capture, i, played, next, last->kind == Stretch::Swapped)) {
            last->to = i + 1;
            ++next;
            continue;
        }
        if (Silent(capture, i)) {
            extend(Stretch::Silence, i);
            continue; // a stream that goes on after silence goes on where it was
        }
        size_t at = 0;
        bool swapped = false;
        const size_t expected = following ? next : near;
        // At the very frame expected, one frame is enough (a stretch may be as short as that);
        // anywhere else kFitFrames must fit (a tone comes close to itself elsewhere), looked for
        // once in kUnplayedStep frames of a stretch that fits nothing.
        const bool look = last == nullptr || last->kind != Stretch::Unplayed || (i - last->from) % kUnplayedStep == 0;
        if ((following && Fit(capture, i, to, played, expected, 0, 1, &at, &swapped)) ||
            (look && Fit(capture, i, to, played, expected, SIZE_MAX, kFitFrames, &at, &swapped))) {

            stretches.push_back({swapped ? Stretch::Swapped : Stretch::Played, i, i + 1, at});
            next = at + 1;
            following = true;
        } else {
            extend(Stretch::Unplayed, i);
        }
    }
    return stretches;
}

std::string Describe(const std::vector<Stretch>& stretches)
{
    std::string text;
    for (const Stretch& stretch : stretches) {
        text += text.empty() ? "" : "; ";
        text += Range(stretch.from, stretch.to) + ": ";
        const size_t length = stretch.to - stretch.from;
        switch (stretch.kind) {
        case Stretch::Played:
            text += "played frames " + Range(stretch.playedFrom, stretch.playedFrom + length);
            break;
        case Stretch::Swapped:
            text += "played frames " + Range(stretch.playedFrom, stretch.playedFrom + length) + " with the channels swapped";
            break;
        case Stretch::Silence:
            text += "silence";
            break;
        case Stretch::Unplayed:
            text += "nothing that was played";
            break;
        }
    }
    return text;
}

namespace {

// A stretch of harkwire's capture that the reference lacks: [from, to) in harkwire's frames.
struct Own {
    size_t from, to;
    size_t referenceAt; // the reference's frame there
};

// Where in the played signal a capture's frame `i` is about to be, its first sound being `first`:
// the played signal starts with a frame of 0, then sound, and the server's silence holds no played
// frames. Never past where it is, unless frames were repeated: a steady tone placed by this, to
// within its repeat, does not run off the end of the played signal.
size_t Near(const Frames& x, size_t first, size_t i)
{
    size_t silent = 0;
    for (size_t k = first; k < i; ++k) {
        silent += Silent(x, k);
    }
    return i >= first ? i - first + 1 - silent : 0;
}

// What harkwire holds around `at`, and the reference around `referenceAt`, against the played
// signal; frames are counted from each capture's first sound.
std::string Around(const Frames& h, size_t hFirst, size_t at, const Frames& r, size_t rFirst, size_t referenceAt,
                   const Frames& played)
{
    constexpr size_t kBefore = 2 * kFitFrames, kAfter = 4096;
    auto around = [&](const Frames& x, size_t first, size_t i) {
        const size_t from = std::max(first, i > kBefore ? i - kBefore : 0);
        std::vector<Stretch> stretches = Locate(x, from, i + kAfter, played, Near(x, first, from));
        for (Stretch& stretch : stretches) {
            stretch.from -= first, stretch.to -= first;
        }
        return Describe(stretches);
    };
    return "harkwire's frames " + around(h, hFirst, at) + " | the reference's frames " + around(r, rFirst, referenceAt);
}

// Why harkwire's frames [from, to), with the sound on either side, are not the played frames that
// belong there in order (silence being whole cycles); empty when they are. The other capture holds
// the same frames on either side of the stretch, so a run of silence wholly outside it is one both
// have at the same place: the played signal may go on later after it, for the server itself may
// drop what a player sent late once it has played silence in its place, and the other capture
// lacks those frames too (it goes on after the stretch, later still). Across silence that is
// wholly or partly the stretch's own, the played signal must go on where it left off.
std::string Misplaced(const Frames& h, size_t hFirst, size_t from, size_t to, const Frames& played,
                      const std::vector<size_t>& cycles)
{
    // With kFitFrames of sound on either side (harkwire and the reference agree there), so that
    // where the stretch starts and ends in the played signal is known.
    const size_t hn = Count(h);
    size_t first = from, end = std::min(to, hn);
    while (first > hFirst && Silent(h, first - 1)) {
        --first;
    }
    first = std::max(hFirst, first > kFitFrames ? first - kFitFrames : 0);
    while (first < from && Silent(h, first)) { // a frame of a tone at 0, not yet known as played
        ++first;
    }
    while (end < hn && Silent(h, end)) {
        ++end;
    }
    end = std::min(end + kFitFrames, hn);
    std::vector<Stretch> stretches = Locate(h, first, end, played, Near(h, hFirst, first));
    bool whole = true;
    size_t expected = SIZE_MAX;
    bool afterSharedSilence = false;
    for (const Stretch& stretch : stretches) {
        if (stretch.kind == Stretch::Silence) {
            whole = whole && WholeCycles(stretch.to - stretch.from, cycles);
            afterSharedSilence = stretch.to <= from || stretch.from >= to;
            continue;
        }
        const bool inOrder = expected == SIZE_MAX || stretch.playedFrom == expected ||
                             (afterSharedSilence && stretch.playedFrom > expected);
        afterSharedSilence = false;
        if (stretch.kind != Stretch::Played || !inOrder) {
            whole = false;
            break;
        }
        expected = stretch.playedFrom + (stretch.to - stretch.from);
    }
    if (whole) {
        return "";
    }
    for (Stretch& stretch : stretches) {
        stretch.from -= hFirst, stretch.to -= hFirst;
    }
    return "frames " + Range(from - hFirst, to - hFirst) + " (from the first sound), against the played signal: " + Describe(stretches);
}

} // namespace

Comparison Compare(const Frames& h, const Frames& r, const Frames& played)
{
    const size_t hn = Count(h), rn = Count(r);
    auto agree = [&](size_t i, size_t j) {
        for (size_t k = 0; k < kAgreeFrames && i + k < hn && j + k < rn; ++k) {
            if (!Same(h, i + k, r, j + k)) {
                return false;
            }
        }
        return true;
    };
    Comparison comparison;
    size_t hi = 0, ri = 0;
    while (hi < hn && Silent(h, hi)) {
        ++hi;
    }
    while (ri < rn && Silent(r, ri)) {
        ++ri;
    }
    const size_t hFirst = hi, rFirst = ri;
    std::vector<Own> own;
    std::vector<Own> differing; // stretches where both hold sound, not the same
    auto ownStretch = [&](size_t from, size_t to, size_t referenceAt) {
        if (!own.empty() && own.back().to == from) {
            own.back().to = to;
        } else {
            own.push_back({from, to, referenceAt});
        }
    };
    while (hi < hn && ri < rn) {
        if (Same(h, hi, r, ri)) {
            ++hi, ++ri;
            continue;
        }
        // Silence on one side where the other has sound is taken first, as a run of its own: the
        // server may have lost a stretch right after it, in that capture or the other.
        if (Silent(h, hi) != Silent(r, ri)) {
            const bool harkwireSide = Silent(h, hi);
            const Frames& x = harkwireSide ? h : r;
            size_t& at = harkwireSide ? hi : ri;
            const size_t from = at;
            while (at < Count(x) && Silent(x, at)) {
                ++at;
            }
            if (harkwireSide) {
                ownStretch(from, at, ri);
                if (at - from >= kOneMs) {
                    comparison.onlyHarkwireSilent.push_back(at - from);
                }
            }
            continue;
        }
        size_t hSkip = 0, rSkip = 0;
        bool found = false;
        for (size_t d = 1; d <= kMaxSkipFrames && !found; ++d) {
            const size_t skips[3][2] = {{d, 0}, {0, d}, {d, d}};
            for (const auto& skip : skips) {
                if (hi + skip[0] <= hn && ri + skip[1] <= rn && agree(hi + skip[0], ri + skip[1])) {
                    hSkip = skip[0], rSkip = skip[1], found = true;
                    break;
                }
            }
        }
        comparison.at = hi - hFirst;
        if (!found) {
            comparison.aligned = false;
            comparison.parting = Around(h, hFirst, hi, r, rFirst, ri, played);
            break;
        }
        // Both sides are sound here (silence was taken above), so what the reference skipped is
        // sound harkwire lacks, and what harkwire alone skipped is sound the reference lost. Where
        // both differ for a while, the one that holds what was played there is right: judged
        // below, once the server's cycles are known.
        if (hSkip == rSkip) {
            differing.push_back({hi, hi + hSkip, ri});
        } else if (rSkip > 0) {
            if (comparison.lost == 0) {
                comparison.firstLost = hi - hFirst;
                comparison.lostThere = Around(h, hFirst, hi, r, rFirst, ri, played);
            }
            comparison.lost += rSkip;
        } else if (hi != hFirst) { // at the first sound: the reference joined the stream late
            comparison.onlyHarkwireSound.push_back(hSkip);
            ownStretch(hi, hi + hSkip, ri);
        }
        hi += hSkip, ri += rSkip;
    }
    // The server's cycles, as the reference shows them: stretches it lost, runs of silence it has.
    std::vector<size_t> cycles = comparison.onlyHarkwireSound;
    size_t rLast = rn;
    while (rLast > rFirst && Silent(r, rLast - 1)) {
        --rLast;
    }
    for (size_t i = rFirst, run = 0; i < rLast; ++i) {
        if (!Silent(r, i) && run >= kOneMs) {
            cycles.push_back(run);
        }
        run = Silent(r, i) ? run + 1 : 0;
    }
    // Each is a whole number of cycles: so is what they have in common (one long loss beside a
    // few short ones).
    size_t common = 0;
    for (const size_t length : cycles) {
        common = std::gcd(common, length);
    }
    if (common >= kOneMs) {
        cycles.push_back(common);
    }
    for (const Own& stretch : differing) {
        const size_t length = stretch.to - stretch.from;
        if (Misplaced(h, hFirst, stretch.from, stretch.to, played, cycles).empty()) {
            continue;
        }
        if (comparison.lost == 0 || stretch.from - hFirst < comparison.firstLost) {
            comparison.firstLost = stretch.from - hFirst;
            comparison.lostThere = Around(h, hFirst, stretch.from, r, rFirst, stretch.referenceAt, played);
        }
        comparison.lost += length;
        if (Misplaced(r, rFirst, stretch.referenceAt, stretch.referenceAt + length, played, cycles).empty()) {
            comparison.faults.push_back("harkwire's " + Misplaced(h, hFirst, stretch.from, stretch.to, played, cycles) +
                                        "; the reference's hold what was played there");
            if (comparison.parting.empty()) {
                comparison.parting = Around(h, hFirst, stretch.from, r, rFirst, stretch.referenceAt, played);
            }
        }
    }
    for (const Own& stretch : own) {
        std::string why = Misplaced(h, hFirst, stretch.from, stretch.to, played, cycles);
        if (!why.empty()) {
            why = "harkwire's own " + why + "; the reference lacks them";
            if (comparison.faults.empty() && comparison.parting.empty()) {
                comparison.parting = Around(h, hFirst, stretch.from, r, rFirst, stretch.referenceAt, played);
            }
            comparison.faults.push_back(std::move(why));
        }
    }
    return comparison;
}
