/*
 * Answers the calls of the web page and sends it events. receive() checks a message's origin and
 * shape, finds its method in the table and runs the handler, which passes the work to the server,
 * the helper, the player or the offline library and answers through Reply. Results that may arrive
 * on other threads come back through onMain(), which drops them once the bridge is gone. Server
 * requests first pass afterKeyRead(), which waits a limited time for the access key. In the other
 * direction, eventScript() turns an event into JavaScript, and open() holds a link until
 * linkPending() shows that the page is ready.
 */
#include "app/bridge.h"

#include "core/damage.h"
#include "core/files.h"
#include "core/json_text.h"
#include "core/music_folders.h"
#include "core/paths.h"
#include "desktop/mic.h"
#include "desktop/system_shortcut.h"
#include "module/helper.h"
#include "offline/offline.h"
#include "playback/player.h"
#include "remote/auth_key.h"
#include "remote/json_reply.h"
#include "remote/network.h"
#include "remote/server.h"
#include "remote/yandex.h"

#include <glib.h>

#include <algorithm>

namespace lumi {

namespace {

// Deeper bodies are refused: nothing the page sends needs them.
constexpr int kMaxDepth = 512;

// Bounds of the times the page hands over, in seconds: a sleep timer runs a day at
// most; a place in a track lies within a week (far beyond any track, and well
// inside what the media clock's nanoseconds can hold).
constexpr double kLongestSleep = 24 * 3600;
// 604,800 s is about 6.05e14 ns, against a limit near 9.2e18 for a signed 64-bit count.
constexpr double kLatestPosition = 7 * 24 * 3600;

// How long a call that needs the access key waits for the credential store's first
// read before it answers that sign-in waits for the keyring (the page asks again).
constexpr Dispatcher::Duration kKeyWait{3000};

// Returns 0 to 15, or -1 for any other character, which percentDecoded() takes as malformed input.
// For 'b' it gives 'b' - 'a' + 10 = 11.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "a%20b" becomes "a b". A percent sign without two hex digits after it, as in "50%" or "%4",
// fails the whole text instead of being kept as it is. A plus sign stays a plus, and the decoded
// bytes are not checked to be UTF-8.
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size() || hexDigit(text[i + 1]) < 0 || hexDigit(text[i + 2]) < 0) return std::nullopt;
        out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
        i += 2;
    }
    return out;
}

// The value of the first query item named "id" of a lyrics path; nothing when the
// path is not a lyrics path, that item is missing or has no value, or the query
// does not decode.
std::optional<std::string> lyricsId(const std::string& path) {
    if (path.rfind("/api/lyrics", 0) != 0) return std::nullopt;
    size_t mark = path.find('?');
    if (mark == std::string::npos) return std::nullopt;
    std::string_view query(path);
    // Keeps what lies between '?' and '#'. In "/api/lyrics?artist=a&id=42#x" the mark is at 11 and
    // the hash at 26, so 26 - 11 - 1 = 14 characters remain: "artist=a&id=42".
    query = query.substr(mark + 1, query.find('#', mark) == std::string::npos ? std::string_view::npos
                                                                               : query.find('#', mark) - mark - 1);
    while (true) {
        size_t end = query.find('&');
        std::string_view item = query.substr(0, end);
        size_t equals = item.find('=');
        // Names are decoded before they are compared, so "%69d=42" counts as "id" too. A malformed
        // name ahead of it ends the search with nothing, while an item without '=' is compared as
        // a bare name and passed over.
        auto name = percentDecoded(item.substr(0, equals));
        if (!name) return std::nullopt;
        if (*name == "id") {
            if (equals == std::string_view::npos) return std::nullopt;
            // "id=" yields an empty text, not nothing: only a missing '=' counts as having no
            // value.
            return percentDecoded(item.substr(equals + 1));
        }
        if (end == std::string_view::npos) return std::nullopt;
        query.remove_prefix(end + 1);
    }
}

// The reply for relayed bytes: a JSON object or array, or `fallback` as the error.
void replyDocument(const Reply& reply, const std::string& data, const std::string& fallback) {
    if (auto document = decodeDocument(data)) return reply.value(std::move(*document));
    reply.error(fallback);
}

}  // namespace

