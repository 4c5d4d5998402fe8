#pragma once

// Decodes a short recording (any container and codec FFmpeg reads: the player sends
// AAC in MP4) from memory to mono at the fingerprints' sample rate.

#include <optional>
#include <string>
#include <vector>

namespace lumi::service {

// Nothing when the bytes are not audio FFmpeg can read. Stops after maxSeconds.
std::optional<std::vector<float>> decodeClip(const std::string& bytes, double maxSeconds);

}  // namespace lumi::service
