// The bridge's "folders.*" methods: the choice stored in the settings, the running
// music module told (a fake module as a real child process), the folder chooser
// answered by the test as the listener would.

#include "app/bridge.h"
#include "core/files.h"
#include "core/music_folders.h"
#include "offline/offline.h"
#include "remote/loopback.h"
#include "support/bridge_calls.h"
#include "support/virtual_dispatcher.h"

#include <cstdlib>

namespace lumi::test {
namespace {

// A desktop whose folder chooser stays open until the test answers it.
struct ChooserHost : Host {
    std::string deviceName() override { return ""; }
    void copyText(const std::string&) override {}
    // Keeps the callback instead of calling it, so the bridge's call stays unanswered until the
    // test calls answer().
    void chooseFolder(Chosen done) override {
        ++opened;
        pending = std::move(done);
    }
    void answer(std::optional<std::string> folder) {
        ASSERT_TRUE(pending) << "no chooser is open";
        // The callback is taken out and `pending` cleared before it runs. A moved-from function
        // has no guaranteed state, and the callback may lead to another chooser being opened.
        auto done = std::move(pending);
        pending = nullptr;
        done(std::move(folder));
    }
    int opened = 0;
    Chosen pending;
};

// LUMI_MUSIC_DIRS as a test sets it, restored afterwards.
class Environment {
public:
    Environment() {
        // The value is copied, because the pointer from getenv need not survive the unsetenv
        // below. A variable that was unset leaves `saved_` empty, which the destructor tells apart
        // from one set to an empty string.
        if (const char* value = std::getenv("LUMI_MUSIC_DIRS")) saved_ = value;
        unsetenv("LUMI_MUSIC_DIRS");
    }
    ~Environment() {
        if (saved_) setenv("LUMI_MUSIC_DIRS", saved_->c_str(), 1);
        else unsetenv("LUMI_MUSIC_DIRS");
    }

private:
    std::optional<std::string> saved_;
};

class FoldersBridge : public ::testing::Test {
protected:
    void SetUp() override { bridge.settings = &settings; }

    // The answer, once the bridge has given it (module calls reply later).
    Answer call(const std::string& method, json args = json::object()) {
        // Replies arrive through the dispatcher, which runs here on the test's thread. The loop
        // therefore has to keep running its pending work, or the answer would never be counted.
        auto answer = post(bridge, message(method, std::move(args)));
        EXPECT_TRUE(eventually([&] {
            dispatcher.runPending();
            return answer->count > 0;
        }, 30s)) << method;
        return *answer;
    }
    // Returns without waiting, so that a test can look at the open chooser and the missing answer
    // before it lets the listener choose.
    std::shared_ptr<Answer> choose() { return post(bridge, message("folders.choose")); }
    Answer finish(const std::shared_ptr<Answer>& answer) {
        EXPECT_TRUE(eventually([&] {
            dispatcher.runPending();
            return answer->count > 0;
        }, 30s));
        // Exactly one answer: a bridge that replied both on opening the chooser and on the choice
        // would fail here.
        EXPECT_EQ(answer->count, 1);
        return *answer;
    }
    // The "folders" calls the module received, as their "dirs".
    std::vector<json> told() const {
        // Reads the log of requests the fake module received. The body of each is JSON text inside
        // JSON, hence the second parse; calls of other methods are skipped.
        std::vector<json> out;
        for (const json& request : jsonLines(resources / "requests")) {
            json envelope = json::parse(request["body"].get<std::string>());
            if (envelope["method"] == "folders") out.push_back(envelope["args"]["dirs"]);
        }
        return out;
    }
    // Reads the file on disk rather than the Settings object, so it shows what would survive a
    // restart.
    json stored() { return json::parse(*Files::read(settings.file()))["musicFolders"]; }

