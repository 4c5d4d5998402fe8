#pragma once

#include <gst/gst.h>

namespace lumi::GainStage {

// The element's factory name, registered on the first make().
inline constexpr const char* factoryName = "lumigain";

// How long a change of the gain takes while audio plays: long enough that no
// step is heard, short enough to feel immediate.
inline constexpr double rampSeconds = 0.05;

// A new output gain stage (a floating reference) for 32-bit float audio in the
// machine's byte order; other formats pass untouched. A change of the gain
// ramps linearly over rampSeconds, except before the first buffer after a start
// or a new item, where the first sample already has it. Initialises GStreamer
// when nobody has yet.
GstElement* make();

// The gain to ramp to (0 to 1). Any thread.
void set(GstElement* stage, float gain);
// The gain to take at once, from the next buffer on: for audio nobody heard yet.
void jump(GstElement* stage, float gain);
// The gain from the first sample of the next stream group (the item that
// follows without a gap), taken at once at its stream start; negative: none.
void setForNext(GstElement* stage, float gain);
// Whether audio went through since the stage started.
bool touched(GstElement* stage);
// The gain the last processed sample had, for tests.
float heard(GstElement* stage);

}  // namespace lumi::GainStage
