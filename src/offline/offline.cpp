#include "offline/offline.h"

#include "core/damage.h"
#include "core/files.h"
#include "core/paths.h"
#include "module/helper.h"
#include "remote/http.h"
#include "remote/server.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <system_error>
#include <unordered_set>

namespace lumi {

namespace {

constexpr std::int64_t kSlots = 2;
// The wait after failed attempt n (1 to 4); a fifth failure gives up.
constexpr Dispatcher::Duration kRetryDelays[] = {std::chrono::seconds(2), std::chrono::seconds(5),
                                                 std::chrono::seconds(10), std::chrono::seconds(20)};
constexpr int kAttempts = 5;
const char* const kCoverPrefix = "lumi://app/offline/";

void writeList(const std::filesystem::path& file, const std::vector<Track>& tracks) {
    json list = json::array();
    for (const auto& track : tracks) list.push_back(track.raw());
    // Invalid UTF-8 from the page must not throw out of a main-thread step.
    Files::writeAtomically(file, list.dump(-1, ' ', false, json::error_handler_t::replace));
}

bool isImage(const std::string& bytes) {
    if (bytes.empty()) return false;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
    bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    bool image = written && closed && gdk_pixbuf_loader_get_pixbuf(loader) != nullptr;
    g_object_unref(loader);
    return image;
}

void removeFile(const std::filesystem::path& file) {
    std::error_code error;
    std::filesystem::remove(file, error);
}

}  // namespace

Offline::Offline(std::shared_ptr<Helper> helper, Dispatcher& dispatcher, Options options)
    : helper_(std::move(helper)),
      dispatcher_(dispatcher),
      folder_(Paths::offline()),
      queueFile_(folder_ / "queue.json"),
      index_(folder_ / "index.json"),
      http_(std::make_unique<Http::Client>(Http::Trust{"", "", options.authorities})),
      self_(std::make_shared<Offline*>(this)) {
    loadIndex();
    loadQueue();
}

namespace {

// An element a list file may hold: an object with a text "id". Anything else is
// damage (a value whose id merely fails the id rule is dropped, as ever).
bool wellTyped(const json& element) {
    if (!element.is_object()) return false;
    auto id = element.find("id");
    return id != element.end() && id->is_string();
}

// What a dropped entry of a damaged list can be called by, if anything.
std::optional<std::string> nameOf(const json& element) {
    if (!element.is_object()) return std::nullopt;
    for (const char* key : {"title", "id"}) {
        auto value = element.find(key);
        if (value != element.end() && value->is_string() && !value->get_ref<const std::string&>().empty())
            return value->get<std::string>();
    }
    return std::nullopt;
}

// The elements of a list file and whether it was whole; a damaged one gives what
// can be salvaged from its start.
std::pair<std::vector<json>, bool> readList(const std::filesystem::path& file) {
    auto text = Files::read(file);
    if (!text) return {{}, false};
    json value = json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!value.is_array()) return {Damage::salvageArray(*text), false};
    std::vector<json> elements(value.begin(), value.end());
    bool whole = std::all_of(elements.begin(), elements.end(), wellTyped);
    return {std::move(elements), whole};
}

// The titles still legible in a damaged list's text, for naming what could not be
// read whole: every "title" key followed by a complete text.
std::vector<std::string> legibleTitles(const std::string& text) {
    std::vector<std::string> titles;
    const std::string key = "\"title\"";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        size_t start = text.find_first_not_of(" \t\r\n", at + key.size());
        if (start == std::string::npos || text[start] != ':') continue;
        start = text.find_first_not_of(" \t\r\n", start + 1);
        if (start == std::string::npos || text[start] != '"') continue;
        size_t end = start + 1;
        while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
        if (end >= text.size()) continue;
        json value = json::parse(text.substr(start, end - start + 1), nullptr, /*allow_exceptions=*/false);
        if (value.is_string() && !value.get_ref<const std::string&>().empty()) titles.push_back(value.get<std::string>());
    }
    return titles;
}

std::string asideText(const std::optional<std::string>& copy, const std::filesystem::path& folder) {
    return copy ? "Прежний файл сохранён как " + *copy + " в " + folder.string() + "."
                : std::string("Сохранить копию прежнего файла не удалось.");
}

constexpr const char* kUntitled = "Без названия";

}  // namespace

