#pragma once

#include <gst/gst.h>

namespace lumi::Varispeed {

// The element's factory name, registered on the first make().
inline constexpr const char* factoryName = "lumivarispeed";

// A new varispeed stage (a floating reference) for 32-bit float interleaved
// audio. It plays the stream at a live speed, changed without a flush: at the
// next buffer it hands on a new segment that continues the running time where
// the old speed left it, the track position where the stream is. When the stage
// does not keep the pitch it resamples the audio properly (the pitch follows
// the speed) and hands on segments of rate 1 whose applied rate carries the
// speed, so the sink's positions stay in track time. When it keeps the pitch it
// passes the audio through with the speed as the segment's rate, for a time
// stretcher after it (scaletempo). Segments from upstream are expected at rate 1.
GstElement* make();

// The speed, from any thread; heard from the next buffer on.
void setRate(GstElement* stage, double rate);

// Keep the pitch (leave the rate to the stage after this one). Read at the next
// segment from upstream, so a change needs a flushing seek to be heard.
void setKeepPitch(GstElement* stage, bool keep);

}  // namespace lumi::Varispeed