// The names are the page's side of the contract, so renaming one breaks its callers there.
// receive() tries the rows from the top and needs an exact match; a handler that is not listed
// cannot be called by the page.
const Bridge::Row Bridge::table[] = {
    {"api", &Bridge::api},
    {"mic.record", &Bridge::micRecord},
    {"you.authKey", &Bridge::youAuthKey},
    {"send", &Bridge::send},
    {"yandex.list", &Bridge::yandexList},
    {"auth.get", &Bridge::authGet},
    {"auth.set", &Bridge::authSet},
    {"device.name", &Bridge::deviceName},
    {"share.text", &Bridge::shareText},
    {"link.pending", &Bridge::linkPending},
    {"store.load", &Bridge::storeLoad},
    {"store.save", &Bridge::storeSave},
    {"app.theme", &Bridge::appTheme},
    {"player.setQueue", &Bridge::playerSetQueue},
    {"player.effects", &Bridge::playerEffects},
    {"net.unmetered", &Bridge::netUnmetered},
    {"player.fade", &Bridge::playerFade},
    {"player.ticks", &Bridge::playerTicks},
    {"player.loop", &Bridge::playerLoop},
    {"player.update", &Bridge::playerUpdate},
    {"player.jump", &Bridge::playerJump},
    {"player.toggle", &Bridge::playerToggle},
    {"player.next", &Bridge::playerNext},
    {"player.prev", &Bridge::playerPrev},
    {"player.seek", &Bridge::playerSeek},
    {"player.speed", &Bridge::playerSpeed},
    {"player.sleep", &Bridge::playerSleep},
    {"player.repeat", &Bridge::playerRepeat},
    {"player.state", &Bridge::playerState},
    {"player.shuffle", &Bridge::playerShuffle},
    {"player.volume", &Bridge::playerVolume},
    {"folders.get", &Bridge::foldersGet},
    {"folders.choose", &Bridge::foldersChoose},
    {"folders.remove", &Bridge::foldersRemove},
    {"folders.rescan", &Bridge::foldersRescan},
    {"offline.list", &Bridge::offlineList},
    {"offline.download", &Bridge::offlineDownload},
    {"offline.remove", &Bridge::offlineRemove},
    {"app.notices", &Bridge::appNotices},
    {"app.quitReady", &Bridge::appQuitReady},
    {"desktop.shortcut", &Bridge::desktopShortcut},
    {"desktop.registerShortcut", &Bridge::desktopRegisterShortcut},
};

// The player and the host may be null, and their handlers check for it; the server, the helper and
// the offline library are used unchecked. `self_` lives exactly as long as the bridge keeps it, so
// a weak pointer to it tells a late callback whether the bridge still exists. The dispatcher is
// only referred to and must outlive the bridge.
Bridge::Bridge(std::shared_ptr<Server> server, std::shared_ptr<Helper> helper, std::shared_ptr<Offline> offline,
               std::shared_ptr<Player> player, std::shared_ptr<Host> host, Dispatcher& dispatcher)
    : server_(std::move(server)),
      helper_(std::move(helper)),
      offline_(std::move(offline)),
      player_(std::move(player)),
      host_(std::move(host)),
      dispatcher_(dispatcher),
      self_(std::make_shared<Bridge*>(this)),
      library_(Paths::support() / "library.json") {
    Network::start();
}

std::function<void(std::function<void()>)> Bridge::onMain() const {
    // Completions may arrive after the bridge is gone (never in the application,
    // where it lives for the whole run): they hold it weakly.
    return [self = std::weak_ptr<Bridge*>(self_), dispatcher = &dispatcher_](std::function<void()> task) {
        // The bridge is looked for when the task runs, not when it is posted, since it may go away
        // in between. The dispatcher is captured by itself because reaching it through the bridge
        // would need the bridge alive.
        dispatcher->post([self, task = std::move(task)] {
            if (self.lock()) task();
        });
    };
}

