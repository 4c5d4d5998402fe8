/*
 * Runs the play queue on top of one media backend and reports to the UI and the desktop's media
 * controls. Queue changes, jumps and steps choose an index and hand it to load(); when an item
 * ends, the backend's watcher leads back into step(), which chooses the next one. Two orders live
 * side by side: queue_ as given, and order_, a permutation of its indices used while shuffle_ is
 * on; index_ refers to queue_ in both cases. After a restore, or a queue set without playing, the
 * backend has no item and startAt_ stands in for the position until playback is asked for. Timers
 * and posted tasks test a weak handle first, so they do nothing once the player is destroyed.
 */
#include "playback/player.h"

#include "core/files.h"
#include "core/paths.h"
#include "loudness/loudness.h"
#include "module/helper.h"
#include "offline/offline.h"
#include "playback/now_playing.h"
#include "remote/http.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <random>

namespace lumi {

namespace {

// Fills in only the sources left empty, so a caller can replace one and keep the real service for
// the rest. The lambdas hold their own reference to the helper. With a null helper, stream gives
// no address, played does nothing, and download calls `done` with a failure before it returns, so
// a caller must cope with an answer that arrives inside its own call.
Player::Sources withDefaults(Player::Sources sources, const std::shared_ptr<Helper>& helper) {
    if (!sources.stream) {
        sources.stream = [helper](const Track& track, bool other) -> std::optional<std::string> {
            if (!helper) return std::nullopt;
            return helper->stream(track, other);
        };
    }
    if (!sources.streamFrom) sources.streamFrom = &Helper::streamFrom;
    if (!sources.download) {
        sources.download = [helper](const Track& track, const std::filesystem::path& folder, Player::FileDone done) {
            if (!helper) return done(Player::FileResult::fail("не запустился модуль музыки"));
            helper->downloadOriginal(track, folder, std::move(done));
        };
    }
    // Never waits for a measurement in progress: the main thread must not stall.
    if (!sources.remembered) sources.remembered = [](const std::string& id) { return Loudness::recall(id); };
    if (!sources.measure) {
        sources.measure = [](const std::string& id, const std::filesystem::path& file,
                             std::function<void(std::optional<double>)> done) { Loudness::of(id, file, std::move(done)); };
    }
    if (!sources.played) {
        sources.played = [helper](const std::string& id) {
            if (helper) helper->call("played", json{{"id", id}}, [](Data) {});
        };
    }
    if (sources.cache.empty()) sources.cache = Paths::cache();
    // Beside the audio cache, not in it: trimCache would prune the cover.
    if (sources.artwork.empty()) sources.artwork = Paths::cache().parent_path() / "artwork";
    return sources;
}

// One engine for the whole process, seeded at first use. It has no lock, which is fine only as
// long as shuffling stays on the main thread.
std::mt19937& randomness() {
    static std::mt19937 engine{std::random_device{}()};
    return engine;
}

// repeatMode is a public string that can be assigned without setRepeat(), so state() and save()
// pass it through here again before it leaves the player.
std::string validRepeat(const std::string& mode) { return mode == "all" || mode == "one" ? mode : "off"; }

}  // namespace

Player::Player(std::shared_ptr<Helper> helper, std::shared_ptr<Offline> offline, Dispatcher& dispatcher,
               const BackendFactory& backend)
    : Player(std::move(helper), std::move(offline), dispatcher, backend, Sources{}) {}

// Members are initialised in the order the class declares them, and two steps depend on it:
// sources_ reads helper_, the member, because the parameter has been moved from by then, and the
// backend receives eq_, which must exist before av_ and outlive it.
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
        // An end reported for an item that has since been replaced is stale and dropped. An end
        // without an item counts only when nothing is current.
        if (ended ? item.get() != ended : item != nullptr) return;
        // The check is repeated when the task runs, since another item may have become current in
        // between. The item is held weakly so that the waiting task does not keep it alive; `none`
        // records that there was no item, because an expired pointer also locks to null and must
        // not pass for that case.
        later([this, was = std::weak_ptr<MediaItem>(item), none = !item] {
            auto now = av_->currentItem();
            if (!(none ? !now : (now && now == was.lock()))) return;
            // Heard to its end: a listen, however it was reached.
            const Track* track = current();
            // Covers a listen that heard() has not told yet, such as a track sought to its last
            // five seconds. Setting told_ keeps the same listen from being told twice.
            if (track && track->id() == listenId_ && !told_) {
                told_ = true;
                if (track->id().rfind("lc:", 0) == 0) sources_.played(track->id());
            }
            step(1, true);
        });
    });
    // `started` serves as an identity here: if another item is current by the time the task runs,
    // this start is out of date and ignored.
    av_->watchAdvance([this](const MediaItem* started) {
        // The backend made the item current already; the player follows it now.
        later([this, started] {
            if (av_->currentItem().get() == started) advanced(started);
        });
    });
    restore();
    trimCache();
}

