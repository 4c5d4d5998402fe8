#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>

namespace lumi::Loudness {

// A piece of decoded audio: `count` floats, interleaved left, right.
using Chunk = std::function<void(const float* samples, std::size_t count)>;

// Decodes the first audio track of `file` to interleaved stereo 32-bit float at
// 48 kHz and hands it to `chunk` piece by piece, as it is decoded (memory stays
// small whatever the length). Returns false when the file is not a regular file,
// or no audio track was found within `trackLimit`; a failure after the first
// audio has been found just ends the stream, and returns true. A `stop` that
// answers true (asked between packets) ends the decoding early, as a damaged
// file would: the caller that gave it knows the stream is short.
bool decode(const std::filesystem::path& file, const Chunk& chunk,
            std::chrono::milliseconds trackLimit = std::chrono::seconds(10), const std::function<bool()>& stop = {});

}  // namespace lumi::Loudness
