/*
 * Builds a Player whose outside requests are answered by lambdas set in the constructor. Stream,
 * download and measure requests are recorded in vectors, while noStream and lufs, filled by the
 * test, decide what a stream or loudness lookup returns. Time moves through run(), which advances
 * the virtual dispatcher that the player and its backend share. The usual order is to set a queue,
 * call ready() so the current item can play, then run() for the time the test needs. What the
 * player emits collects in events, and states(), errors() and lastState() read it back by name.
 */
#pragma once

// A Player on the fake media backend and virtual time, with scripted stream
// addresses, downloads and loudness values, and the events it sends.

#include "core/paths.h"
#include "module/helper.h"
#include "offline/offline.h"
#include "playback/lazy_backend.h"
#include "playback/player.h"
#include "support/fake_media_backend.h"
#include "support/temp_home.h"
#include "support/virtual_dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace lumi::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A duration of zero or less leaves the field out of the track altogether. The result of
// Track::from is dereferenced unchecked, so the id must be one it accepts.
inline Track song(const std::string& id, double duration = 200, const std::string& title = "") {
    json raw{{"id", id}, {"title", title.empty() ? "Песня " + id : title}, {"artist", "Исполнитель"}};
    if (duration > 0) raw["duration"] = duration;
    return *Track::from(raw);
}

// Ids count from 1 while queue indexes count from 0: songs(3) gives ym:1, ym:2 and ym:3, so index
// 2 is ym:3.
inline std::vector<Track> songs(int count, double duration = 200) {
    std::vector<Track> out;
    for (int i = 0; i < count; ++i) out.push_back(song("ym:" + std::to_string(i + 1), duration));
    return out;
}

inline void writeBytes(const fs::path& file, std::uintmax_t size) {
    fs::create_directories(file.parent_path());
    // The temporary stream closes at the end of this statement, so the byte is on file before
    // resize_file sets the length.
    std::ofstream(file, std::ios::binary).put('x');
    fs::resize_file(file, size);  // sparse: big files cost nothing
}

struct PlayerRig {
    struct Stream {
        std::string id;
        bool other;
    };
    // The callback is held until a test calls it, so a download stays unfinished for as long as
    // the test wants.
    struct Download {
        std::string id;
        Player::FileDone done;
    };
    struct Measure {
        std::string id;
        fs::path file;
        std::function<void(std::optional<double>)> done;
    };

    // `lazy`: the fake backend is made at the first play, as the application's is
    // (`av` is null until then).
    explicit PlayerRig(Player::Sources sources = {}, std::shared_ptr<Helper> helper = nullptr, bool lazy = false) {
        // The four functions replace whatever the caller passed, while a field such as resume
        // reaches the Player as given. They capture this, so the rig must stay at one address for
        // as long as the player lives.
        sources.stream = [this](const Track& track, bool other) -> std::optional<std::string> {
            streams.push_back({track.id(), other});
            if (noStream.count(track.id())) return std::nullopt;
            return "http://127.0.0.1:9/stream?id=" + track.id() + (other ? "&other=1" : "");
        };
        sources.download = [this](const Track& track, const fs::path& folder, Player::FileDone done) {
            EXPECT_EQ(folder, cache);
            downloads.push_back({track.id(), std::move(done)});
        };
        sources.remembered = [this](const std::string& id) -> std::optional<double> {
            auto it = lufs.find(id);
            // A missing id gives nullopt and not 0, because 0 could be a stored loudness.
            if (it == lufs.end()) return std::nullopt;
            return it->second;
        };
        sources.measure = [this](const std::string& id, const fs::path& file, std::function<void(std::optional<double>)> done) {
            measures.push_back({id, file, std::move(done)});
        };
        if (sources.cache.empty()) sources.cache = cache;
        player = std::make_shared<Player>(std::move(helper), offline, dispatcher,
                                          [this, lazy](Dispatcher& d, EqualizerSettings&) -> std::unique_ptr<MediaBackend> {
                                              auto make = [this, &d] {
                                                  auto backend = std::make_unique<FakeMediaBackend>(d);
                                                  // The raw pointer is taken before ownership passes
                                                  // on, so it is valid only while the backend lives.
                                                  av = backend.get();
                                                  return backend;
                                              };
                                              if (!lazy) return make();
                                              auto backend = std::make_unique<LazyBackend>(make);
                                              lazyBackend = backend.get();
                                              return backend;
                                          },
                                          std::move(sources));
        // Set once the Player exists, so anything it does while being constructed leaves no entry
        // in events.
        player->emit = [this](const std::string& name, const json& payload) { events.emplace_back(name, payload); };
    }

    // Runs what is due now, then moves the clock.
    void run(Dispatcher::Duration by = 0ms) { dispatcher.advance(by); }

    FakeMediaItem* item() const { return av->current(); }
    // The current item becomes ready with `duration` seconds, and the hops run.
    void ready(double duration = 200) {
        item()->ready(duration);
        run();
    }

    std::vector<json> named(const std::string& name) const {
        std::vector<json> out;
        for (const auto& [n, payload] : events)
            if (n == name) out.push_back(payload);
        return out;
    }
    std::vector<json> states() const { return named("state"); }
    std::vector<json> errors() const { return named("error"); }
    // With no state sent yet this is a null json, so comparing one of its fields with a real value
    // fails the test without a crash.
    json lastState() const {
        auto all = states();
        return all.empty() ? json() : all.back();
    }

    // Members are destroyed in reverse order, so the rig lets go of the player before the vectors,
    // maps and dispatcher its callbacks use. The dispatcher also has to precede offline, which is
    // built from it.
    VirtualDispatcher dispatcher;
    fs::path cache = freshFolder("audio-cache");
    std::shared_ptr<Offline> offline = std::make_shared<Offline>(nullptr, dispatcher);
    FakeMediaBackend* av = nullptr;
    LazyBackend* lazyBackend = nullptr;
    std::set<std::string> noStream;
    std::map<std::string, double> lufs;
    std::vector<Stream> streams;
    std::vector<Download> downloads;
    std::vector<Measure> measures;
    std::vector<std::pair<std::string, json>> events;
    std::shared_ptr<Player> player;
};

}  // namespace lumi::test