// Relays a GET. `id` is set only for a lyrics path and turns on the cache: a good answer is
// written to a file, and a failed request is served from that file if there is one. A Data without
// a value must carry an error, since that is read unchecked.
void Bridge::api(const Args& args, const Reply& reply) {
    std::string path = args.text("path", "");
    auto id = lyricsId(path);
    DataDone done = [later = onMain(), reply, id](Data result) {
        later([reply, id, result = std::move(result)] {
            std::optional<std::string> data = result.value;
            std::string fallback = "Ошибка сервера";
            if (data && id) {
                auto document = decodeDocument(*data);
                if (document && document->is_object()) {
                    // Only an answer with non-empty "plain" text is cached. Otherwise a reply that
                    // found no lyrics would overwrite the ones saved earlier.
                    auto plain = document->find("plain");
                    if (plain != document->end() && plain->is_string() && !plain->get_ref<const std::string&>().empty())
                        Files::writeAtomically(Offline::lyricsFile(*id), *data);
                }
            }
            if (!data && id) {
                // Lyrics fetched once are served again while the network or the module fails.
                if (auto cached = Files::read(Offline::lyricsFile(*id))) {
                    data = std::move(cached);
                    // Should the cached file turn out not to be a JSON document, the page is told
                    // why the request failed instead of getting the general server error.
                    fallback = result.error->message();
                }
            }
            if (data) return replyDocument(reply, *data, fallback);
            reply.error(result.error->message());
        });
    };
    // Paths the helper handles do not need the access key, so they skip the wait for the
    // credential store.
    if (Helper::handles(path)) return helper_->get(path, std::move(done));
    afterKeyRead(reply, [this, path, done = std::move(done)]() mutable { server_->get(path, std::move(done)); });
}

void Bridge::micRecord(const Args& args, const Reply& reply) {
    // Zero seconds stands for the default length of 9.
    long long seconds = args.integer("seconds");
    // The reply moves on to the main thread whole: no copy of it stays on the
    // recording's thread to be dropped there.
    Mic::record(seconds == 0 ? 9 : seconds, [later = onMain(), reply](Mic::Outcome clip) mutable {
        later([reply = std::move(reply), clip = std::move(clip)] {
            if (clip.value) return reply.value(*clip.value);
            reply.error(clip.error->message());
        });
    });
}

void Bridge::youAuthKey(const Args& args, const Reply& reply) {
    // A missing salt setting counts as an empty prefix, so the key is still derived and the call
    // still answers.
    std::string prefix = server_->setting("salt").value_or("");
    reply.value(AuthKey::derive(args.text("password", ""), args.text("login", ""), prefix));
}

void Bridge::send(const Args& args, const Reply& reply) {
    std::string path = args.text("path", "");
    const json& given = args.value("body");
    // Only a string is taken as the body. Anything else, an object included, leaves it unset,
    // which the server call receives as no body and the import match below as "{}".
    std::optional<std::string> body;
    if (given.is_string()) body = given.get<std::string>();
    DataDone done = [later = onMain(), reply](Data result) {
        later([reply, result = std::move(result)] {
            if (result.value) return replyDocument(reply, *result.value, "Ошибка сервера");
            reply.error(result.error->message());
        });
    };
    if (path == "/api/import/match") return helper_->call("importMatch", json{{"body", body.value_or("{}")}}, std::move(done));
    afterKeyRead(reply, [this, path, body, session = args.text("session", ""), done = std::move(done)]() mutable {
        server_->send(path, body, session, std::move(done));
    });
}

void Bridge::yandexList(const Args& args, const Reply& reply) {
    Yandex::playlist(args.text("path", ""), [later = onMain(), reply](std::optional<json> value) {
        later([reply, value = std::move(value)] {
            if (value) return reply.value(*value);
            reply.error("Плейлист не открылся");
        });
    });
}

void Bridge::authGet(const Args&, const Reply& reply) {
    afterKeyRead(reply, [this, reply] { reply.value(server_->hasKey()); });
}

