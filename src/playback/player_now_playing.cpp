/*
 * Tells the desktop what is playing and lets it control the player. nowPlaying builds one record
 * from the current track and the player's state and publishes it to the registered centers. When
 * artwork_ belongs to another track it also starts a cover fetch; the picture is decoded and
 * written in the background, then artworkArrived stores it on the dispatcher and publishes again.
 * Cover files stay on disk only while artwork_ or the last published record refers to them.
 * Commands and late callbacks reach the player through a weak reference, on the dispatcher.
 */
#include "playback/now_playing.h"

#include "core/files.h"
#include "core/paths.h"
#include "module/helper.h"
#include "remote/http.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>

namespace lumi {

namespace {

namespace fs = std::filesystem;

// The image in `bytes`, measured, with the usual extension of its format; none
// when the bytes are no image gdk-pixbuf can read.
struct Decoded {
    int width = 0;
    int height = 0;
    std::string extension;
};

std::optional<Decoded> decode(const std::string& bytes) {
    if (bytes.empty()) return std::nullopt;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
    // Closing runs even after a failed write, because gdk-pixbuf expects a loader to be closed
    // before its last reference goes. The picture is complete only once the close succeeds.
    bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    std::optional<Decoded> result;
    // The pixbuf and the format belong to the loader, so their values are copied out before the
    // unref and neither is released here.
    GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf && gdk_pixbuf_get_width(pixbuf) > 0 && gdk_pixbuf_get_height(pixbuf) > 0) {
        Decoded decoded{gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf), "img"};
        if (GdkPixbufFormat* format = gdk_pixbuf_loader_get_format(loader)) {
            gchar** extensions = gdk_pixbuf_format_get_extensions(format);
            if (extensions && extensions[0]) decoded.extension = extensions[0];
            g_strfreev(extensions);
        }
        result = decoded;
    }
    g_object_unref(loader);
    return result;
}

// The picture of the module's cover reply, {"cover": "data:image/...;base64,..."}.
std::optional<std::string> dataUrlBytes(const std::string& reply) {
    // With exceptions off, malformed text gives a discarded value, which the object check below
    // turns away.
    json value = json::parse(reply, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return std::nullopt;
    auto cover = value.find("cover");
    if (cover == value.end() || !cover->is_string()) return std::nullopt;
    const std::string& url = cover->get_ref<const std::string&>();
    size_t comma = url.find(',');
    // The test for comma < 7 keeps comma - 7 from wrapping around. In "data:image/png;base64,AAAA"
    // the comma is at 21, and the seven characters from 14 on are ";base64".
    if (url.rfind("data:image/", 0) != 0 || comma == std::string::npos || comma < 7 ||
        url.compare(comma - 7, 7, ";base64") != 0)
        return std::nullopt;
    gsize size = 0;
    guchar* decoded = g_base64_decode(url.c_str() + comma + 1, &size);
    if (!decoded) return std::nullopt;
    // Built with the decoded size, since picture data may contain zero bytes.
    std::string bytes(reinterpret_cast<const char*>(decoded), size);
    g_free(decoded);
    return bytes;
}

// Best effort: an empty path or a file already gone does nothing, so callers need not check first.
void removeFile(const fs::path& file) {
    std::error_code ignored;
    fs::remove(file, ignored);
}

}  // namespace

void Player::publishTo(std::shared_ptr<NowPlayingCenter> center) {
    if (!center) return;
    // The new center hears the volume separately because nowPlaying publishes nothing when there
    // is no current track.
    center->volumeChanged(muted_ ? 0 : volume_);
    centers_.push_back(std::move(center));
    nowPlaying();
}