    // Members are built in this order and destroyed in reverse. The variable is thus cleared
    // before the helper and the bridge exist, and restored after they are gone.
    Environment environment;
    VirtualDispatcher dispatcher;
    fs::path music = freshFolder("music");
    Settings settings{freshFolder("config") / "settings.json"};
    fs::path resources = fakeModule();
    std::shared_ptr<Helper> helper = std::make_shared<Helper>(helperOptions(resources));
    std::shared_ptr<ChooserHost> host = std::make_shared<ChooserHost>();
    // Comes last because it uses the helper, the host and the dispatcher above, and so it is also
    // the first to go.
    Bridge bridge{std::make_shared<Server>(serverOptions(freshFolder("resources"))), helper,
                  std::make_shared<Offline>(nullptr, dispatcher), nullptr, host, dispatcher};
};

TEST_F(FoldersBridge, AChosenFolderIsStoredAndToldToTheModuleOnce) {
    Answer none = call("folders.get");
    EXPECT_EQ(none.value, json({{"folders", json::array()}, {"fromEnv", false}}));

    fs::create_directories(music / "Rock");
    auto first = choose();
    EXPECT_EQ(host->opened, 1);
    EXPECT_EQ(first->count, 0);  // waits for the listener
    // Picked with a trailing slash, but stored, returned and told to the module without it.
    host->answer((music / "Rock").string() + "/");
    Answer added = finish(first);
    ASSERT_FALSE(added.error) << *added.error;
    std::string rock = (music / "Rock").string();
    EXPECT_EQ(added.value, json({{"folders", {rock}}, {"added", rock}}));
    EXPECT_EQ(stored(), json({rock}));
    EXPECT_EQ(told(), std::vector<json>{json({rock})});

    // Picked again: listed once, the module is not bothered.
    auto again = choose();
    // Another spelling of the same folder. Paths are brought to one form before they are compared,
    // otherwise the list would hold Rock twice.
    host->answer(music.string() + "/./Rock");
    EXPECT_EQ(finish(again).value, json({{"folders", {rock}}, {"added", rock}}));
    EXPECT_EQ(told().size(), 1u);

    auto second = choose();
    // The parent of a listed folder is an entry of its own: neither replaces the other, and the
    // list keeps the order of choosing.
    host->answer(music.string());
    EXPECT_EQ(finish(second).value, json({{"folders", {rock, music.string()}}, {"added", music.string()}}));
    EXPECT_EQ(told().back(), json({rock, music.string()}));
    EXPECT_EQ(call("folders.get").value, json({{"folders", {rock, music.string()}}, {"fromEnv", false}}));
    // The module's next launch gets the same list.
    EXPECT_EQ(MusicFolders::stored(settings), (std::vector<std::string>{rock, music.string()}));
}

TEST_F(FoldersBridge, CancelledOrBadChoicesChangeNothing) {
    fs::create_directories(music / "Kept");
    // One folder is stored beforehand, so a bad choice that emptied or replaced the list would be
    // noticed.
    ASSERT_TRUE(MusicFolders::store(settings, {(music / "Kept").string()}));
    writeFile(music / "song.mp3", "x");
    struct Case {
        std::optional<std::string> picked;
        std::string error;  // empty: cancelled
    };
    const Case cases[] = {
        {std::nullopt, ""},
        {"relative/folder", "Нужен полный путь к папке: relative/folder"},
        {"smb://nas/music", "Нужен полный путь к папке: smb://nas/music"},
        {(music / "missing").string(), "Папка не найдена: " + (music / "missing").string()},
        {(music / "song.mp3").string(), "Это не папка: " + (music / "song.mp3").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.picked.value_or("(cancelled)"));
        auto answer = choose();
        host->answer(c.picked);
        Answer result = finish(answer);
        if (c.error.empty()) {
            // Cancelling is not an error: the answer carries the unchanged list, with null for the
            // folder added.
            EXPECT_EQ(result.value, json({{"folders", {(music / "Kept").string()}}, {"added", nullptr}}));
        } else {
            EXPECT_EQ(result.error, c.error);
        }
        EXPECT_EQ(stored(), json({(music / "Kept").string()}));
    }
    // Checked once after all the cases: neither a cancelled nor a refused choice may reach the
    // module.
    EXPECT_TRUE(told().empty());

    // One chooser at a time.
    auto open = choose();
    // Answered with an error at once, while the first chooser is still waiting.
    Answer twice = call("folders.choose");
    EXPECT_EQ(twice.error, "Окно выбора папки уже открыто");
    // One chooser for each of the five cases and one for `open`, six in all; the refused call
    // opened none.
    EXPECT_EQ(host->opened, static_cast<int>(std::size(cases)) + 1);
    host->answer(std::nullopt);
    // The first call must survive the refused one and still get its own answer.
    EXPECT_FALSE(finish(open).error);
}

TEST_F(FoldersBridge, RemoveAndRescan) {
    std::vector<std::string> folders = {"/media/a", "/media/b", "/media/c"};
    ASSERT_TRUE(MusicFolders::store(settings, folders));
    // Nothing here creates these folders, so removal works on the list and not on the disk. The
    // trailing slash does not stop the match.
    Answer removed = call("folders.remove", {{"path", "/media/b/"}});
    ASSERT_FALSE(removed.error) << *removed.error;
    EXPECT_EQ(removed.value, json({{"folders", {"/media/a", "/media/c"}}}));
    EXPECT_EQ(stored(), json({"/media/a", "/media/c"}));
    EXPECT_EQ(told(), std::vector<json>{json({"/media/a", "/media/c"})});

    // A folder already removed, an empty path and a parent of listed folders. An entry has to
    // match as a whole; being a prefix is not enough.
    for (const char* path : {"/media/b", "", "/media"}) {
        Answer missing = call("folders.remove", {{"path", path}});
        EXPECT_EQ(missing.error, "Этой папки нет в списке: " + std::string(path));
    }
    EXPECT_EQ(stored(), json({"/media/a", "/media/c"}));
    EXPECT_EQ(told().size(), 1u);

    json status = {{"folders", json::array()}, {"fromEnv", false}, {"scanning", true}, {"tracks", 0}, {"scanned", 0}};
    // The module's reply carries its value as JSON text, hence the dump inside a dump. The caller
    // must get it back as an object equal to `status`.
    writeFile(resources / "fake.json", json{{"replies", {{"rescan", {{"body", {{"ok", true}, {"value", status.dump()}}}}}}}}.dump());
    EXPECT_EQ(call("folders.rescan").value, status);
    writeFile(resources / "fake.json",
              json{{"replies", {{"rescan", {{"body", {{"ok", false}, {"error", "Сканирование уже идёт"}}}}}}}}.dump());
    // The module's own error text reaches the caller word for word.
    EXPECT_EQ(call("folders.rescan").error, "Сканирование уже идёт");
}

TEST_F(FoldersBridge, TheEnvironmentVariableWins) {
    ASSERT_TRUE(MusicFolders::store(settings, {"/media/stored"}));
    setenv("LUMI_MUSIC_DIRS", "/srv/a::/srv/b/", 1);
    // Split at the colons: the empty part between the two is dropped, while the trailing slash of
    // the second folder stays, unlike with a chosen folder.
    EXPECT_EQ(call("folders.get").value, json({{"folders", {"/srv/a", "/srv/b/"}}, {"fromEnv", true}}));
    EXPECT_EQ(call("folders.choose").error, "Папки музыки заданы переменной LUMI_MUSIC_DIRS");
    EXPECT_EQ(call("folders.remove", {{"path", "/media/stored"}}).error, "Папки музыки заданы переменной LUMI_MUSIC_DIRS");
    // The refusal comes before the chooser opens, so the listener is not asked for a choice that
    // could not count.
    EXPECT_EQ(host->opened, 0);
    // The variable hides the stored list without changing it, so the list is back as soon as the
    // variable no longer counts.
    EXPECT_EQ(stored(), json({"/media/stored"}));

    setenv("LUMI_MUSIC_DIRS", "  ", 1);  // blank: as if unset
    EXPECT_EQ(call("folders.get").value, json({{"folders", {"/media/stored"}}, {"fromEnv", false}}));
}

}  // namespace
}  // namespace lumi::test