// Runs `go` at once when the key has already been read. Otherwise the timer and the read race. If
// the read ends after 1 s, it cancels the timer and runs `go`. If it ends after 5 s, the page got
// the error at 3 s and `go` never runs, so the reply is not answered twice and no request goes out
// that the page was told had failed.
void Bridge::afterKeyRead(const Reply& reply, std::function<void()> go) {
    if (server_->keyRead()) return go();
    // Whichever comes first answers: the read's end or the time limit.
    struct Wait {
        bool settled = false;
        Dispatcher::TimerId timer = 0;
    };
    auto wait = std::make_shared<Wait>();
    // The timer is set before the read is awaited, so its id is known by the time the other branch
    // cancels it.
    wait->timer = dispatcher_.after(kKeyWait, [self = std::weak_ptr<Bridge*>(self_), wait, reply] {
        if (wait->settled || !self.lock()) return;
        wait->settled = true;
        reply.error("Вход ждёт разблокировки связки ключей");
    });
    server_->afterKeyRead([later = onMain(), wait, dispatcher = &dispatcher_, go = std::move(go)]() mutable {
        // `settled` is looked at inside the posted task, so it is tested and set in one place with
        // the timer's branch instead of on whichever thread ended the read.
        later([wait, dispatcher, go = std::move(go)] {
            if (wait->settled) return;
            wait->settled = true;
            dispatcher->cancel(wait->timer);
            go();
        });
    });
}

// The key is passed on even when empty, but only a non-empty one counts as a sign-in and runs
// onSignIn, which wakes the catalogue.
void Bridge::authSet(const Args& args, const Reply& reply) {
    std::string key = args.text("key", "");
    server_->setKey(key);
    reply.value(nullptr);
    if (!key.empty() && onSignIn) onSignIn();
}

void Bridge::netUnmetered(const Args&, const Reply& reply) { reply.value(Network::unmetered()); }

// The player handlers below share this shape: they pass the arguments on and reply null, even
// without a player, so the page's call always finishes. The reply says nothing about the outcome;
// the page learns the player's state from playerState() or from events.
void Bridge::playerSetQueue(const Args& args, const Reply& reply) {
    if (player_)
        player_->setQueue(args.tracks("tracks"), args.integer("index"), args.seconds("position", 0, kLatestPosition),
                          args.flag("play", true));
    reply.value(nullptr);
}

void Bridge::playerEffects(const Args& args, const Reply& reply) {
    if (player_) player_->setEffects(args.numbers("bands"), args.flag("level", true));
    reply.value(nullptr);
}

void Bridge::playerFade(const Args& args, const Reply& reply) {
    if (player_) player_->setFade(args.number("seconds", 0));
    reply.value(nullptr);
}

void Bridge::playerTicks(const Args& args, const Reply& reply) {
    if (player_) player_->setTicks(args.number("ms", 500));
    reply.value(nullptr);
}

// Both ends of the loop are places in a track, so they get the same upper bound as a seek.
void Bridge::playerLoop(const Args& args, const Reply& reply) {
    if (player_) player_->setLoop(args.seconds("from", 0, kLatestPosition), args.seconds("to", 0, kLatestPosition));
    reply.value(nullptr);
}

void Bridge::playerUpdate(const Args& args, const Reply& reply) {
    if (player_) player_->update(args.tracks("tracks"), args.integer("index"));
    reply.value(nullptr);
}

void Bridge::playerJump(const Args& args, const Reply& reply) {
    if (player_) player_->jump(args.integer("index"));
    reply.value(nullptr);
}

void Bridge::playerToggle(const Args&, const Reply& reply) {
    if (player_) player_->toggle();
    reply.value(nullptr);
}

void Bridge::playerNext(const Args&, const Reply& reply) {
    if (player_) player_->step(1, false);
    reply.value(nullptr);
}

void Bridge::playerPrev(const Args&, const Reply& reply) {
    if (player_) player_->previous();
    reply.value(nullptr);
}

void Bridge::playerSeek(const Args& args, const Reply& reply) {
    if (player_) player_->seek(args.seconds("time", 0, kLatestPosition));
    reply.value(nullptr);
}

void Bridge::playerSpeed(const Args& args, const Reply& reply) {
    if (player_) player_->setSpeed(args.real32("rate", 1), args.flag("keepPitch", false));
    reply.value(nullptr);
}

void Bridge::playerSleep(const Args& args, const Reply& reply) {
    if (player_) player_->sleep(args.seconds("seconds", 0, kLongestSleep));
    reply.value(nullptr);
}

void Bridge::playerRepeat(const Args& args, const Reply& reply) {
    if (player_) player_->setRepeat(args.text("mode", "off"));
    reply.value(nullptr);
}