void Offline::loadIndex() {
    std::error_code error;
    if (!std::filesystem::exists(index_, error)) return;
    auto [elements, whole] = readList(index_);
    // Entries whose audio is gone stay in the file until the next save.
    for (const auto& element : elements)
        if (auto track = Track::from(element); track && file(*track) && !listed(track->id())) items_.push_back(*track);
    if (whole) return;
    // A damaged list must never be saved over shorter: the audio present is what was
    // downloaded, so every file gets its entry back, described by the module.
    size_t fromList = items_.size();
    std::vector<std::string> found = audioIds();
    for (const auto& id : found) {
        if (listed(id)) continue;
        if (auto track = Track::from(json{{"id", id}, {"title", kUntitled}})) items_.push_back(*track);
    }
    size_t fromFiles = items_.size() - fromList;
    auto copy = Damage::keepAside(index_);
    writeList(index_, items_);
    std::string text = "Список скачанных треков (index.json) был повреждён. " + asideText(copy, folder_) +
                       " Восстановлено треков: " + std::to_string(items_.size());
    if (fromFiles > 0)
        text += ", из них " + std::to_string(fromFiles) + " — по аудиофайлам на диске; их названия берутся из медиатеки, "
                "а те, что в ней не найдены, показаны как «" + kUntitled + "»";
    Damage::notify(text + ".");
    for (size_t i = fromList; i < items_.size(); ++i) describe(items_[i].id());
}