// The order matters. The save needs the backend while it can still give a position; resetting
// self_ then turns tasks already posted into no-ops; the backend's watchers are cleared last
// because they capture a bare `this`.
Player::~Player() {
    save();  // the position at the very end of the run
    self_.reset();
    for (Dispatcher::TimerId id : {timer_, fadeTimer_, sleeper_, fader_, heartbeat_, levelWait_}) dispatcher_.cancel(id);
    dropStatusWatch();
    av_->watchTimeControl(nullptr);
    av_->watchEnd(nullptr);
    av_->watchAdvance(nullptr);
}

// Locking the handle only tests that the player still exists. It owns a pointer to the player, not
// the player itself, so this protects tasks only if the player is destroyed on the thread that
// runs them.
void Player::later(std::function<void()> task) {
    dispatcher_.post([self = Weak(self_), task = std::move(task)] {
        if (self.lock()) task();
    });
}

// The result points into queue_ and is invalid once the queue is replaced. An index_ of -1 or past
// the end means no current track.
const Track* Player::current() const {
    if (index_ < 0 || index_ >= static_cast<std::int64_t>(queue_.size())) return nullptr;
    return &queue_[static_cast<size_t>(index_)];
}

// Without an item, this is where playback would begin. An unknown (NaN) or negative time from the
// backend reads as 0.
double Player::position() const {
    if (!av_->currentItem()) return startAt_;
    double t = av_->currentTime();
    return std::isfinite(t) && t > 0 ? t : 0;
}

// The length the backend found wins; while it is NaN or 0, as for a stream that has not told its
// length, the track's own value is used.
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
    // Loading means that playing is wanted but sound cannot start yet, so a paused player never
    // reports it. A running levelWait_ counts too: the item may be ready while its first sample is
    // held back.
    bool loading = playing_ && (!item || levelWait_ || item->status() != MediaItem::Status::ReadyToPlay ||
                                av_->timeControl() == MediaBackend::TimeControl::WaitingToPlay);
    return json{{"index", index_},   {"id", track->id()},       {"playing", playing_},
                {"loading", loading}, {"position", position()}, {"duration", currentDuration()},
                {"repeat", validRepeat(repeatMode)}, {"shuffle", shuffle_}, {"volume", volume_}, {"muted", muted_},
                // In thousandths: the float's own digits (1.100000023841858) are noise to the page.
                {"speed", std::round(double(rate_) * 1000) / 1000}};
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
    // artwork_ may still belong to another track, hence the id check; a width of 0 is the
    // placeholder, which must not be shown as a cover.
    if (artwork_ && artwork_->id == track->id() && artwork_->image && artwork_->image->width > 0)
        cover = artwork_->image;
    return NowShowing{track->title(), track->artist(), std::move(cover), playing_};
}

// Without a current track nothing is emitted, but the listeners still run, so they can see
// nowShowing() become empty. A listener must not call watch(): the loop is walking the same
// vector.
void Player::sendState() {
    if (auto report = state()) emit("state", *report);
    for (const auto& listener : watchers_) listener();
}

// Changes the intent, the timers and the fade only. Callers start or pause the backend themselves.
void Player::changePlaying(bool on) {
    if (playing_ == on) return;
    playing_ = on;
    retime();
    watchFade();
}

