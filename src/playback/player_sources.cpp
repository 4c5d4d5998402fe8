#include "playback/player.h"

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
// Average bit rate below which a cached copy of a "yt:" track is not played.
constexpr double kLowestBitRate = 80000;

}  // namespace

std::optional<std::filesystem::path> Player::cached(const Track& track) const {
    auto file = Server::audioFile(track, sources_.cache);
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

void Player::dropStatusWatch() {
    if (statusWatch_) statusWatch_->watchStatus(nullptr);
    statusWatch_.reset();
}

void Player::load(std::int64_t i) {
    if (i < 0 || i >= static_cast<std::int64_t>(queue_.size())) return;
    index_ = i;
    Track track = queue_[static_cast<size_t>(i)];
    setLoop(0, 0);
    dropStatusWatch();

    std::string location;
    if (auto file = localFile(track)) {
        location = file->string();
    } else if (auto address = sources_.stream(track, otherSource_.count(track.fileStem()) > 0)) {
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
    if (!eq_.flat()) item->attachEqualizer();
    item->setKeepPitch(keepPitch_);
    statusWatch_ = item;
    item->watchStatus([this, self = Weak(self_), weakItem = std::weak_ptr<MediaItem>(item), track] {
        auto watched = weakItem.lock();
        if (!self.lock() || !watched) return;
        later([this, weakItem, track, now = watched->status()] {
            if (auto still = weakItem.lock()) status(still, track, now);
        });
    });

    bool was = playing_;
    playing_ = true;
    if (!was) {
        retime();
        watchFade();
    }
    av_->replaceItem(item);
    if (startAt_ > 1) av_->seek(startAt_);
    loadingAt_ = startAt_ > 1 ? startAt_ : 0;
    startAt_ = 0;
    av_->play();
    applyLevel();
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
        dispatcher_.after(kPrefetchDelay, [this, self = Weak(self_), weakItem = std::weak_ptr<MediaItem>(item)] {
            auto still = weakItem.lock();
            if (self.lock() && still && av_->currentItem() == still) prefetch();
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
        // Measuring now means the level is known before the track starts.
        if (self.lock() && level_ && result.value) sources_.measure(id, *result.value, [](std::optional<double>) {});
    });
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