std::vector<std::string> Offline::audioIds() const {
    std::vector<std::string> ids;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder_, error)) {
        std::string name = entry.path().filename().string();
        std::string extension = entry.path().extension().string();
        if (name.empty() || name[0] == '.' || (extension != ".m4a" && extension != ".mp3")) continue;
        std::string id = entry.path().stem().string();
        // The stem is the id with its ":" made "_"; the id rule puts it third.
        if (id.size() < 4 || id[2] != '_') continue;
        id[2] = ':';
        if (!Track::validId(id) || std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
        if (auto track = Track::from(json{{"id", id}}); track && file(*track)) ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

void Offline::describe(const std::string& id) {
    helper_->get("/api/prepare/" + id, [later = onMain(), this, id](Data result) {
        if (!result) return;
        json reply = json::parse(*result.value, nullptr, /*allow_exceptions=*/false);
        if (!reply.is_object() || !reply.contains("track")) return;
        auto track = Track::from(reply["track"]);
        if (!track || track->id() != id) return;
        later([this, track = *track] {
            for (auto& item : items_)
                if (item.id() == track.id()) item = track;
            if (listed(track.id())) save();
        });
    });
}

void Offline::loadQueue() {
    std::error_code error;
    if (!std::filesystem::exists(queueFile_, error)) return;
    auto [elements, whole] = readList(queueFile_);
    std::vector<Track> tracks;
    std::vector<std::string> named;
    size_t unnamed = 0;
    for (const auto& element : elements) {
        if (auto track = Track::from(element)) tracks.push_back(*track);
        else if (wellTyped(element)) continue;  // an id the rule refuses: dropped as ever
        else if (auto name = nameOf(element)) named.push_back(*name);
        else ++unnamed;
    }
    if (!whole) {
        // Entries cut off or garbled past reading are named by what is left of them.
        if (auto text = Files::read(queueFile_); text && !json::accept(*text)) {
            std::vector<std::string> kept;
            for (const auto& element : elements)
                if (auto name = nameOf(element)) kept.push_back(*name);
            for (auto& title : legibleTitles(*text))
                if (std::find(kept.begin(), kept.end(), title) == kept.end()) named.push_back(std::move(title));
        }
        auto copy = Damage::keepAside(queueFile_);
        std::string text = "Очередь загрузок (queue.json) была повреждена. " + asideText(copy, folder_) +
                           " Снова поставлено на загрузку треков: " + std::to_string(tracks.size()) + ".";
        if (!named.empty()) {
            text += " Не удалось восстановить загрузки:";
            for (size_t i = 0; i < named.size(); ++i) text += (i ? ", «" : " «") + named[i] + "»";
            text += ".";
        }
        if (unnamed > 0) text += " Ещё записей без названия: " + std::to_string(unnamed) + ".";
        Damage::notify(text + " Остальное, если что-то ждало загрузки, поставьте на загрузку заново.");
        // What was read is the queue now: the next start finds it whole and says nothing.
        writeList(queueFile_, tracks);
    }
    if (tracks.empty()) return;
    onMain()([this, tracks = std::move(tracks)] {
        for (const auto& track : tracks) download(track);
    });
}

Offline::~Offline() = default;

std::function<void(std::function<void()>)> Offline::onMain() const {
    return [self = std::weak_ptr<Offline*>(self_), dispatcher = &dispatcher_](std::function<void()> task) {
        dispatcher->post([self, task = std::move(task)] {
            if (self.lock()) task();
        });
    };
}

bool Offline::listed(const std::string& id) const {
    for (const auto& track : items_)
        if (track.id() == id) return true;
    return false;
}

void Offline::download(const Track& track) {
    std::string id = track.id();
    if (pending_.count(id) || listed(id)) return;
    pending_.insert(id);
    waiting_.push_back(track);
    saveQueue();
    emit("offline", info());
    pump();
}

void Offline::pump() {
    while (active_ < kSlots && !waiting_.empty()) {
        Track track = waiting_.front();
        waiting_.erase(waiting_.begin());
        inFlight_.push_back(track);
        ++active_;
        attempt(track, 1);
    }
}

void Offline::attempt(const Track& track, int n) {
    if (!pending_.count(track.id())) {
        // Removed while waiting for this retry: give the slot back without asking the module.
        dropInFlight(track.id());
        --active_;
        pump();
        return;
    }
    helper_->download(track, folder_, [later = onMain(), this, track, n](Result<std::filesystem::path> result) {
        later([this, track, n, result = std::move(result)] {
            std::optional<std::string> error;
            bool retry = false;
            if (result.error) {
                error = result.error->message();
                retry = result.error->retry;
            }
            finished(track, n, result.value, error, retry);
        });
    });
}

void Offline::finished(const Track& track, int n, std::optional<std::filesystem::path> stored,
                       std::optional<std::string> error, bool retry) {
    std::string id = track.id();
    if (!pending_.count(id)) {
        // Removed meanwhile. Audio the module stored after the removal would be found
        // by `file` and played, and nothing would ever delete it.
        if (stored && !listed(id)) {
            for (const char* extension : {".m4a", ".mp3"}) removeFile(folder_ / (track.fileStem() + extension));
        }
        dropInFlight(id);
        --active_;
        pump();
        return;
    }
    if (error) {
        if (retry && n < kAttempts) {
            dispatcher_.after(kRetryDelays[n - 1], [later = onMain(), this, track, n] {
                later([this, track, n] { attempt(track, n + 1); });
            });
            return;
        }
        emit("error", json{{"id", id}, {"message", "Не скачалось «" + track.title() + "»: " + *error}});
    } else {
        json copy = track.raw();
        auto cover = copy.find("cover");
        if (cover != copy.end() && cover->is_string() && cover->get_ref<const std::string&>().rfind("lumi:", 0) == 0)
            *cover = "";
        if (auto listedTrack = Track::from(copy)) items_.insert(items_.begin(), *listedTrack);
        fetchExtras(track);
    }
    pending_.erase(id);
    dropInFlight(id);
    --active_;
    saveQueue();
    save();
    pump();
}

void Offline::save() {
    writeList(index_, items_);
    emit("offline", info());
}

void Offline::saveQueue() {
    // Downloads in flight stay in the file until they end, so a crash in the middle
    // of one resumes it at the next start instead of forgetting it.
    std::vector<Track> unfinished = inFlight_;
    unfinished.insert(unfinished.end(), waiting_.begin(), waiting_.end());
    writeList(queueFile_, unfinished);
}

void Offline::dropInFlight(const std::string& id) {
    auto found = std::find_if(inFlight_.begin(), inFlight_.end(), [&](const Track& track) { return track.id() == id; });
    if (found != inFlight_.end()) inFlight_.erase(found);
}

std::optional<std::filesystem::path> Offline::file(const Track& track) const { return Server::audioFile(track, folder_); }

json Offline::info() const {
    // Built after every change on the main thread, so the covers present are read
    // with one listing of the folder instead of a file-system call per track.
    std::unordered_set<std::string> covers;
    if (DIR* folder = ::opendir(folder_.c_str())) {
        while (const dirent* entry = ::readdir(folder)) {
            std::string_view name(entry->d_name);
            if (name.size() > 4 && name.substr(name.size() - 4) == ".jpg") covers.emplace(name);
        }
        ::closedir(folder);
    }
    json items = json::array();
    items.get_ref<json::array_t&>().reserve(items_.size());
    std::string name;
    for (const auto& track : items_) {
        items.push_back(track.raw());
        if (covers.empty()) continue;
        name = track.fileStem();
        name += ".jpg";
        if (covers.count(name)) items.back()["cover"] = kCoverPrefix + name;
    }
    json pending = json::array();
    for (const auto& id : pending_) pending.push_back(id);
    json result{{"items", std::move(items)}, {"pending", std::move(pending)}};
    ready_ = std::make_shared<const std::string>(result.dump(-1, ' ', false, json::error_handler_t::replace));
    return result;
}

std::shared_ptr<const std::string> Offline::listing() const {
    if (!ready_) info();
    return ready_;
}

void Offline::remove(const std::string& id) {
    pending_.erase(id);
    std::erase_if(waiting_, [&](const Track& track) { return track.id() == id; });
    // A removed download in flight keeps its slot until it ends, but leaves the saved queue now.
    dropInFlight(id);
    saveQueue();
    const Track* found = nullptr;
    for (const auto& track : items_)
        if (track.id() == id) {
            found = &track;
            break;
        }
    if (!found) {
        emit("offline", info());
        return;
    }
    std::string stem = found->fileStem();
    for (const char* extension : {".m4a", ".mp3", ".jpg"}) removeFile(folder_ / (stem + extension));
    std::erase_if(items_, [&](const Track& track) { return track.id() == id; });
    save();
}

std::string Offline::lyricsPath(const Track& track) {
    double duration = track.duration();
    std::int64_t seconds = 0;
    // Beyond the 64-bit range (or not a number) the module gets 0.
    if (std::isfinite(duration) && std::fabs(duration) < 9.2e18) seconds = std::llround(duration);
    return "/api/lyrics?id=" + track.id() + "&duration=" + std::to_string(seconds) + "&title=" + Server::query(track.title()) +
           "&artist=" + Server::query(track.artist());
}

void Offline::fetchExtras(const Track& track) {
    helper_->get(lyricsPath(track), [file = lyricsFile(track.id())](Data result) {
        // Whole files only: the bridge writes the same file, and a torn one must never be read back.
        if (result) Files::writeAtomically(file, *result.value);
    });
    std::string cover = track.cover();
    if (!cover.empty()) return fetchCover(track, cover);
    std::string path = "/api/cover?title=" + Server::query(track.title()) + "&artist=" + Server::query(track.artist());
    helper_->get(path, [later = onMain(), this, track](Data result) {
        if (!result) return;
        json reply = json::parse(*result.value, nullptr, /*allow_exceptions=*/false);
        if (!reply.is_object()) return;
        for (const auto& [key, value] : reply.items())
            if (!value.is_string()) return;
        std::string address = reply.value("cover", std::string());
        later([this, track, address] { fetchCover(track, address); });
    });
}

void Offline::fetchCover(const Track& track, const std::string& address) {
    if (address.rfind("https:", 0) != 0 || !Http::Client::host(address)) return;
    Http::Request request;
    request.url = address;
    request.maxBody = std::size_t(32) << 20;
    http_->perform(std::move(request), [later = onMain(), this, file = folder_ / (track.fileStem() + ".jpg")](Http::Response response) {
        if (response.failed || !isImage(response.body)) return;
        // Written whole, so that `info` never hands the page a torn picture.
        Files::writeAtomically(file, response.body);
        later([this] { emit("offline", info()); });
    });
}

std::string Offline::lyricsName(const std::string& id) {
    std::string name;
    name.reserve(id.size());
    for (size_t i = 0; i < id.size();) {
        unsigned char c = static_cast<unsigned char>(id[i]);
        bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (allowed) {
            name += static_cast<char>(c);
            ++i;
            continue;
        }
        // One "_" per character: skip the continuation bytes of a UTF-8 sequence.
        size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        size_t next = i + 1;
        while (next < id.size() && next < i + length && (static_cast<unsigned char>(id[next]) & 0xC0) == 0x80) ++next;
        name += '_';
        i = next;
    }
    return name;
}

std::filesystem::path Offline::lyricsFile(const std::string& id) { return Paths::lyrics() / (lyricsName(id) + ".json"); }

}  // namespace lumi
