#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace lumi::Loudness {

// One biquad section in direct form I (a0 = 1).
struct Filter {
    double b0, b1, b2;
    double a1, a2;
    double x1 = 0, x2 = 0;
    double y1 = 0, y2 = 0;

    double step(double x) {
        double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// The K-weighting of ITU-R BS.1770 at 48 kHz, as the standard tabulates it:
// the head's high shelf, then the RLB high-pass.
inline constexpr Filter shelf{1.53512485958697, -2.69169618940638, 1.19839281085285, -1.69065929318241,
                              0.73248077421585};
inline constexpr Filter highPass{1.0, -2.0, 1.0, -1.99004745483398, 0.99007225036621};

// Frames in one 400 ms block at 48 kHz.
inline constexpr std::size_t blockFrames = 19200;

// The gated integrated loudness of 48 kHz stereo audio, fed in pieces.
// Blocks of 400 ms do not overlap; a partial block at the end is dropped.
class Meter {
public:
    // Consecutive left, right pairs of `count` floats; a lone float at the end
    // of the piece is ignored.
    void add(const float* samples, std::size_t count);
    // LUFS, or none when no block passes both gates.
    std::optional<double> integrated() const;
    // The mean square of the weighted signal, summed over both channels, of each
    // complete block so far.
    const std::vector<double>& blocks() const { return blocks_; }

private:
    Filter left1_ = shelf, left2_ = highPass, right1_ = shelf, right2_ = highPass;
    std::size_t n_ = 0;
    double s_ = 0;
    std::vector<double> blocks_;
};

}  // namespace lumi::Loudness
