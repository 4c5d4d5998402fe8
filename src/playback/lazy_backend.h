#pragma once

#include "playback/media_backend.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace lumi {

// A media backend that makes the real one only when something is to be played.
// Making GStreamer's pipeline initialises GStreamer, which on a first start (or
// after a plugin update) scans every plugin: that belongs to the first play, not
// to the launch of the window. Settings given before then are kept and handed on.
class LazyBackend final : public MediaBackend {
public:
    using Make = std::function<std::unique_ptr<MediaBackend>()>;

    explicit LazyBackend(Make make) : make_(std::move(make)) {}

    bool made() const { return real_ != nullptr; }

    std::shared_ptr<MediaItem> makeItem(const std::string& location) override { return real().makeItem(location); }
    void replaceItem(std::shared_ptr<MediaItem> item) override {
        if (item || real_) real().replaceItem(std::move(item));
    }
    std::shared_ptr<MediaItem> currentItem() const override { return real_ ? real_->currentItem() : nullptr; }
    double currentTime() const override { return real_ ? real_->currentTime() : 0.0 / 0.0; }
    TimeControl timeControl() const override { return real_ ? real_->timeControl() : TimeControl::Paused; }

    void play() override { real().play(); }
    void pause() override {
        if (real_) real_->pause();
    }
    void seek(double seconds) override { real().seek(seconds); }
    void seekExactly(double seconds, SeekDone done) override { real().seekExactly(seconds, std::move(done)); }

    void setVolume(float volume) override {
        volume_ = volume;
        if (real_) real_->setVolume(volume);
    }
    void setDefaultRate(float rate) override {
        defaultRate_ = rate;
        if (real_) real_->setDefaultRate(rate);
    }
    void setRate(float rate) override {
        // Nothing plays yet: the rate matters from the first play on.
        if (real_) real_->setRate(rate);
        else defaultRate_ = rate;
    }

    LoopId addLoop(double from, double to, Callback looped) override {
        return real_ ? real_->addLoop(from, to, std::move(looped)) : 0;
    }
    void removeLoop(LoopId id) override {
        if (real_) real_->removeLoop(id);
    }

    void setNext(std::shared_ptr<MediaItem> item, float volume) override {
        if (real_) real_->setNext(std::move(item), volume);
    }
    void watchAdvance(Advanced advanced) override {
        advanced_ = advanced;
        if (real_) real_->watchAdvance(std::move(advanced));
    }

    void watchTimeControl(Callback changed) override {
        timeControlChanged_ = changed;
        if (real_) real_->watchTimeControl(std::move(changed));
    }
    void watchEnd(Ended ended) override {
        ended_ = ended;
        if (real_) real_->watchEnd(std::move(ended));
    }

private:
    MediaBackend& real() {
        if (!real_) {
            real_ = make_();
            if (volume_) real_->setVolume(*volume_);
            if (defaultRate_) real_->setDefaultRate(*defaultRate_);
            if (timeControlChanged_) real_->watchTimeControl(timeControlChanged_);
            if (ended_) real_->watchEnd(ended_);
            if (advanced_) real_->watchAdvance(advanced_);
        }
        return *real_;
    }

    Make make_;
    std::unique_ptr<MediaBackend> real_;
    std::optional<float> volume_;
    std::optional<float> defaultRate_;
    Callback timeControlChanged_;
    Ended ended_;
    Advanced advanced_;
};

}  // namespace lumi
