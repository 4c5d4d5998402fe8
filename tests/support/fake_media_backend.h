#pragma once

#include "core/dispatcher.h"
#include "playback/media_backend.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumi::test {

class FakeMediaBackend;

// An item whose status the test sets. Records what the player asked of it.
class FakeMediaItem final : public MediaItem {
public:
    explicit FakeMediaItem(std::string where) : location(std::move(where)) {}

    Status status() const override { return status_; }
    double duration() const override { return duration_; }
    void setForwardBuffer(double seconds) override { forwardBuffer = seconds; }
    void setKeepPitch(bool keep) override { keepPitch.push_back(keep); }
    void attachEqualizer() override { ++equalizerAttached; }
    void watchStatus(Changed changed) override { changed_ = std::move(changed); }
    void setRestart(Restart from) override { restart = std::move(from); }

    // Sets the status (and the duration, when given) and reports the change.
    void setStatus(Status status, std::optional<double> duration = std::nullopt);
    void ready(double duration) { setStatus(Status::ReadyToPlay, duration); }
    void fail() { setStatus(Status::Failed); }
    bool watched() const { return static_cast<bool>(changed_); }

    const std::string location;
    double forwardBuffer = -1;
    std::vector<bool> keepPitch;
    int equalizerAttached = 0;
    Restart restart;

private:
    friend class FakeMediaBackend;
    Status status_ = Status::Unknown;
    double duration_ = 0;
    Changed changed_;
    FakeMediaBackend* backend_ = nullptr;  // while current
};

// A media player on virtual time: the current item's position advances with the
// dispatcher's clock at the rate while it plays (wanted, and the item ready and
// not stalled); it pauses at the end of the item and reports the end. Callbacks
// are posted to the dispatcher, like a real backend's hops to the main thread.
class FakeMediaBackend final : public MediaBackend {
public:
    struct Seek {
        double seconds;
        bool exact;
    };
    struct Loop {
        double from;
        double to;
    };

    explicit FakeMediaBackend(Dispatcher& dispatcher) : dispatcher_(dispatcher) {}
    ~FakeMediaBackend() override;

    std::shared_ptr<MediaItem> makeItem(const std::string& location) override;
    void replaceItem(std::shared_ptr<MediaItem> item) override;
    std::shared_ptr<MediaItem> currentItem() const override { return current_; }
    double currentTime() const override;
    TimeControl timeControl() const override;
    void play() override;
    void pause() override;
    void seek(double seconds) override;
    void seekExactly(double seconds, SeekDone done) override;
    void setVolume(float volume) override { volumes.push_back(volume); }
    void setDefaultRate(float rate) override {
        defaultRates.push_back(rate);
        defaultRate_ = rate;
    }
    void setRate(float rate) override;
    LoopId addLoop(double from, double to, Callback looped) override;
    void removeLoop(LoopId id) override;
    void watchTimeControl(Callback changed) override { timeControlChanged_ = std::move(changed); }
    void watchEnd(Ended ended) override { ended_ = std::move(ended); }

    // A stream that stops delivering (true) or recovers (false).
    void stall(bool stalled);
    // The current item as the fake it is, or null.
    FakeMediaItem* current() const { return static_cast<FakeMediaItem*>(current_.get()); }
    float volume() const { return volumes.empty() ? 1.0f : volumes.back(); }
    bool wantsPlay() const { return wantsPlay_; }
    float playingRate() const { return rate_; }
    const std::map<LoopId, Loop>& loops() const { return loops_; }

    std::vector<std::shared_ptr<FakeMediaItem>> items;  // every item made, in order
    std::vector<std::shared_ptr<MediaItem>> replaced;   // every replaceItem argument
    std::vector<Seek> seeks;
    std::vector<float> volumes;
    std::vector<float> defaultRates;
    std::vector<float> rates;  // setRate calls
    int plays = 0;
    int pauses = 0;

private:
    friend class FakeMediaItem;
    struct ActiveLoop {
        Loop loop;
        Callback looped;
    };

    bool moving() const;
    // Folds the time elapsed since the last change into the position.
    void fold();
    // After every change: reports a new time-control status and schedules the next
    // boundary (loop end or item end).
    void settle();
    void boundary();

    Dispatcher& dispatcher_;
    std::shared_ptr<MediaItem> current_;
    double position_ = 0;
    Dispatcher::Duration anchor_{0};
    bool wantsPlay_ = false;
    bool stalled_ = false;
    float defaultRate_ = 1;
    float rate_ = 1;
    TimeControl reported_ = TimeControl::Paused;
    Dispatcher::TimerId boundary_ = 0;
    LoopId nextLoop_ = 1;
    std::map<LoopId, Loop> loops_;
    std::map<LoopId, Callback> looped_;
    Callback timeControlChanged_;
    Ended ended_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace lumi::test