// Null means that there is no player or that it has no snapshot to give.
void Bridge::playerState(const Args&, const Reply& reply) {
    std::optional<json> snapshot = player_ ? player_->snapshot() : std::nullopt;
    reply.value(snapshot ? std::move(*snapshot) : json());
}

void Bridge::playerShuffle(const Args& args, const Reply& reply) {
    if (player_) player_->setShuffle(args.flag("on", false));
    reply.value(nullptr);
}

// The two values are independent. One that is missing or of the wrong type is passed as nothing,
// so the player can tell "not given" from zero or false: {"volume": 0.5} arrives as 0.5 and no
// mute value.
void Bridge::playerVolume(const Args& args, const Reply& reply) {
    const json& volume = args.value("volume");
    const json& muted = args.value("muted");
    if (player_) {
        player_->setVolume(volume.is_number() ? std::optional<double>(volume.get<double>()) : std::nullopt,
                           muted.is_boolean() ? std::optional<bool>(muted.get<bool>()) : std::nullopt);
    }
    reply.value(nullptr);
}

namespace {
constexpr const char* kFromEnvironment = "Папки музыки заданы переменной LUMI_MUSIC_DIRS";
}  // namespace

// Folders from the environment replace the stored ones entirely. "fromEnv" tells the page so, and
// foldersChoose() and foldersRemove() then refuse to change the list.
void Bridge::foldersGet(const Args&, const Reply& reply) {
    if (auto fixed = MusicFolders::fromEnvironment()) return reply.value(json{{"folders", *fixed}, {"fromEnv", true}});
    reply.value(json{{"folders", MusicFolders::stored(*settings)}, {"fromEnv", false}});
}

// Stores the list first and tells the module only if that worked, so the module never runs with
// folders the settings do not hold. The reply waits for the module's answer but not for its
// success: `value`, prepared by the caller, is sent either way because the list is already saved.
void Bridge::changeFolders(const std::vector<std::string>& folders, json value, const Reply& reply) {
    if (!MusicFolders::store(*settings, folders)) return reply.error("Не удалось сохранить настройки");
    // The module changes its folders while it runs: playback goes on.
    helper_->call("folders", json{{"dirs", folders}}, [later = onMain(), reply, value = std::move(value)](Data) {
        later([reply, value] { reply.value(value); });
    });
}

void Bridge::foldersChoose(const Args&, const Reply& reply) {
    if (MusicFolders::fromEnvironment()) return reply.error(kFromEnvironment);
    // One dialog at a time. The flag goes up before the host is called and comes down first thing
    // in its callback, so a cancelled or rejected choice does not block the next one.
    if (choosing_) return reply.error("Окно выбора папки уже открыто");
    if (!host_) return reply.value(json{{"folders", MusicFolders::stored(*settings)}, {"added", nullptr}});
    choosing_ = true;
    host_->chooseFolder([self = std::weak_ptr<Bridge*>(self_), reply](std::optional<std::string> folder) {
        auto alive = self.lock();
        if (!alive) return;
        Bridge& bridge = **alive;
        bridge.choosing_ = false;
        // The list is read again after the dialog, since a folder may have been removed while it
        // was open. A list taken earlier would bring that folder back when stored.
        auto folders = MusicFolders::stored(*bridge.settings);
        if (!folder) return reply.value(json{{"folders", folders}, {"added", nullptr}});
        auto checked = MusicFolders::check(*folder);
        if (!checked.error.empty()) return reply.error(checked.error);
        bool listed = false;
        // Stored entries are normalised before the comparison, so another spelling of a listed
        // folder is not added twice. The page still gets its path as "added", but nothing is
        // stored and the module is not called.
        for (const auto& known : folders) listed = listed || MusicFolders::normal(known) == checked.path;
        if (listed) return reply.value(json{{"folders", folders}, {"added", checked.path}});
        folders.push_back(checked.path);
        bridge.changeFolders(folders, json{{"folders", folders}, {"added", checked.path}}, reply);
    });
}

