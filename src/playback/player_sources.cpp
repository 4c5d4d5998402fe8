#include "playback/player.h"

#include "loudness/scan.h"
#include "offline/offline.h"
#include "remote/server.h"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace lumi {

namespace {

constexpr auto kLoadTimeout = std::chrono::seconds(25);
constexpr auto kPrefetchDelay = std::chrono::milliseconds(800);
constexpr double kForwardBuffer = 2;
// The longest the first sample of a track waits for the measurement of its level.
constexpr auto kLevelWait = std::chrono::seconds(1);
// The background loudness scan keeps off the machine this long after a track starts.
constexpr auto kScanQuiet = std::chrono::seconds(5);
// Average bit rate below which a cached copy of a "yt:" track is not played.
constexpr double kLowestBitRate = 80000;

}  // namespace

std::optional<std::filesystem::path> Player::cached(const Track& track) const {
    auto file = Server::audioFile(track, sources_.cache);
    // The cache keeps a file of the music folders in its own format.
    for (const char* extension : {".flac", ".ogg", ".opus", ".wav"}) {
        if (file) break;
        auto candidate = sources_.cache / (track.fileStem() + extension);
        std::error_code error;
        if (std::filesystem::exists(candidate, error)) file = candidate;
    }
    if (!file) return std::nullopt;
    double duration = track.duration();
    if (track.id().rfind("yt:", 0) == 0 && duration > 0) {
        std::error_code error;
        auto size = std::filesystem::file_size(*file, error);
        if (!error && static_cast<double>(size) * 8 / duration < kLowestBitRate) return std::nullopt;
    }
    return file;
}

std::optional<std::filesystem::path> Player::localFile(const Track& track) const {
    if (offline_) {
        if (auto file = offline_->file(track)) return file;
    }
    return cached(track);
}

// The item's status changes reach status() on the player's turn, for as long as
// both the player and the item are there.
void Player::watchStatus(const std::shared_ptr<MediaItem>& item, const Track& track) {
    statusWatch_ = item;
    item->watchStatus([this, self = Weak(self_), weakItem = std::weak_ptr<MediaItem>(item), track] {
        auto watched = weakItem.lock();
        if (!self.lock() || !watched) return;
        later([this, weakItem, track, now = watched->status()] {
            if (auto still = weakItem.lock()) status(still, track, now);
        });
    });
}

void Player::dropStatusWatch() {
    if (statusWatch_) statusWatch_->watchStatus(nullptr);
    statusWatch_.reset();
}

void Player::load(std::int64_t i) {
    if (i < 0 || i >= static_cast<std::int64_t>(queue_.size())) return;
    index_ = i;
    Track track = queue_[static_cast<size_t>(i)];
    Loudness::holdScan(kScanQuiet);
    setLoop(0, 0);
    dropStatusWatch();
    queued_.clear();  // the backend forgets its next item with the current one
    dispatcher_.cancel(levelWait_);
    levelWait_ = 0;

    std::string location;
    bool local = false;
    bool other = false;
    if (auto file = localFile(track)) {
        location = file->string();
        local = true;
    } else if (auto address = sources_.stream(track, other = otherSource_.count(track.fileStem()) > 0)) {
        location = *address;
    } else {
        return failed(track, "не запустился модуль музыки");
    }

    std::shared_ptr<MediaItem> item = av_->makeItem(location);
    dispatcher_.after(kLoadTimeout, [this, self = Weak(self_), weakItem = std::weak_ptr<MediaItem>(item), track] {
        auto still = weakItem.lock();
        if (!self.lock() || !still) return;
        if (av_->currentItem() == still && still->status() != MediaItem::Status::ReadyToPlay && playing_)
            failed(track, "долго не загружается");
    });
    item->setForwardBuffer(kForwardBuffer);
    if (other) {
        item->setRestart([from = sources_.streamFrom, location](double seconds) { return from(location, seconds); });
    }
    if (!eq_.flat()) item->attachEqualizer();
    item->setKeepPitch(keepPitch_);
    watchStatus(item, track);

    bool was = playing_;
    playing_ = true;
    if (!was) {
        retime();
        watchFade();
    }
    // The level is set before the item starts, so its first sample has it. A local
    // file without a known level is measured first (local files decode hundreds of
    // times faster than they play), waiting at most kLevelWait.
    applyLevel();
    bool measureFirst = local && level_ && !knownLevel(track);
    if (measureFirst) av_->pause();
    av_->replaceItem(item);
    if (startAt_ > 1) av_->seek(startAt_);
    loadingAt_ = startAt_ > 1 ? startAt_ : 0;
    startAt_ = 0;
    if (measureFirst) {
        levelWait_ = dispatcher_.after(kLevelWait, [this, self = Weak(self_)] {
            if (!self.lock()) return;
            levelWait_ = 0;
            if (playing_) av_->play();
            sendState();
        });
    } else {
        av_->play();
    }
    startListen();
    save();
    sendState();
    nowPlaying();
}

