#pragma once

#include "core/lumi_error.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace lumi {

// A failed recording: the text the user reads, plus where it came from. Domain
// "mic" with code 1 (access refused) or 2 (the recorder did not start) for the
// recorder's own failures; the platform's domain and code for the others.
class MicError : public LumiError {
public:
    MicError(std::string errorDomain, int errorCode, const std::string& message)
        : LumiError(message), domain(std::move(errorDomain)), code(errorCode) {}

    std::string domain;
    int code;
};

// Short clips from the default microphone (or from the GStreamer source that
// LUMITONE_MIC_SOURCE describes) for song recognition. No state between calls.
namespace Mic {

inline constexpr const char* kRefused = "Нужен доступ к микрофону (Системные настройки → Конфиденциальность)";
inline constexpr const char* kNotStarted = "Микрофон не включился";

// The Base64 text of a whole clip, or why there is none.
struct Outcome {
    std::optional<std::string> value;
    std::optional<MicError> error;
    explicit operator bool() const { return value.has_value(); }
};

// The length of the clip, in seconds, recorded for a request of `seconds`.
std::int64_t clamp(std::int64_t seconds);

// Records clamp(seconds) seconds of mono 44.1 kHz AAC at 64 kbit/s in an MPEG-4
// file under the temporary directory and hands over the whole file as Base64
// (standard alphabet, padded, one line). Returns at once; the recording runs on a
// thread of its own and `done` is called exactly once, on that thread. The file
// is removed on every way out.
void record(std::int64_t seconds, std::function<void(Outcome)> done);

// Removes the clips ("listen-….m4a") a crash left in `folder` (the temporary
// folder): this user's, and older than any recording still under way can be.
int sweepClips(const std::string& folder);

}  // namespace Mic

}  // namespace lumi