// Both timers run only while playing, so a new tick interval set during a pause takes effect at
// the next start. The old timers are cancelled first, or each call would add another pair.
void Player::retime() {
    dispatcher_.cancel(timer_);
    timer_ = 0;
    dispatcher_.cancel(heartbeat_);
    heartbeat_ = 0;
    if (!playing_) return;
    heartbeat_ = dispatcher_.every(std::chrono::seconds(1), [this, self = Weak(self_)] {
        if (self.lock()) heartbeat();
    });
    // GLib timers have no tolerance to give; the tick simply runs on the main loop.
    auto interval = Dispatcher::Duration(std::llround(tickEvery_ * 1000));
    timer_ = dispatcher_.every(interval, [this, self = Weak(self_)] {
        if (self.lock()) sendState();
    });
}

void Player::exactSeek(double seconds) {
    // The audio from the target passes the volume stage as soon as the seek is
    // sent: it must meet the fade of where it is, not of where playback was.
    watchFade(seconds);
    // The flag is ignored: an overtaken seek is followed by the same reports, which read the
    // position afresh instead of assuming the target was reached.
    av_->seekExactly(seconds, [this, self = Weak(self_)](bool) {
        if (self.lock()) later([this] { seekDone(); });
    });
}

void Player::seekDone() {
    save();
    sendState();
    nowPlaying();
    if (current()) {
        double at = position();
        for (const auto& center : centers_) center->seeked(at);
    }
    // exactSeek() judged the fade by the target; now it is judged again by the position actually
    // reached.
    watchFade();
}

void Player::setQueue(std::vector<Track> tracks, std::int64_t index, double position, bool play) {
    queue_ = std::move(tracks);
    failures_ = 0;
    startAt_ = 0;
    // shuffleOrder() puts index_ first, so index_ is lent the new value for that call and then
    // given back, leaving the change of track to load().
    if (shuffle_) {
        std::int64_t was = index_;
        index_ = index;
        shuffleOrder();
        index_ = was;
    }
    if (play) {
        bool inside = index >= 0 && index < static_cast<std::int64_t>(queue_.size());
        load(index);
        if (!inside) save();  // load saves, when it loads
        return;
    }
    // The item must be gone before save() and sendState(): only then does position() answer with
    // startAt_ rather than the old item's time.
    startAt_ = position;
    index_ = index;
    dropStatusWatch();
    changePlaying(false);
    av_->replaceItem(nullptr);
    save();
    sendState();
}

// Replaces the queue around the current item without touching its playback; `index` is the current
// track's place in the new queue. The old queue is kept until reorder() has run, because order_
// still holds indices into it. The following track may have changed, so it is prepared again.
void Player::update(std::vector<Track> tracks, std::int64_t index) {
    std::vector<Track> before = std::move(queue_);
    std::int64_t was = index_;
    queue_ = std::move(tracks);
    index_ = index;
    if (shuffle_) reorder(before, was);
    save();
    sendState();
    prefetch();
    queueNext();
}

void Player::jump(std::int64_t index) {
    failures_ = 0;
    startAt_ = 0;
    // Done before load(), while index_ still names the track being left. The range check keeps
    // foreign indices out of order_, which must stay a permutation of the queue.
    if (shuffle_ && index >= 0 && index < static_cast<std::int64_t>(queue_.size())) moveNextInOrder(index);
    load(index);
}

// With four tracks and index_ 2 the result is 2 followed by 0, 1 and 3 in random order, so
// everything else is still to come. If index_ is outside the queue, all tracks are shuffled and
// none is put first.
void Player::shuffleOrder() {
    order_.clear();
    if (!shuffle_) return;
    auto n = static_cast<std::int64_t>(queue_.size());
    for (std::int64_t i = 0; i < n; ++i)
        if (i != index_) order_.push_back(i);
    std::shuffle(order_.begin(), order_.end(), randomness());
    if (index_ >= 0 && index_ < n) order_.insert(order_.begin(), index_);
}

// Gives -1 when the current index is not in the order, so that one step ahead of it is position 0.
std::int64_t Player::orderPosition() const {
    auto at = std::find(order_.begin(), order_.end(), index_);
    return at == order_.end() ? -1 : at - order_.begin();
}