void Player::status(const std::shared_ptr<MediaItem>& item, const Track& track, MediaItem::Status now) {
    if (av_->currentItem() != item) return;
    if (now == MediaItem::Status::ReadyToPlay) {
        failures_ = 0;
        tries_.erase(track.fileStem());
        watchFade();
        sendState();
        nowPlaying();
        queueNext();  // a short track may be read to its end long before it ends
        dispatcher_.after(kPrefetchDelay, [this, self = Weak(self_), weakItem = std::weak_ptr<MediaItem>(item)] {
            auto still = weakItem.lock();
            if (!self.lock() || !still || av_->currentItem() != still) return;
            prefetch();
            queueNext();
        });
    } else if (now == MediaItem::Status::Failed) {
        failed(track, "не удалось воспроизвести");
    }
}

void Player::failed(const Track& track, const std::string& message) {
    const Track* now = current();
    if (!now || now->id() != track.id()) return;
    dropStatusWatch();
    av_->replaceItem(nullptr);
    std::string stem = track.fileStem();
    std::int64_t n = ++tries_[stem];
    if (n == 1) return load(index_);
    if (n == 2 && otherSource_.insert(stem).second) return load(index_);

    tries_.erase(stem);
    emit("error", json{{"id", track.id()}, {"message", "«" + track.title() + "»: " + message}});
    ++failures_;
    auto next = offsetIndex(1);
    if (failures_ <= 2 && next) {
        // A start position asked for the given-up track does not carry over to the next.
        startAt_ = 0;
        return load(*next);
    }
    changePlaying(false);
    sendState();
}

void Player::fetch(const Track& track, FileDone done) {
    if (auto file = localFile(track)) return done(FileResult::ok(*file));
    std::string id = track.id();
    auto waiting = inflight_.find(id);
    if (waiting != inflight_.end()) {
        waiting->second.push_back(std::move(done));
        return;
    }
    inflight_[id].push_back(std::move(done));
    sources_.download(track, sources_.cache, [this, self = Weak(self_), id, dispatcher = &dispatcher_](FileResult result) {
        dispatcher->post([this, self, id, result = std::move(result)] {
            if (!self.lock()) return;
            auto entry = inflight_.find(id);
            if (entry == inflight_.end()) return;
            std::vector<FileDone> callers = std::move(entry->second);
            inflight_.erase(entry);
            for (auto& caller : callers) caller(result);
        });
    });
}

void Player::prefetch() {
    auto j = offsetIndex(1);
    if (!j) return;
    const Track& next = queue_[static_cast<size_t>(*j)];
    fetch(next, [this, self = Weak(self_), id = next.id()](FileResult result) {
        if (!self.lock() || !result.value) return;
        queueNext();  // its audio is here now
        if (!level_) return;
        // Measuring now means the level is known before the track starts.
        sources_.measure(id, *result.value, [self, dispatcher = &dispatcher_, player = this](std::optional<double> lufs) {
            if (!lufs) return;
            dispatcher->post([self, player] {
                if (self.lock()) player->queueNext();  // its first sample at its level
            });
        });
    });
}

std::optional<std::int64_t> Player::followingIndex() const {
    if (!current()) return std::nullopt;
    if (repeatMode == "one") return index_;
    if (auto next = offsetIndex(1)) return next;
    if (repeatMode == "all" && !queue_.empty()) return shuffle_ && !order_.empty() ? order_.front() : 0;
    return std::nullopt;
}

