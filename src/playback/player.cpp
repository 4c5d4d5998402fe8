#include "playback/player.h"

#include "core/paths.h"
#include "loudness/loudness.h"
#include "module/helper.h"
#include "offline/offline.h"
#include "playback/now_playing.h"
#include "remote/http.h"

#include <algorithm>
#include <cmath>

namespace lumi {

namespace {

Player::Sources withDefaults(Player::Sources sources, const std::shared_ptr<Helper>& helper) {
    if (!sources.stream) {
        sources.stream = [helper](const Track& track, bool other) -> std::optional<std::string> {
            if (!helper) return std::nullopt;
            return helper->stream(track, other);
        };
    }
    if (!sources.download) {
        sources.download = [helper](const Track& track, const std::filesystem::path& folder, Player::FileDone done) {
            if (!helper) return done(Player::FileResult::fail("не запустился модуль музыки"));
            helper->download(track, folder, std::move(done));
        };
    }
    if (!sources.remembered) sources.remembered = [](const std::string& id) { return Loudness::remembered(id); };
    if (!sources.measure) {
        sources.measure = [](const std::string& id, const std::filesystem::path& file,
                             std::function<void(std::optional<double>)> done) { Loudness::of(id, file, std::move(done)); };
    }
    if (sources.cache.empty()) sources.cache = Paths::cache();
    // Beside the audio cache, not in it: trimCache would prune the cover.
    if (sources.artwork.empty()) sources.artwork = Paths::cache().parent_path() / "artwork";
    return sources;
}

}  // namespace

Player::Player(std::shared_ptr<Helper> helper, std::shared_ptr<Offline> offline, Dispatcher& dispatcher,
               const BackendFactory& backend)
    : Player(std::move(helper), std::move(offline), dispatcher, backend, Sources{}) {}

Player::Player(std::shared_ptr<Helper> helper, std::shared_ptr<Offline> offline, Dispatcher& dispatcher,
               const BackendFactory& backend, Sources sources)
    : helper_(std::move(helper)),
      offline_(std::move(offline)),
      dispatcher_(dispatcher),
      sources_(withDefaults(std::move(sources), helper_)),
      av_(backend(dispatcher, eq_)),
      self_(std::make_shared<Player*>(this)) {
    av_->setDefaultRate(1.0f);
    av_->watchTimeControl([this] {
        later([this] {
            sendState();
            nowPlaying();
        });
    });
    av_->watchEnd([this](const MediaItem* ended) {
        // Only the end of the item that is playing now advances the queue.
        auto item = av_->currentItem();
        if (ended ? item.get() != ended : item != nullptr) return;
        later([this, was = std::weak_ptr<MediaItem>(item), none = !item] {
            auto now = av_->currentItem();
            if (none ? !now : (now && now == was.lock())) step(1, true);
        });
    });
    trimCache();
}

Player::~Player() {
    self_.reset();
    for (Dispatcher::TimerId id : {timer_, fadeTimer_, sleeper_, fader_}) dispatcher_.cancel(id);
    dropStatusWatch();
    av_->watchTimeControl(nullptr);
    av_->watchEnd(nullptr);
}

void Player::later(std::function<void()> task) {
    dispatcher_.post([self = Weak(self_), task = std::move(task)] {
        if (self.lock()) task();
    });
}

const Track* Player::current() const {
    if (index_ < 0 || index_ >= static_cast<std::int64_t>(queue_.size())) return nullptr;
    return &queue_[static_cast<size_t>(index_)];
}

double Player::position() const {
    if (!av_->currentItem()) return startAt_;
    double t = av_->currentTime();
    return std::isfinite(t) && t > 0 ? t : 0;
}

double Player::currentDuration() const {
    if (auto item = av_->currentItem()) {
        double d = item->duration();
        if (std::isfinite(d) && d > 0) return d;
    }
    if (const Track* track = current()) return track->duration();
    return 0;
}

std::optional<json> Player::state() const {
    const Track* track = current();
    if (!track) return std::nullopt;
    auto item = av_->currentItem();
    bool loading = playing_ && (!item || item->status() != MediaItem::Status::ReadyToPlay ||
                                av_->timeControl() == MediaBackend::TimeControl::WaitingToPlay);
    return json{{"index", index_},   {"id", track->id()},       {"playing", playing_},
                {"loading", loading}, {"position", position()}, {"duration", currentDuration()}};
}

std::optional<json> Player::snapshot() const {
    auto report = state();
    if (!report) return std::nullopt;
    json tracks = json::array();
    for (const Track& track : queue_) tracks.push_back(track.raw());
    (*report)["tracks"] = std::move(tracks);
    return report;
}

std::optional<Player::NowShowing> Player::nowShowing() const {
    const Track* track = current();
    if (!track) return std::nullopt;
    std::shared_ptr<const Artwork> cover;
    if (artwork_ && artwork_->id == track->id() && artwork_->image && artwork_->image->width > 0)
        cover = artwork_->image;
    return NowShowing{track->title(), track->artist(), std::move(cover), playing_};
}

void Player::sendState() {
    if (auto report = state()) emit("state", *report);
    for (const auto& listener : watchers_) listener();
}

void Player::changePlaying(bool on) {
    if (playing_ == on) return;
    playing_ = on;
    retime();
    watchFade();
}

void Player::retime() {
    dispatcher_.cancel(timer_);
    timer_ = 0;
    if (!playing_) return;
    // GLib timers have no tolerance to give; the tick simply runs on the main loop.
    auto interval = Dispatcher::Duration(std::llround(tickEvery_ * 1000));
    timer_ = dispatcher_.every(interval, [this, self = Weak(self_)] {
        if (self.lock()) sendState();
    });
}

void Player::exactSeek(double seconds) {
    av_->seekExactly(seconds, [this, self = Weak(self_)](bool) {
        if (self.lock()) later([this] { seekDone(); });
    });
}

void Player::seekDone() {
    sendState();
    nowPlaying();
    if (current()) {
        double at = position();
        for (const auto& center : centers_) center->seeked(at);
    }
    watchFade();
}

void Player::setQueue(std::vector<Track> tracks, std::int64_t index, double position, bool play) {
    queue_ = std::move(tracks);
    failures_ = 0;
    startAt_ = 0;
    if (play) return load(index);
    startAt_ = position;
    index_ = index;
    dropStatusWatch();
    changePlaying(false);
    av_->replaceItem(nullptr);
    sendState();
}

void Player::update(std::vector<Track> tracks, std::int64_t index) {
    queue_ = std::move(tracks);
    index_ = index;
    sendState();
    prefetch();
}

void Player::jump(std::int64_t index) {
    failures_ = 0;
    startAt_ = 0;
    load(index);
}

void Player::step(std::int64_t delta, bool automatic) {
    auto n = static_cast<std::int64_t>(queue_.size());
    if (n == 0) return;
    startAt_ = 0;
    std::int64_t target;
    if (automatic && repeatMode == "one") {
        target = index_;
    } else {
        std::int64_t g = index_ + delta;
        if (g < n) {
            target = g < 0 ? n - 1 : g;
        } else if (automatic && repeatMode != "all") {
            // The end of the queue: stay on the last item, ready to start again from 0.
            changePlaying(false);
            av_->pause();
            av_->seek(0);
            sendState();
            return;
        } else {
            target = 0;
        }
    }
    load(target);
}

void Player::previous() {
    double p;
    if (av_->currentItem()) {
        p = av_->currentTime();
        if (!std::isfinite(p) || p < 0) return step(-1, false);
    } else {
        p = startAt_;
    }
    if (p > 3) return exactSeek(0);
    step(-1, false);
}

void Player::toggle() { setPlaying(!playing_); }

void Player::setPlaying(bool on) {
    if (!current() || on == playing_) return;
    if (!on) {
        changePlaying(false);
        av_->pause();
    } else if (!av_->currentItem()) {
        double x = startAt_;
        std::int64_t at = index_;
        load(index_);
        // The load may have given the track up and moved on: the position was this track's.
        if (x > 1 && index_ == at && av_->currentItem()) av_->seek(x);
        return;
    } else {
        changePlaying(true);
        av_->play();
    }
    sendState();
    nowPlaying();
}

void Player::seek(double seconds) { exactSeek(seconds); }

void Player::setTicks(double ms) {
    // std::min first, so that a value that is not a number ends at the upper bound.
    tickEvery_ = std::max(0.25, std::min(10.0, ms / 1000));
    retime();
}

}  // namespace lumi
