#pragma once

#include <gst/gst.h>

namespace lumi::Varispeed {

// The element's factory name, registered on the first make().
inline constexpr const char* factoryName = "lumivarispeed";

// A new varispeed stage (a floating reference) for 32-bit float interleaved
// audio. When a segment plays at a rate other than 1 and the stage does not keep
// the pitch, it takes that rate over: it resamples the audio properly (the pitch
// follows the speed) and hands on a segment of rate 1 whose applied rate carries
// the speed, so the sink's positions stay in track time. Otherwise it passes
// everything through untouched, leaving the rate to a time stretcher after it.
GstElement* make();

// Keep the pitch (leave the rate to the stage after this one). Read at the next
// segment, so a change needs a flushing seek to be heard.
void setKeepPitch(GstElement* stage, bool keep);

}  // namespace lumi::Varispeed