void Player::queueNext() {
    auto now = av_->currentItem();
    std::optional<std::int64_t> target;
    // The backend plays the next stream at the speed of the one before.
    if (now && playing_) target = followingIndex();
    std::optional<std::filesystem::path> file;
    if (target) file = localFile(queue_[static_cast<size_t>(*target)]);
    if (!file) {
        av_->setNext(nullptr, 0);
        return;
    }
    const Track& track = queue_[static_cast<size_t>(*target)];
    float volume = startVolume(track);
    if (!queued_.empty()) {
        const Queued& last = queued_.back();
        if (last.index == *target && last.id == track.id() && last.location == file->string()) {
            av_->setNext(last.item, volume);
            return;
        }
    }
    std::shared_ptr<MediaItem> item = av_->makeItem(file->string());
    item->setForwardBuffer(kForwardBuffer);
    if (!eq_.flat()) item->attachEqualizer();
    item->setKeepPitch(keepPitch_);
    queued_.push_back({*target, track.id(), file->string(), item});
    if (queued_.size() > 3) queued_.erase(queued_.begin());
    av_->setNext(item, volume);
}

void Player::advanced(const MediaItem* started) {
    auto entry = std::find_if(queued_.begin(), queued_.end(), [&](const Queued& q) { return q.item.get() == started; });
    // Heard to its end: a listen, however it was reached.
    const Track* was = current();
    if (was && was->id() == listenId_ && !told_) {
        told_ = true;
        if (was->id().rfind("lc:", 0) == 0) sources_.played(was->id());
    }
    if (entry == queued_.end()) return step(1, true);  // not ours: change as at an end
    Queued chosen = *entry;
    queued_.clear();
    std::int64_t i = chosen.index;
    auto n = static_cast<std::int64_t>(queue_.size());
    if (i < 0 || i >= n || queue_[static_cast<size_t>(i)].id() != chosen.id) {
        // The queue changed after the item was handed over: its track where it is now.
        auto at = std::find_if(queue_.begin(), queue_.end(), [&](const Track& t) { return t.id() == chosen.id; });
        if (at == queue_.end()) return step(1, true);
        i = at - queue_.begin();
    }
    index_ = i;
    Track track = queue_[static_cast<size_t>(i)];
    failures_ = 0;
    tries_.erase(track.fileStem());
    startAt_ = 0;
    loadingAt_ = 0;
    loopObserver_ = 0;  // the loop ended with its item
    dropStatusWatch();
    std::shared_ptr<MediaItem> item = chosen.item;
    watchStatus(item, track);
    // The gain the backend gave the item's first sample, in one change: its level
    // and the fade from where the item is.
    levelGain_ = level_ ? knownLevel(track).value_or(1.0f) : 1.0f;
    watchFade();
    applyLevel();  // the same value, or a measurement when none is known
    startListen();
    save();
    sendState();
    nowPlaying();
    prefetch();
    queueNext();
}

void Player::trimCache() { trimCache(sources_.cache, sources_.cacheBudget); }

void Player::trimCache(const std::filesystem::path& folder, std::uintmax_t budget) {
    namespace fs = std::filesystem;
    struct Entry {
        fs::path path;
        std::uintmax_t size;
        std::optional<fs::file_time_type> modified;
    };
    std::vector<Entry> entries;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code sizeError, timeError;
        std::uintmax_t size = it->file_size(sizeError);
        auto modified = it->last_write_time(timeError);
        entries.push_back({it->path(), sizeError ? 0 : size,
                           timeError ? std::nullopt : std::optional<fs::file_time_type>(modified)});
    }
    // Newest first; an entry without a date counts as the oldest.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (!b.modified) return a.modified.has_value();
        return a.modified && *a.modified > *b.modified;
    });
    std::uintmax_t total = 0;
    for (const Entry& entry : entries) {
        total += entry.size;
        if (total > budget) {
            std::error_code ignored;
            fs::remove(entry.path, ignored);
        }
    }
}

}  // namespace lumi