// Does not wrap, unlike step(). With order {2, 0, 3, 1} and current track 0, a delta of 1 gives 3,
// and a delta of 3 gives none. The bound is the queue's size, so order_ must hold as many entries
// while shuffle is on.
std::optional<std::int64_t> Player::offsetIndex(std::int64_t delta) const {
    auto n = static_cast<std::int64_t>(queue_.size());
    // Without a current track, the first of the order is one step ahead.
    std::int64_t g = (shuffle_ ? orderPosition() : index_) + delta;
    if (g < 0 || g >= n) return std::nullopt;
    return shuffle_ ? order_[static_cast<size_t>(g)] : g;
}

void Player::moveNextInOrder(std::int64_t index) {
    if (index == index_) return;
    std::erase(order_, index);
    // Looked up after the erase, which may have shifted the current track. From {2, 0, 3, 1} with
    // 0 current, moving 2 leaves {0, 3, 1}, position 0, and gives {0, 2, 3, 1}. Without a current
    // track the index goes to the front.
    std::int64_t at = orderPosition();
    order_.insert(order_.begin() + (at + 1), index);
}

// Example: queue A B C D, order {2, 0, 3, 1}, A current; the new queue is B A E C with A at 1. C
// was behind and becomes 3, D is gone, B is still ahead as 0, and E (2) lands before or after B.
// The order becomes {3, 1, 2, 0} or {3, 1, 0, 2}.
void Player::reorder(const std::vector<Track>& before, std::int64_t was) {
    auto n = static_cast<std::int64_t>(queue_.size());
    // Each track of the old order finds its place in the new queue by id; a track
    // that is there twice takes its places in turn.
    std::map<std::string, std::deque<std::int64_t>> places;
    for (std::int64_t i = 0; i < n; ++i) places[queue_[static_cast<size_t>(i)].id()].push_back(i);
    // Without a current track before, everything counts as still to come.
    auto at = std::find(order_.begin(), order_.end(), was);
    std::ptrdiff_t current = at == order_.end() ? -1 : at - order_.begin();
    std::vector<std::int64_t> behind, ahead;
    std::vector<bool> placed(static_cast<size_t>(n), false);
    for (std::ptrdiff_t p = 0; p < static_cast<std::ptrdiff_t>(order_.size()); ++p) {
        std::int64_t old = order_[static_cast<size_t>(p)];
        if (p == current || old < 0 || old >= static_cast<std::int64_t>(before.size())) continue;
        // For an id missing from the new queue this creates an empty list, which the next line
        // takes as removed.
        auto& free = places[before[static_cast<size_t>(old)].id()];
        if (free.empty()) continue;  // removed from the queue
        std::int64_t now = free.front();
        free.pop_front();
        // The current track gets its own place between the two halves below; adding it here too
        // would list it twice.
        if (now == index_) continue;
        (p < current ? behind : ahead).push_back(now);
        placed[static_cast<size_t>(now)] = true;
    }
    // Tracks new to the queue go somewhere among those still to come.
    for (std::int64_t i = 0; i < n; ++i) {
        if (placed[static_cast<size_t>(i)] || i == index_) continue;
        // The upper bound is included, so a new track can also come last, and an empty `ahead`
        // still gives a valid position.
        std::uniform_int_distribution<size_t> where(0, ahead.size());
        ahead.insert(ahead.begin() + static_cast<std::ptrdiff_t>(where(randomness())), i);
    }
    order_ = std::move(behind);
    if (index_ >= 0 && index_ < n) order_.push_back(index_);
    order_.insert(order_.end(), ahead.begin(), ahead.end());
}

// The current track plays on. Switching on puts it first with all others ahead; switching off
// empties order_, and playback continues from index_ in the queue's own order.
void Player::setShuffle(bool on) {
    if (on != shuffle_) {
        shuffle_ = on;
        shuffleOrder();
        save();
        prefetch();
        queueNext();
    }
    sendState();
    nowPlaying();
}

void Player::setRepeat(const std::string& mode) {
    repeatMode = validRepeat(mode);
    // The mode decides which track follows at the end, so the prepared one must be chosen again
    // after the change.
    queueNext();
    save();
    sendState();
    nowPlaying();
}

