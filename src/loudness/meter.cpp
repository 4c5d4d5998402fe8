/*
 * Turns stereo samples into one gated loudness figure. `add` filters each channel and reduces the
 * signal to one power per block; `integrated` works from those stored powers alone, so it can be
 * called between pieces.
 */
#include "loudness/meter.h"

#include <cmath>

namespace lumi::Loudness {

void Meter::add(const float* samples, std::size_t count) {
    // Work on local copies so the state stays in registers across the piece.
    Filter l1 = left1_, l2 = left2_, r1 = right1_, r2 = right2_;
    std::size_t n = n_;
    double s = s_;
    for (std::size_t i = 0; i + 1 < count; i += 2) {
        double yL = l2.step(l1.step(static_cast<double>(samples[i])));
        double yR = r2.step(r1.step(static_cast<double>(samples[i + 1])));
        s = (s + yL * yL) + yR * yR;
        if (++n == blockFrames) {
            blocks_.push_back(s / blockFrames);
            n = 0;
            s = 0;
        }
    }
    left1_ = l1, left2_ = l2, right1_ = r1, right2_ = r2;
    n_ = n;
    s_ = s;
}

namespace {
double lufs(double power) { return -0.691 + 10 * std::log10(power); }
}  // namespace

std::optional<double> Meter::integrated() const {
    std::vector<double> loud;
    double sum = 0;
    for (double z : blocks_) {
        // A silent block has power 0, whose logarithm is minus infinity, so it fails this gate.
        if (lufs(z) > -70) {
            loud.push_back(z);
            sum += z;
        }
    }
    if (loud.empty()) return std::nullopt;
    // The mean is of powers, not decibels: 0.01 and 0.03 average 0.02, about -17.7, so this gate
    // sits near -27.7.
    double relative = lufs(sum / loud.size()) - 10;
    double kept = 0;
    std::size_t count = 0;
    for (double z : loud) {
        if (lufs(z) > relative) {
            kept += z;
            ++count;
        }
    }
    if (count == 0) return std::nullopt;
    return lufs(kept / count);
}

}  // namespace lumi::Loudness