// The weak reference is resolved when the queued action runs, not when the command is called, so
// an action that finds the player gone does nothing.
RemoteCommands Player::remote() {
    // Each command only queues its action, so the desktop's call returns at once.
    auto command = [dispatcher = &dispatcher_, self = Weak(self_)](std::function<void(Player&)> action) {
        return [dispatcher, self, action = std::move(action)] {
            dispatcher->post([self, action] {
                if (auto player = self.lock()) action(**player);
            });
        };
    };
    RemoteCommands commands;
    commands.play = command([](Player& p) { p.setPlaying(true); });
    commands.pause = command([](Player& p) { p.setPlaying(false); });
    commands.toggle = command([](Player& p) { p.toggle(); });
    commands.next = command([](Player& p) { p.step(1, false); });
    commands.previous = command([](Player& p) { p.previous(); });
    commands.setPosition = [dispatcher = &dispatcher_, self = Weak(self_)](double seconds) {
        dispatcher->post([self, seconds] {
            if (auto player = self.lock()) (*player)->seek(seconds);
        });
    };
    commands.setVolume = [dispatcher = &dispatcher_, self = Weak(self_)](double volume) {
        dispatcher->post([self, volume] {
            // Passing false for muted means that a volume set from the desktop also ends a mute.
            if (auto player = self.lock()) (*player)->setVolume(volume, false);
        });
    };
    commands.setRate = [dispatcher = &dispatcher_, self = Weak(self_)](double rate) {
        dispatcher->post([self, rate] {
            // The desktop sends only a rate, so the present pitch setting is passed back
            // unchanged; setSpeed limits the rate to 0.5 to 2.
            if (auto player = self.lock()) (*player)->setSpeed(static_cast<float>(rate), (*player)->keepPitch());
        });
    };
    commands.setRepeat = [dispatcher = &dispatcher_, self = Weak(self_)](const std::string& mode) {
        dispatcher->post([self, mode] {
            if (auto player = self.lock()) (*player)->setRepeat(mode);
        });
    };
    commands.setShuffle = [dispatcher = &dispatcher_, self = Weak(self_)](bool on) {
        dispatcher->post([self, on] {
            if (auto player = self.lock()) (*player)->setShuffle(on);
        });
    };
    return commands;
}

