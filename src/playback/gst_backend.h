#pragma once

#include "core/dispatcher.h"
#include "playback/equalizer.h"
#include "playback/media_backend.h"

#include <memory>
#include <string>

typedef struct _GstElement GstElement;

namespace lumi {

// The media player on GStreamer: one playbin, reused for every item, whose audio
// sink is a bin of our own: the equalizer stage, the speed stages (varispeed,
// then scaletempo for pitch-kept speed), a volume element and the output.
//
// Items: ReadyToPlay once the item has prerolled (it can be decoded), Failed on
// an error while it is current. A stream from a server that does not serve byte
// ranges plays from its start; a seek in it fails the item (the server cannot
// deliver what was asked), so the player's retries take over, unless the item
// can be restarted (MediaItem::setRestart): then the seek opens it anew there. Bus messages are
// taken on whatever thread posts them and handed to the dispatcher; every
// callback runs from there.
class GstBackend final : public MediaBackend {
public:
    // `sink`: a GStreamer sink description for the output; empty takes
    // LUMITONE_AUDIO_SINK, else autoaudiosink. `eq` must outlive the backend.
    GstBackend(Dispatcher& dispatcher, EqualizerSettings& eq, const std::string& sink = {});
    ~GstBackend() override;
    GstBackend(const GstBackend&) = delete;
    GstBackend& operator=(const GstBackend&) = delete;

    std::shared_ptr<MediaItem> makeItem(const std::string& location) override;
    void replaceItem(std::shared_ptr<MediaItem> item) override;
    std::shared_ptr<MediaItem> currentItem() const override;
    double currentTime() const override;
    TimeControl timeControl() const override;

    void play() override;
    void pause() override;
    void seek(double seconds) override;
    void seekExactly(double seconds, SeekDone done) override;

    void setVolume(float volume) override;
    void setDefaultRate(float rate) override;
    void setRate(float rate) override;

    LoopId addLoop(double from, double to, Callback looped) override;
    void removeLoop(LoopId id) override;

    void setNext(std::shared_ptr<MediaItem> item, float volume) override;
    void watchAdvance(Advanced advanced) override;

    void watchTimeControl(Callback changed) override;
    void watchEnd(Ended ended) override;

    // The URI that playbin gets for a location: a path becomes a file URI; an
    // address keeps its escapes and gets the bytes outside printable ASCII
    // percent-escaped, which stream addresses carry raw in titles and artists.
    static std::string uriFor(const std::string& location);

    // The playbin, for tests and benchmarks that look at the output.
    GstElement* pipeline() const;
    // The output element made from the sink description.
    GstElement* output() const;

    struct State;

private:
    std::shared_ptr<State> s_;
};

// The backend the player runs on: made on the first play (see LazyBackend).
std::unique_ptr<MediaBackend> makeGstBackend(Dispatcher& dispatcher, EqualizerSettings& eq);

}  // namespace lumi
