/*
 * Collects a paged track list through asynchronous fetches and hands it over in one call once the
 * last page is in. The timers set by start() and direct calls both go through refresh(), which
 * sets the walking flag and begins a Walk; the end of that walk clears it. The reply callbacks
 * share the Walk, which has its own copies of the functions and flags, so a late reply needs no
 * LibraryScan. A failed page drops everything gathered so far.
 */
#include "playback/library_scan.h"

#include <mutex>

namespace lumi {

namespace {
// Guards the walking and alive flags of every LibraryScan (walks end on module threads).
std::mutex walkMutex;
}  // namespace

struct LibraryScan::Walk {
    Fetch fetch;
    Take take;
    std::weak_ptr<bool> alive;
    std::shared_ptr<bool> walking;  // guarded by walkMutex
    int offset = 0;
    std::vector<Loudness::Scan::Item> items;
};

LibraryScan::LibraryScan(Dispatcher& dispatcher, Fetch fetch, Take take)
    : dispatcher_(dispatcher), fetch_(std::move(fetch)), take_(std::move(take)) {}

LibraryScan::~LibraryScan() {
    dispatcher_.cancel(first_);
    dispatcher_.cancel(every_);
    // Waits for a hand-over in progress, since finish calls take under this mutex; none can begin
    // afterwards.
    std::lock_guard lock(walkMutex);
    *alive_ = false;  // a walk under way hands nothing over
}

void LibraryScan::start(Dispatcher::Duration first, Dispatcher::Duration every) {
    dispatcher_.cancel(first_);
    dispatcher_.cancel(every_);
    std::weak_ptr<bool> alive = alive_;
    first_ = dispatcher_.after(first, [this, alive] {
        if (alive.lock()) refresh();
    });
    every_ = dispatcher_.every(every, [this, alive] {
        if (alive.lock()) refresh();
    });
}

void LibraryScan::refresh() {
    {
        std::lock_guard lock(walkMutex);
        if (*walking_) return;
        *walking_ = true;
    }
    auto walk = std::make_shared<Walk>();
    walk->fetch = fetch_;
    walk->take = take_;
    walk->alive = alive_;
    walk->walking = walking_;
    next(walk);
}

void LibraryScan::next(std::shared_ptr<Walk> walk) {
    auto finish = [](const std::shared_ptr<Walk>& w, bool handOver) {
        std::lock_guard lock(walkMutex);
        *w->walking = false;
        auto alive = w->alive.lock();
        // Runs with walkMutex held, so take must not call refresh() or destroy the LibraryScan:
        // either would lock the mutex again.
        if (handOver && alive && *alive) w->take(std::move(w->items));
    };
    std::string path = "/api/library/tracks?sort=plays&order=desc&limit=" + std::to_string(pageSize) +
                       "&offset=" + std::to_string(walk->offset);
    walk->fetch(path, [walk, finish](Data reply) {
        if (!reply) return finish(walk, false);  // the module is away: the next round tries again
        // Malformed JSON gives a discarded value instead of an exception, and the object check
        // below rejects it.
        json page = json::parse(*reply.value, nullptr, false);
        if (!page.is_object() || !page["tracks"].is_array()) return finish(walk, false);
        auto got = items(page);
        walk->items.insert(walk->items.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
        // Counts the raw entries, not the kept ones: if 300 of 1000 are skipped, the next offset
        // must still be 1000, not 700.
        auto count = static_cast<int>(page["tracks"].size());
        walk->offset += count;
        int total = page.value("total", 0);
        // An empty page ends the walk even below the total, or the same offset would be requested
        // forever. A missing total reads as 0 and ends it after one page.
        if (count == 0 || walk->offset >= total) return finish(walk, true);
        {
            std::lock_guard lock(walkMutex);
            auto alive = walk->alive.lock();
            if (!alive || !*alive) {
                *walk->walking = false;
                return;
            }
        }
        next(walk);
    });
}

std::vector<Loudness::Scan::Item> LibraryScan::items(const json& page) {
    std::vector<Loudness::Scan::Item> out;
    auto tracks = page.find("tracks");
    if (tracks == page.end() || !tracks->is_array()) return out;
    for (const auto& track : *tracks) {
        if (!track.is_object()) continue;
        auto id = track.find("id");
        auto file = track.find("file");
        if (id == track.end() || !id->is_string() || file == track.end() || !file->is_string()) continue;
        if (track.value("source", "") != "local") continue;
        std::string path = file->get<std::string>();
        if (path.empty() || path.front() != '/') continue;
        auto loudness = track.find("loudness");
        bool tagged = loudness != track.end() && loudness->is_number();
        // A numeric loudness gives false in the last field; a missing or null one gives true.
        out.push_back({id->get<std::string>(), path, !tagged});
    }
    return out;
}

}  // namespace lumi
