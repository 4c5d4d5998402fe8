/*
 * Shapes what is heard: one output gain built from four factors (user volume, loudness level,
 * fade, sleep ramp), plus equalizer, loop and speed. The factors are kept apart, and applyVolume
 * multiplies them for the backend, so one effect can change without knowing the others. Fade and
 * sleep advance by dispatcher timers, while the level may arrive later from a loudness
 * measurement. Delayed callbacks hold a weak reference and check it before they touch the player.
 * Changes that alter how the next track starts end in queueNext, which hands the backend a fresh
 * start volume.
 */
#include "playback/player.h"

#include "playback/now_playing.h"

#include <algorithm>
#include <cmath>

namespace lumi {

namespace {

constexpr double kTargetLufs = -14;
constexpr double kMostAttenuation = -10;  // dB
constexpr double kLongestFadeIn = 2.5;
constexpr double kFadeStartGain = 0.15;
constexpr double kFadeStep = 0.1;
constexpr double kSleepStep = 0.5;

Dispatcher::Duration millis(double seconds) { return Dispatcher::fromSeconds(seconds); }

}  // namespace

// The cube gives finer control at the quiet end: a volume of 0.5 becomes a gain of 0.125, while 0
// and 1 stay as they are.
float Player::volumeGain() const {
    if (muted_) return 0;
    auto v = static_cast<float>(volume_);
    return v * v * v;
}

void Player::applyVolume() { av_->setVolume(sleepGain_ * fadeGain_ * levelGain_ * volumeGain()); }

void Player::setVolume(std::optional<double> volume, std::optional<bool> muted) {
    // std::clamp would let NaN through, so NaN is dropped here and the old volume stays.
    if (volume && !std::isnan(*volume)) volume_ = std::clamp(*volume, 0.0, 1.0);
    if (muted) muted_ = *muted;
    applyVolume();
    // Centers get the volume setting itself, not the cubed gain. Muting reports 0 but leaves
    // volume_ alone, so unmuting brings the old volume back.
    for (const auto& center : centers_) center->volumeChanged(muted_ ? 0 : volume_);
    queueNext();
    save();
    sendState();
}

// Sets the fade gain for the present position and arms a one-shot timer that calls it again. Any
// call replaces the pending timer, so it can be repeated freely after a change. While paused no
// timer runs, so whoever starts playback must call it.
void Player::watchFade(std::optional<double> at) {
    dispatcher_.cancel(fadeTimer_);
    fadeTimer_ = 0;
    if (!(fadeSeconds_ > 0) || !playing_) {
        fadeGain_ = 1;
        return applyVolume();
    }

    double d = currentDuration();
    double pos = at ? *at : position();
    double f = fadeSeconds_;
    double r = rate_;
    // Wall-clock seconds at the current speed.
    double elapsed = pos / r;
    double remaining = (d - pos) / r;
    double fadeIn = std::min(f, kLongestFadeIn);

    double gain;
    double delay;
    // Tested before the fade-in, so the end of a track wins. With f = 4 the track must be longer
    // than 12 seconds, and 1 second before the end the gain is 0.25. An unknown duration of 0 gets
    // no fade-out.
    if (d > 3 * f && remaining < f) {
        gain = std::clamp(remaining / f, 0.0, 1.0);
        delay = kFadeStep;
    } else if (elapsed < fadeIn) {
        // With f = 12 the fade-in is cut to 2.5 seconds; halfway, at 1.25, the gain is 0.15 + 0.85
        // * 0.5 = 0.575.
        gain = std::clamp(kFadeStartGain + (1 - kFadeStartGain) * elapsed / fadeIn, 0.0, 1.0);
        delay = kFadeStep;
    } else {
        gain = 1;
        // Wake when the fade-out should begin, and at least every 5 seconds.
        delay = d > 0 ? std::clamp(remaining - f, kFadeStep, 5.0) : 1.0;
    }
    fadeGain_ = static_cast<float>(gain);
    applyVolume();
    fadeTimer_ = dispatcher_.after(millis(delay), [this, self = Weak(self_)] {
        if (!self.lock()) return;
        fadeTimer_ = 0;
        watchFade();
    });
}

void Player::setFade(double seconds) {
    fadeSeconds_ = std::isnan(seconds) ? 0 : std::clamp(seconds, 0.0, 12.0);
    watchFade();
    queueNext();
}

void Player::applyLevel() {
    const Track* track = current();
    // One change of the gain, straight to the known value.
    std::optional<float> known = level_ && track ? knownLevel(*track) : std::nullopt;
    levelGain_ = known.value_or(1.0f);
    applyVolume();
    if (!level_ || !track || known) return;
    std::string id = track->id();
    fetch(*track, [this, self = Weak(self_), id](FileResult result) {
        if (!self.lock() || !result.value) return;
        // The callback runs on another thread, so it only carries the raw pointer along; the
        // pointer is used on the dispatcher, after the lock.
        sources_.measure(id, *result.value, [self, id, dispatcher = &dispatcher_, player = this](std::optional<double> lufs) {
            // Arrives on the loudness worker.
            dispatcher->post([self, id, player, lufs] {
                if (!self.lock()) return;
                // Gain first, then release, so a held first sample already has its level. A failed
                // measurement releases it too.
                if (lufs) player->applyLevelValue(id, *lufs);
                player->releaseFirstSample(id);
            });
        });
    });
}

// Only turns loud tracks down: -8 LUFS is 6 dB over the target and gives about 0.5, -2 LUFS stops
// at the -10 dB limit with about 0.32, and -20 LUFS stays at 1.
float Player::levelFor(double lufs) {
    double d = kTargetLufs - lufs;
    return d < 0 ? static_cast<float>(std::pow(10.0, std::max(d, kMostAttenuation) / 20)) : 1.0f;
}

std::optional<float> Player::knownLevel(const Track& track) const {
    if (auto known = sources_.remembered(track.id())) return levelFor(*known);
    // What the file's own loudness tags say, as the music module read them.
    auto tagged = track.raw().find("loudness");
    if (tagged != track.raw().end() && tagged->is_number()) {
        double lufs = tagged->get<double>();
        if (std::isfinite(lufs)) return levelFor(lufs);
    }
    return std::nullopt;
}

// Must agree with what watchFade and applyLevel give at position 0, or the gain jumps when the
// queued track takes over.
float Player::startVolume(const Track& track) const {
    float level = level_ ? knownLevel(track).value_or(1.0f) : 1.0f;
    float fade = fadeSeconds_ > 0 ? static_cast<float>(kFadeStartGain) : 1.0f;
    return sleepGain_ * fade * level * volumeGain();
}

// A nonzero levelWait_ means load() is holding the start. The id check keeps a late measurement of
// an earlier track from releasing this one.
void Player::releaseFirstSample(const std::string& id) {
    const Track* track = current();
    if (!levelWait_ || !track || track->id() != id) return;
    dispatcher_.cancel(levelWait_);
    levelWait_ = 0;
    if (playing_) av_->play();
    sendState();
}

void Player::applyLevelValue(const std::string& id, double lufs) {
    const Track* track = current();
    if (!track || track->id() != id || !level_) return;
    levelGain_ = levelFor(lufs);
    applyVolume();
}

void Player::setEffects(const std::vector<double>& bands, bool level) {
    bool wasFlat = eq_.flat();
    eq_.set(bands);
    level_ = level;
    // Needed only when leaving flat: items made while the equalizer is not flat get it attached
    // when they are created.
    if (wasFlat && !eq_.flat()) {
        if (auto item = av_->currentItem()) item->attachEqualizer();
    }
    applyLevel();
    queueNext();
}

void Player::stopSleep() {
    dispatcher_.cancel(sleeper_);
    dispatcher_.cancel(fader_);
    sleeper_ = 0;
    fader_ = 0;
}

void Player::sleep(double seconds) {
    stopSleep();
    sleepGain_ = 1;
    applyVolume();
    if (!(seconds > 0)) return;
    // The ramp takes the last half of the time, at most 30 seconds: 20 seconds play 10 and fade
    // 10, 600 play 570 and fade 30.
    double ramp = std::min(seconds * 0.5, 30.0);
    sleeper_ = dispatcher_.after(millis(seconds - ramp), [this, self = Weak(self_), ramp] {
        if (!self.lock()) return;
        sleeper_ = 0;
        sleepRamp_ = ramp;
        sleepLeft_ = ramp;
        fader_ = dispatcher_.every(millis(kSleepStep), [this, self] {
            if (!self.lock()) return;
            sleepLeft_ -= kSleepStep;
            sleepGain_ = static_cast<float>(std::max(sleepLeft_ / sleepRamp_, 0.0));
            applyVolume();
            if (sleepLeft_ <= 0) {
                dispatcher_.cancel(fader_);
                fader_ = 0;
                // Playback stops before the gain returns to 1; the other order would let full
                // volume through.
                setPlaying(false);
                sleepGain_ = 1;
                applyVolume();
            }
        });
    });
}

void Player::setLoop(double from, double to) {
    if (loopObserver_) av_->removeLoop(loopObserver_);
    loopObserver_ = 0;
    if (from < to) {
        loopObserver_ = av_->addLoop(from, to, [this, self = Weak(self_)] {
            if (self.lock()) later([this] { seekDone(); });
        });
    }
}

void Player::setSpeed(float rate, bool keepPitch) {
    // A value that is not a number ends at the lower bound.
    rate_ = rate >= 0.5f ? std::min(rate, 2.0f) : 0.5f;
    keepPitch_ = keepPitch;
    av_->setDefaultRate(rate_);
    if (auto item = av_->currentItem()) item->setKeepPitch(keepPitch_);
    if (playing_) av_->setRate(rate_);
    // Fades are timed in wall-clock seconds, so a new speed moves the start of the fade-out.
    watchFade();
    queueNext();
    nowPlaying();
    // A speed set from outside the page (the desktop's media controls) reaches it.
    sendState();
}

}  // namespace lumi
