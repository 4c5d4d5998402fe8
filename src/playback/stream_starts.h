#pragma once

#include <gst/gst.h>

namespace lumi {

// Tells a stream start that begins another stream (the next item played on through
// the same elements, as at a gapless join) from one that repeats the current
// stream's. Streaming thread only; `reset` when the element starts again.
class StreamStarts {
public:
    // True when `event` starts a stream other than the one seen last.
    bool another(GstEvent* event) {
        guint group = 0;
        bool hasGroup = gst_event_parse_group_id(event, &group);
        bool other = started_ && (!hasGroup || !hasGroup_ || group != group_);
        started_ = true;
        hasGroup_ = hasGroup;
        group_ = group;
        return other;
    }

    void reset() { started_ = false; }

private:
    bool started_ = false;  // a stream start has been seen since the element started
    bool hasGroup_ = false;
    guint group_ = 0;
};

}  // namespace lumi