void Player::nowPlaying() {
    const Track* track = current();
    if (!track) return;  // what was published last stays
    NowPlayingInfo info;
    info.id = track->id();
    info.title = track->title();
    info.artist = track->artist();
    const json& raw = track->raw();
    // A missing key or a value that is not a string becomes an empty string, so odd metadata
    // cannot throw here.
    auto text = [&raw](const char* key) {
        auto it = raw.find(key);
        return it != raw.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    info.album = text("album");
    info.albumArtist = text("albumArtist");
    if (auto number = raw.find("track"); number != raw.end() && number->is_number_integer() && number->get<std::int64_t>() > 0)
        info.trackNumber = number->get<std::int64_t>();
    // The music folder's own file when the module names it; else the copy played from.
    std::optional<std::filesystem::path> file;
    // An empty or relative name is not absolute and falls through to localFile; g_filename_to_uri
    // needs an absolute path.
    if (std::filesystem::path own = text("file"); own.is_absolute()) file = own;
    else file = localFile(*track);
    if (file) {
        if (gchar* uri = g_filename_to_uri(file->c_str(), nullptr, nullptr)) {
            info.url = uri;
            g_free(uri);
        }
    }
    info.duration = currentDuration();
    info.elapsed = position();
    auto item = av_->currentItem();
    // rate tells how fast the position moves right now: 0 while paused, loading or waiting for
    // data. speed keeps the chosen value throughout.
    bool audible = playing_ && item && item->status() == MediaItem::Status::ReadyToPlay &&
                   av_->timeControl() != MediaBackend::TimeControl::WaitingToPlay;
    info.rate = audible ? rate_ : 0;
    info.speed = rate_;
    info.playing = playing_;
    info.repeat = repeatMode == "all" || repeatMode == "one" ? repeatMode : "off";
    info.shuffle = shuffle_;
    // Even an empty entry for this track means that a fetch was already started, so repeated calls
    // do not start another, nor retry a failed one while the entry stays.
    if (artwork_ && artwork_->id == track->id()) {
        // The placeholder of a running (or failed) download shows nothing.
        if (artwork_->image && artwork_->image->width > 0) info.artwork = artwork_->image;
    } else {
        fetchArtwork(*track);
    }
    for (const auto& center : centers_) center->publish(info);
    // Updated only after the centers have the new record, so pruning cannot delete a file that the
    // record they still hold points to.
    publishedArtwork_ = info.artwork ? info.artwork->file : fs::path();
    pruneArtwork();
    for (const auto& listener : watchers_) listener();
}

void Player::fetchArtwork(const Track& track) {
    std::string cover = track.cover();
    // Covers come from https addresses and, for the music folders, from the music
    // module (an api path); the application's own scheme and relative addresses of
    // offline covers are not shown, and neither is plain http.
    bool fromModule = cover.rfind("/api/cover?", 0) == 0 && Helper::handles(cover);
    if (fromModule ? !helper_ : cover.rfind("https:", 0) != 0 || !Http::Client::host(cover)) return;
    // The placeholder goes in before the request, so a nowPlaying call during the download finds
    // it and does not fetch again.
    artwork_ = ArtworkEntry{track.id(), std::make_shared<const Artwork>()};
    if (!artworkSwept_) {
        // Copies left by an earlier run are nobody's now.
        artworkSwept_ = true;
        std::error_code error;
        // Errors go into a code instead of being thrown; a folder that does not exist yet simply
        // ends the loop.
        for (fs::directory_iterator it(sources_.artwork, error), end; !error && it != end; it.increment(error))
            if (it->is_regular_file()) removeFile(it->path());
    }
    // The counter gives each fetch its own name, such as -1 and then -2 for the same track, so a
    // new copy does not overwrite one still on show.
    fs::path file = sources_.artwork / (track.fileStem() + "-" + std::to_string(++artworkCount_));
    // Runs on a background thread: decoding and writing happen there, the player
    // is touched only on the main thread.
    auto arrived = [dispatcher = &dispatcher_, self = Weak(self_), id = track.id(), file](std::string bytes) {
        // Anything that is not a readable picture ends here, and the placeholder stays.
        auto decoded = decode(bytes);
        if (!decoded) return;
        auto image = std::make_shared<Artwork>();
        image->width = decoded->width;
        image->height = decoded->height;
        fs::path copy = file;
        copy += "." + decoded->extension;
        Paths::make(copy.parent_path());
        if (Files::writeAtomically(copy, bytes)) image->file = copy;
        // Moved only after the write has read them. If the write failed, file stays empty but the
        // picture still travels in bytes.
        image->bytes = std::move(bytes);
        dispatcher->post([self, id, image = std::shared_ptr<const Artwork>(std::move(image))] {
            // A copy is listed for pruning only in artworkArrived, so with the player gone this
            // callback has to delete it.
            auto player = self.lock();
            if (!player) return removeFile(image->file);
            (*player)->artworkArrived(id, image);
        });
    };
    if (fromModule) {
        helper_->get(cover, [arrived = std::move(arrived)](Data result) {
            if (result.value) {
                if (auto bytes = dataUrlBytes(*result.value)) arrived(std::move(*bytes));
            }
        });
        return;
    }
    // Made for the first https cover and reused for later ones.
    if (!covers_) covers_ = std::make_unique<Http::Client>(Http::Trust{"", "", sources_.authorities});
    Http::Request request;
    request.url = cover;
    request.idleTimeout = std::chrono::seconds(60);
    request.maxBody = std::size_t(32) << 20;
    covers_->perform(std::move(request), [arrived = std::move(arrived)](Http::Response response) {
        if (!response.failed) arrived(std::move(response.body));
    });
}

void Player::artworkArrived(const std::string& id, std::shared_ptr<const Artwork> image) {
    // Stored under its own track even when another one became current meanwhile.
    artwork_ = ArtworkEntry{id, std::move(image)};
    if (!artwork_->image->file.empty()) artworkFiles_.push_back(artwork_->image->file);
    pruneArtwork();
    const Track* track = current();
    // nowPlaying calls the watchers itself, so returning here avoids telling them twice.
    if (track && track->id() == id) return nowPlaying();
    // The current track's cover may just have been replaced.
    for (const auto& listener : watchers_) listener();
}

// Two files may survive: the one artwork_ holds and the one last published. When track B follows A
// and its cover fetch begins, artwork_ becomes an empty placeholder; once B is published without a
// picture, nothing refers to A's file and it is deleted.
void Player::pruneArtwork() {
    fs::path kept = artwork_ && artwork_->image ? artwork_->image->file : fs::path();
    std::erase_if(artworkFiles_, [&](const fs::path& file) {
        if (file == kept || file == publishedArtwork_) return false;
        removeFile(file);
        return true;
    });
}

}  // namespace lumi