void Bridge::foldersRemove(const Args& args, const Reply& reply) {
    if (MusicFolders::fromEnvironment()) return reply.error(kFromEnvironment);
    std::string path = args.text("path", "");
    auto folders = MusicFolders::stored(*settings);
    // Both sides are normalised, so the page need not send the exact stored spelling. An empty
    // path is ruled out first and matches no entry. Only the first match is erased.
    auto listed = std::find_if(folders.begin(), folders.end(), [&](const std::string& known) {
        return !path.empty() && MusicFolders::normal(known) == MusicFolders::normal(path);
    });
    if (listed == folders.end()) return reply.error("Этой папки нет в списке: " + path);
    folders.erase(listed);
    changeFolders(folders, json{{"folders", folders}}, reply);
}

// Unlike changeFolders(), this passes on what the module answered, its failure included.
void Bridge::foldersRescan(const Args&, const Reply& reply) {
    helper_->call("rescan", json::object(), [later = onMain(), reply](Data result) {
        later([reply, result = std::move(result)] {
            if (result.value) return replyDocument(reply, *result.value, "Ошибка модуля музыки");
            reply.error(result.error->message());
        });
    });
}

void Bridge::offlineList(const Args&, const Reply& reply) { reply.text(offline_->listing()); }

void Bridge::offlineDownload(const Args& args, const Reply& reply) {
    // Arguments that do not give a track are passed over; the page gets null as it does for a
    // started download.
    if (auto track = args.track("track")) offline_->download(*track);
    reply.value(nullptr);
}

void Bridge::offlineRemove(const Args& args, const Reply& reply) {
    offline_->remove(args.text("id", ""));
    reply.value(nullptr);
}

void Bridge::receive(std::string_view originScheme, std::string_view body, Reply reply) {
    // The depth is checked on the raw text, before parsing builds any nested values from it.
    if (originScheme != "lumi" || nestsDeeper(body, kMaxDepth)) return reply.error("bad message");
    // With exceptions off, text that does not parse gives a discarded value. That is not an
    // object, so the next check turns it away with the other malformed messages.
    json message = json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!message.is_object() || message.empty()) return reply.error("bad message");
    auto method = message.find("method");
    if (method == message.end() || !method->is_string()) return reply.error("bad message");
    auto args = message.find("args");
    // A message without "args" gives the handler a null value to read from, so methods that take
    // nothing can be called by name alone.
    Args reader(args == message.end() ? json() : std::move(*args));
    // A reference into `message`, which therefore has to stay alive through the search; only
    // "args" was moved out of it.
    const auto& name = method->get_ref<const std::string&>();
    for (const Row& row : table) {
        if (row.name == name) return (this->*row.method)(reader, reply);
    }
    reply.error("unknown method");
}

// Before the page is ready only the latest link is kept: a second one replaces the first.
// Afterwards a link goes out as an event, for which emit must already be assigned.
void Bridge::open(const std::string& link) {
    if (!ready_) {
        pendingLink_ = link;
        return;
    }
    emit("link", json{{"url", link}});
}

// For "link" the result is window.__lumi && window.__lumi(...["link",{"url":"x"}]). The name and
// the payload travel in one array that is spread into two arguments. The test in front makes the
// script do nothing on a page that has not defined the function yet.
std::optional<std::string> Bridge::eventScript(const std::string& name, const json& payload) {
    std::string text;
    try {
        // dump() throws on text that is not valid UTF-8, for example from a file's tags; such an
        // event is given up and not sent.
        text = json::array({name, payload}).dump();
    } catch (const json::exception&) {
        return std::nullopt;
    }
    // U+2028 and U+2029 are valid in JSON text but end lines in older JavaScript
    // parsers; escaping them keeps the script one well-formed expression anywhere.
    std::string safe;
    safe.reserve(text.size() + 32);
    for (size_t i = 0; i < text.size(); ++i) {
        // Both characters take three bytes and differ only in the last, A8 or A9, which picks the
        // escape. Skipping two more bytes, with the loop's own step, moves past the whole
        // character.
        if (text.compare(i, 3, "\xE2\x80\xA8") == 0 || text.compare(i, 3, "\xE2\x80\xA9") == 0) {
            safe += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            safe += text[i];
        }
    }
    return "window.__lumi && window.__lumi(..." + safe + ")";
}

