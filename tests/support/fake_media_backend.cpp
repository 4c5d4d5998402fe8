/*
 * Simulates playback on the dispatcher's clock: the position is stored as of an anchor time and
 * extended by the elapsed time whenever it is read. A change that affects motion first folds that
 * elapsed time into the position, then alters the state, then settles, which re-anchors, reports a
 * changed time control and re-arms a single timer for the next loop end or item end. When that
 * timer fires, the position jumps back to a loop's start or playback stops at the end. Backend
 * callbacks are posted to the dispatcher, while an item's status callback runs directly inside
 * setStatus.
 */
#include "support/fake_media_backend.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lumi::test {

namespace {
constexpr double kEpsilon = 1e-6;
}

void FakeMediaItem::setStatus(Status status, std::optional<double> duration) {
    // Kept in a local because changed_ may replace the current item, which clears backend_; the
    // backend must still settle afterwards.
    FakeMediaBackend* backend = backend_;
    // Must come before the status changes: currentTime counts elapsed time only while the item is
    // ready, so folding later would lose what was played.
    if (backend) backend->fold();
    status_ = status;
    if (duration) duration_ = *duration;
    if (changed_) changed_();
    if (backend) backend->settle();
}

FakeMediaBackend::~FakeMediaBackend() {
    *alive_ = false;
    dispatcher_.cancel(boundary_);
    // Items are shared and can outlive the backend, so a later setStatus must find no backend to
    // call.
    for (auto& item : items) item->backend_ = nullptr;
}

std::shared_ptr<MediaItem> FakeMediaBackend::makeItem(const std::string& location) {
    auto item = std::make_shared<FakeMediaItem>(location);
    items.push_back(item);
    return item;
}

void FakeMediaBackend::replaceItem(std::shared_ptr<MediaItem> item) {
    fold();
    replaced.push_back(item);
    // The old item is detached before the new one is attached, so passing the same item again
    // leaves it attached.
    if (auto* old = current()) old->backend_ = nullptr;
    current_ = std::move(item);
    if (auto* now = current()) now->backend_ = this;
    position_ = 0;
    loops_.clear();
    looped_.clear();
    settle();
}

bool FakeMediaBackend::moving() const {
    if (!wantsPlay_ || stalled_ || !current_ || current_->status() != MediaItem::Status::ReadyToPlay) return false;
    double d = current_->duration();
    // An item without a positive duration has no end, so it keeps moving.
    return !(d > 0) || position_ < d;
}

double FakeMediaBackend::currentTime() const {
    if (!current_) return std::numeric_limits<double>::quiet_NaN();
    double t = position_;
    // With position 10, 4 s since the anchor and rate 1.5 this gives 16, which is then capped at
    // the duration.
    if (moving()) t += std::chrono::duration<double>(dispatcher_.now() - anchor_).count() * rate_;
    double d = current_->duration();
    return d > 0 ? std::min(t, d) : t;
}

void FakeMediaBackend::fold() {
    position_ = currentTime();
    // Without an item the time is NaN, which would spoil every later sum.
    if (std::isnan(position_)) position_ = 0;
    anchor_ = dispatcher_.now();
}

MediaBackend::TimeControl FakeMediaBackend::timeControl() const {
    if (!wantsPlay_) return TimeControl::Paused;
    if (current_ && current_->status() == MediaItem::Status::ReadyToPlay && !stalled_) return TimeControl::Playing;
    return TimeControl::WaitingToPlay;
}

// Expects a folded position: moving the anchor discards any time not yet folded in.
void FakeMediaBackend::settle() {
    anchor_ = dispatcher_.now();
    TimeControl now = timeControl();
    if (now != reported_) {
        reported_ = now;
        if (timeControlChanged_) {
            dispatcher_.post([alive = alive_, changed = timeControlChanged_] {
                if (*alive) changed();
            });
        }
    }
    dispatcher_.cancel(boundary_);
    boundary_ = 0;
    if (!moving()) return;
    double next = std::numeric_limits<double>::infinity();
    double d = current_->duration();
    // Media seconds become clock seconds: 6 s left at rate 1.5 is a 4 s wait. Rate 0 gives
    // infinity, and no timer is set.
    if (d > 0) next = (d - position_) / rate_;
    for (const auto& [id, loop] : loops_)
        if (loop.to > position_) next = std::min(next, (loop.to - position_) / rate_);
    if (!std::isfinite(next)) return;
    // Rounded up so that the timer does not fire short of the boundary: 1.2345 s waits 1235 ms.
    // The epsilon keeps 2000.0000001 ms from becoming 2001.
    auto delay = Dispatcher::Duration(static_cast<long long>(std::ceil(next * 1000 - kEpsilon)));
    boundary_ = dispatcher_.after(delay, [this, alive = alive_] {
        if (!*alive) return;
        boundary_ = 0;
        boundary();
    });
}

void FakeMediaBackend::boundary() {
    fold();
    // Loops are checked before the item's end, so a loop that ends exactly at the duration goes
    // back instead of stopping.
    for (const auto& [id, loop] : loops_) {
        if (position_ >= loop.to - kEpsilon && position_ < loop.to + 0.01) {
            position_ = loop.from;
            if (auto looped = looped_[id]) {
                dispatcher_.post([alive = alive_, looped] {
                    if (*alive) looped();
                });
            }
            return settle();
        }
    }
    double d = current_ ? current_->duration() : 0;
    if (d > 0 && position_ >= d - kEpsilon) {
        position_ = d;
        // Cleared before settling, so the change to Paused is posted ahead of the end callback.
        wantsPlay_ = false;
        settle();
        if (ended_) {
            dispatcher_.post([alive = alive_, ended = ended_, item = current_.get()] {
                if (*alive) ended(item);
            });
        }
        return;
    }
    settle();
}

void FakeMediaBackend::play() {
    ++plays;
    fold();
    wantsPlay_ = true;
    rate_ = defaultRate_;
    settle();
}

void FakeMediaBackend::pause() {
    ++pauses;
    fold();
    wantsPlay_ = false;
    settle();
}

void FakeMediaBackend::seek(double seconds) {
    seeks.push_back({seconds, false});
    fold();
    if (!current_) return;
    double d = current_->duration();
    position_ = std::max(0.0, d > 0 ? std::min(seconds, d) : seconds);
    settle();
}

void FakeMediaBackend::seekExactly(double seconds, SeekDone done) {
    seeks.push_back({seconds, true});
    fold();
    bool landed = current_ != nullptr;
    if (landed) {
        double d = current_->duration();
        position_ = std::max(0.0, d > 0 ? std::min(seconds, d) : seconds);
        settle();
    }
    dispatcher_.post([alive = alive_, done = std::move(done), landed] {
        if (*alive && done) done(landed);
    });
}

void FakeMediaBackend::setRate(float rate) {
    rates.push_back(rate);
    fold();
    rate_ = rate;
    settle();
}

MediaBackend::LoopId FakeMediaBackend::addLoop(double from, double to, Callback looped) {
    // Ids start at 1, so 0 can stand for no loop.
    if (!current_) return 0;
    fold();
    LoopId id = nextLoop_++;
    loops_[id] = {from, to};
    looped_[id] = std::move(looped);
    settle();
    return id;
}

void FakeMediaBackend::removeLoop(LoopId id) {
    fold();
    loops_.erase(id);
    looped_.erase(id);
    settle();
}

void FakeMediaBackend::stall(bool stalled) {
    fold();
    stalled_ = stalled;
    settle();
}

}  // namespace lumi::test