void Player::save() {
    namespace fs = std::filesystem;
    if (sources_.resume.empty()) return;
    if (queue_.empty()) {
        // A cleared queue stays cleared at the next start.
        std::error_code ignored;
        fs::remove(sources_.resume, ignored);
        return;
    }
    json tracks = json::array();
    for (const Track& track : queue_) tracks.push_back(track.raw());
    // A track still loading is where it was asked to start, not at 0.
    auto item = av_->currentItem();
    double at = item && item->status() != MediaItem::Status::ReadyToPlay ? loadingAt_ : position();
    // restore() reads these keys back and falls back to a default for each missing one except
    // "tracks" and "index", which it requires. A new key needs its counterpart there.
    json state = {{"tracks", std::move(tracks)}, {"index", index_},      {"position", at},
                  {"repeat", validRepeat(repeatMode)}, {"shuffle", shuffle_}, {"order", order_},
                  {"volume", volume_},         {"muted", muted_}};
    std::string text;
    try {
        text = state.dump();
    } catch (const json::exception&) {
        return;  // text that is not UTF-8; the last good file stays
    }
    Paths::make(sources_.resume.parent_path());
    Files::writeAtomically(sources_.resume, text);
}

// Brings the saved state back without opening anything: there is no item and playing_ stays false,
// so the position waits in startAt_ for the first play.
void Player::restore() {
    namespace fs = std::filesystem;
    const fs::path& file = sources_.resume;
    std::error_code error;
    if (file.empty() || !fs::exists(file, error)) return;
    auto text = Files::read(file);
    // An unreadable or malformed file becomes a discarded value, which is not an object, and so
    // ends in the same branch as missing tracks.
    json state = text ? json::parse(*text, nullptr, /*allow_exceptions=*/false) : json(json::value_t::discarded);
    auto number = [&state](const char* key) -> std::optional<double> {
        if (!state.is_object()) return std::nullopt;
        auto it = state.find(key);
        if (it == state.end() || !it->is_number()) return std::nullopt;
        double value = it->get<double>();
        return std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
    };
    std::vector<Track> tracks = state.is_object() && state.contains("tracks") ? Track::list(state["tracks"]) : std::vector<Track>{};
    auto index = number("index");
    // The range is checked on the double because converting one that does not fit an integer is
    // undefined. With three tracks, 3 is refused and 2.7 becomes 2.
    if (tracks.empty() || !index || *index < 0 || *index >= static_cast<double>(tracks.size())) {
        // Kept for whoever wants to look at it; the player starts empty.
        fs::path aside = file;
        aside += ".broken";
        fs::rename(file, aside, error);
        return;
    }
    queue_ = std::move(tracks);
    index_ = static_cast<std::int64_t>(*index);
    startAt_ = std::max(number("position").value_or(0), 0.0);
    // This lambda and the next skip the object check that `number` makes: tracks were found, so
    // `state` is an object by now.
    auto string = [&state](const char* key) {
        auto it = state.find(key);
        return it != state.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto flag = [&state](const char* key) {
        auto it = state.find(key);
        return it != state.end() && it->is_boolean() && it->get<bool>();
    };
    repeatMode = validRepeat(string("repeat"));
    volume_ = std::clamp(number("volume").value_or(1), 0.0, 1.0);
    muted_ = flag("muted");
    shuffle_ = flag("shuffle");
    if (shuffle_) {
        // The saved order, when it is still a play order of this queue starting anywhere.
        std::vector<std::int64_t> order;
        auto saved = state.find("order");
        if (saved != state.end() && saved->is_array())
            for (const json& entry : *saved)
                if (entry.is_number_integer()) order.push_back(entry.get<std::int64_t>());
        // Sorted, a valid order reads 0, 1, 2 and so on. For three tracks {2, 0, 1} passes, while
        // {0, 0, 2} fails at the second entry. Other values would make step() index outside the
        // queue; a fresh shuffle, starting at the restored track, replaces them.
        std::vector<std::int64_t> sorted = order;
        std::sort(sorted.begin(), sorted.end());
        bool valid = sorted.size() == queue_.size();
        for (size_t i = 0; valid && i < sorted.size(); ++i) valid = sorted[i] == static_cast<std::int64_t>(i);
        if (valid) order_ = std::move(order);
        else shuffleOrder();
    }
    applyVolume();
}

void Player::heartbeat() {
    heard();
    // beats_ is not reset by a pause, so the saves follow every fifth beat of playing time,
    // however it is broken up.
    if (++beats_ % 5 == 0) save();
}

// A lastHeardAt_ of -1 means no earlier mark, so the first beat of a listen only sets the mark and
// adds nothing.
void Player::startListen() {
    const Track* track = current();
    listenId_ = track ? track->id() : std::string();
    heard_ = 0;
    lastHeardAt_ = -1;
    told_ = false;
}

// Adds up track time between beats. At normal speed a beat covers about 1 s against a limit of
// 2.5; at double speed about 2 s against 5; below normal speed the limit stays at 2.5.
void Player::heard() {
    const Track* track = current();
    if (!track || told_ || track->id() != listenId_) return;
    double at = position();
    // Only time heard counts: a jump forward (a seek) or back (a seek, a loop) does not.
    if (lastHeardAt_ >= 0 && at >= lastHeardAt_ && at - lastHeardAt_ <= 2.5 * std::max(1.0f, rate_))
        heard_ += at - lastHeardAt_;
    // The mark moves even when the distance was not counted: after a jump from 10 to 60 the next
    // beat is measured from 60.
    lastHeardAt_ = at;
    double d = currentDuration();
    // Half the track or 30 s, whichever comes first: a 40 s track is told at 20 s, a 200 s one at
    // 30 s. With an unknown length only the 30 s apply.
    if (heard_ >= 30 || (d > 0 && heard_ >= d / 2)) {
        told_ = true;
        if (listenId_.rfind("lc:", 0) == 0) sources_.played(listenId_);
    }
}

void Player::step(std::int64_t delta, bool automatic) {
    auto n = static_cast<std::int64_t>(queue_.size());
    if (n == 0) return;
    startAt_ = 0;
    std::int64_t target;
    // Positions in the play order: the queue's own, or the shuffled one.
    auto pick = [this](std::int64_t p) { return shuffle_ ? order_[static_cast<size_t>(p)] : p; };
    // Repeat one holds only when the track ends by itself; a next or previous asked for by the
    // user still moves on.
    if (automatic && repeatMode == "one") {
        target = index_;
    } else {
        std::int64_t g = (shuffle_ ? orderPosition() : index_) + delta;
        // With four tracks, a step back from position 0 goes to 3 in every repeat mode. A step
        // past 3 goes to 0 when asked for or under repeat all; otherwise playback stops. Without a
        // current track the position is -1, so one step forward starts at 0.
        if (g < n) {
            target = pick(g < 0 ? n - 1 : g);
        } else if (automatic && repeatMode != "all") {
            // The end of the queue: stay on the last item, ready to start again from 0.
            changePlaying(false);
            av_->pause();
            // A plain seek has no completion callback, so the reports that seekDone() makes after
            // an exact one follow here directly. The item stays current, which lets the next play
            // resume it without a load.
            av_->seek(0);
            sendState();
            nowPlaying();
            for (const auto& center : centers_) center->seeked(0);  // back at the start
            return;
        } else {
            target = pick(0);
        }
    }
    load(target);
}

// More than 3 s into the track it starts over, otherwise the one before is played: 3.1 restarts,
// 3.0 goes back. An unknown position counts as the beginning.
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
        save();
    } else if (!av_->currentItem()) {
        // Both values are copied because load() may change startAt_ and index_.
        double x = startAt_;
        std::int64_t at = index_;
        load(index_);
        // The load may have given the track up and moved on: the position was this track's.
        if (x > 1 && index_ == at && av_->currentItem()) {
            // A start within the first second is not worth a seek and plays from 0. The item is
            // usually not ready yet, so the backend holds the seek, and loadingAt_ must be set
            // before save(), which records it for an item still loading.
            av_->seek(x);
            loadingAt_ = x;
            save();
        }
        return;
    } else {
        changePlaying(true);
        av_->play();
    }
    sendState();
    nowPlaying();
}

void Player::seek(double seconds) { exactSeek(seconds); }

// Takes milliseconds and keeps seconds between 0.25 and 10: 100 becomes 0.25, 500 becomes 0.5,
// 60000 becomes 10.
void Player::setTicks(double ms) {
    // std::min first, so that a value that is not a number ends at the upper bound.
    tickEvery_ = std::max(0.25, std::min(10.0, ms / 1000));
    retime();
}

}  // namespace lumi