void Bridge::deviceName(const Args&, const Reply& reply) {
    std::string name = host_ ? host_->deviceName() : std::string();
    // The page always gets a name, even without a host or when the host knows none.
    reply.value(name.empty() ? "Mac" : name);
}

void Bridge::shareText(const Args& args, const Reply& reply) {
    if (host_) host_->copyText(args.text("text", ""));
    reply.value(nullptr);
}

// The page's first call marks it as ready and takes the link held so far, if any. The link is then
// forgotten, so a second call gets null and later links arrive only as events.
void Bridge::linkPending(const Args&, const Reply& reply) {
    ready_ = true;
    json link = pendingLink_ ? json(*pendingLink_) : json();
    pendingLink_.reset();
    reply.value(std::move(link));
}

// The page can get three answers: null when there is no file to read, an object with "broken" when
// the bytes are not UTF-8, or the file's text. The text is not parsed here, so damaged JSON in
// valid UTF-8 reaches the page as it is.
void Bridge::storeLoad(const Args&, const Reply& reply) {
    auto text = Files::read(library_);
    if (!text) return reply.value(nullptr);
    // Not text at all: the page says so and keeps the file, as for any other damage.
    if (!g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr))
        return reply.value(json{{"broken", "файл повреждён: это не текст в UTF-8"}});
    reply.value(std::move(*text));
}

void Bridge::storeSave(const Args& args, const Reply& reply) {
    // A stored library that cannot be read as text loads as null, so the page
    // would start empty and its first save would wipe the user's playlists. Such
    // a file is kept until it is repaired or removed; the page notices that its
    // save did not stick when it reads the library back.
    std::error_code error;
    // A failed existence check counts as present. The file is then read below, and if that fails
    // too, the save is dropped instead of replacing a file that may be there.
    bool present = std::filesystem::exists(library_, error) || error;
    if (present) {
        auto text = Files::read(library_);
        if (!text || !g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr))
            return reply.value(nullptr);
    }
    Files::writeAtomically(library_, args.text("data", ""));
    reply.value(nullptr);
}

void Bridge::appTheme(const Args& args, const Reply& reply) {
    if (auto target = window.lock()) target->setDark(args.flag("dark", true));
    reply.value(nullptr);
}

void Bridge::appNotices(const Args&, const Reply& reply) {
    json texts = json::array();
    for (auto& text : Damage::takeNotices()) texts.push_back(std::move(text));
    reply.value(std::move(texts));
}

// Replies before the callback, since that may end the application. The callback is set only once a
// quit is under way, so the page's answer to a session that is merely about to end does nothing
// here.
void Bridge::appQuitReady(const Args&, const Reply& reply) {
    reply.value(nullptr);
    if (onQuitReady) onQuitReady();
}

void Bridge::desktopShortcut(const Args&, const Reply& reply) { replyShortcut(reply); }

// The tray side hears of the new binding before the reply is put together, so that the answer
// describes the state after the change.
void Bridge::desktopRegisterShortcut(const Args&, const Reply& reply) {
    if (auto problem = SystemShortcut::registerBinding()) return reply.error(*problem);
    if (onShortcutChanged) onShortcutChanged();
    replyShortcut(reply);
}

// The answer waits for the tray probe and is dropped if the bridge has gone by then. hotKeyBound
// is called without a check, so it must be assigned before the page can ask.
void Bridge::replyShortcut(const Reply& reply) {
    probeTrayHost([self = std::weak_ptr<Bridge*>(self_), reply](bool tray) {
        auto alive = self.lock();
        if (!alive) return;
        Bridge& bridge = **alive;
        bool grabbed = bridge.hotKeyBound();
        // A key the application has grabbed itself takes precedence, and the system's binding is
        // then not even looked up. With no grab the system's keys are shown, and with neither
        // "keys" is null; only in that last case can "canRegister" be true.
        std::optional<std::string> system = grabbed ? std::nullopt : SystemShortcut::bound();
        json keys = grabbed ? json("Ctrl+Alt+S") : system ? json(*system) : json(nullptr);
        reply.value({{"keys", keys},
                     {"grabbed", grabbed},
                     {"canRegister", !grabbed && !system && SystemShortcut::available()},
                     {"command", SystemShortcut::kCommand},
                     {"tray", tray}});
    });
}

}  // namespace lumi
