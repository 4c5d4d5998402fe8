#pragma once

#include "playback/equalizer.h"

#include <gst/gst.h>

namespace lumi::EqualizerStage {

// The element's factory name, registered on the first make().
inline constexpr const char* factoryName = "lumiequalizer";

// A new equalizer stage (a floating reference) fed from `settings`, which must
// outlive it. It belongs in the audio-sink bin, after the player's queues, so a
// change of the gains is heard at once. It filters 32-bit float audio in the
// machine's byte order and passes every other format through untouched; it stays
// a pass-through until EqualizerSettings::attach turns it on for an item.
// Initialises GStreamer when nobody has yet.
GstElement* make(EqualizerSettings& settings);

// Whether the stage stays on (or turns on) for the item that follows the
// current one without a gap, from its first sample; without this call the next
// item plays through it untouched. Any thread.
void armNext(GstElement* stage, bool on);

// Whether `stage` is turned on for the current (or next) item.
bool attached(GstElement* stage);

}  // namespace lumi::EqualizerStage
