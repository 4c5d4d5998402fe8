#pragma once

#include "core/dispatcher.h"
#include "loudness/scan.h"
#include "remote/result.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lumi {

// Hands the music module's local tracks to the background loudness scan: a while
// after start, then now and again (the library changes), the most played first.
// A track whose tags state its loudness is handed over too, marked as needing no
// measurement (a second user of the decoded audio may still want it).
class LibraryScan {
public:
    using json = nlohmann::json;
    // A module web-API GET (Helper::get); `done` on any thread.
    using Fetch = std::function<void(const std::string& path, DataDone done)>;
    // Receives the whole list once it is read (Loudness::Scan::setTracks); on any thread.
    using Take = std::function<void(std::vector<Loudness::Scan::Item>)>;

    LibraryScan(Dispatcher& dispatcher, Fetch fetch, Take take);
    ~LibraryScan();
    LibraryScan(const LibraryScan&) = delete;
    LibraryScan& operator=(const LibraryScan&) = delete;

    // Reads the library after `first`, then every `every`. Main thread.
    void start(Dispatcher::Duration first, Dispatcher::Duration every);
    // Reads it now (a walk is not started while one runs). Main thread.
    void refresh();

    // The scan's items from one page of /api/library/tracks.
    static std::vector<Loudness::Scan::Item> items(const json& page);
    // Tracks asked for per page.
    static constexpr int pageSize = 1000;

private:
    struct Walk;
    static void next(std::shared_ptr<Walk> walk);

    Dispatcher& dispatcher_;
    Fetch fetch_;
    Take take_;
    std::shared_ptr<bool> walking_ = std::make_shared<bool>(false);
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    Dispatcher::TimerId first_ = 0, every_ = 0;
};

}  // namespace lumi
