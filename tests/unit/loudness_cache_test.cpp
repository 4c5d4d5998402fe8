// The loudness queue and its cache, on a real settings file and real audio files.
#include "core/paths.h"
#include "core/settings.h"
#include "loudness/loudness.h"
#include "support/audio_files.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

namespace lumi::Loudness {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// `of` as a blocking call, with a guard against a queue that never answers.
std::optional<double> ask(Queue& queue, const std::string& key, const fs::path& file) {
    auto answer = std::make_shared<std::promise<std::optional<double>>>();
    auto result = answer->get_future();
    queue.of(key, file, [answer](std::optional<double> value) { answer->set_value(value); });
    if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "no answer for " << key;
        std::abort();  // the queue is stuck: nothing later in this process can be trusted
    }
    return result.get();
}

class LoudnessCache : public testing::Test {
protected:
    void SetUp() override {
        folder = test::freshFolder("loudness-cache");
        settingsFile = folder / "settings.json";
        tone = test::audioFile(folder, "tone", test::sine(997, 0.1, 1.2), "wav");
        loud = test::audioFile(folder, "loud", test::sine(997, 1.0, 1.2), "wav");
    }
    json stored() {
        std::ifstream in(settingsFile);
        return json::parse(in, nullptr, false).value("lufs", json());
    }
    void store(const json& lufs) { std::ofstream(settingsFile) << json{{"lufs", lufs}, {"other", 1}}.dump(); }

    fs::path folder, settingsFile, tone, loud;
};

TEST_F(LoudnessCache, MeasuresOnceThenAnswersFromTheCache) {
    Settings settings(settingsFile);
    Queue queue(settings);
    auto first = ask(queue, "yn:1", tone);
    ASSERT_TRUE(first);
    EXPECT_NEAR(*first, -20, 0.01);
    EXPECT_EQ(stored(), (json{{"yn:1", *first}}));
    // Known keys are not measured again, whatever file comes with them.
    EXPECT_EQ(ask(queue, "yn:1", folder / "missing.wav"), first);
    EXPECT_EQ(ask(queue, "yn:1", loud), first);
    EXPECT_EQ(queue.remembered("yn:1"), first);
    EXPECT_EQ(queue.remembered("yn:2"), std::nullopt);

    // The next run finds it in the settings, next to what else is there.
    settings.set("other", 2);
    Settings again(settingsFile);
    Queue later(again);
    EXPECT_EQ(later.remembered("yn:1"), first);
    EXPECT_EQ(again.get("other"), 2);
}

TEST_F(LoudnessCache, RememberedWaitsForTheMeasurementInProgress) {
    Settings settings(settingsFile);
    Queue queue(settings);
    std::atomic<std::thread::id> calledOn;
    std::promise<std::optional<double>> inside;
    queue.of("yn:1", loud, [&](std::optional<double>) {
        calledOn = std::this_thread::get_id();
        // A completion may look into the cache itself.
        inside.set_value(queue.remembered("yn:1"));
    });
    auto value = queue.remembered("yn:1");
    ASSERT_TRUE(value);
    EXPECT_NEAR(*value, 0, 0.01);
    EXPECT_EQ(inside.get_future().get(), value);
    EXPECT_NE(calledOn.load(), std::this_thread::get_id());
}

TEST_F(LoudnessCache, RecallAnswersWithoutWaitingForTheWorker) {
    Settings settings(settingsFile);
    Queue queue(settings);
    ASSERT_TRUE(ask(queue, "yn:known", tone));
    // The worker is held busy; what is known already is answered meanwhile, and
    // what is being measured is not known yet.
    std::promise<void> release;
    auto held = release.get_future().share();
    std::promise<void> busy;
    queue.of("yn:known", tone, [&busy, held](std::optional<double>) {
        busy.set_value();
        held.wait();
    });
    busy.get_future().wait();
    queue.of("yn:loud", loud, [](std::optional<double>) {});
    EXPECT_NEAR(queue.recall("yn:known").value_or(0), -20, 0.01);
    EXPECT_EQ(queue.recall("yn:loud"), std::nullopt);
    release.set_value();
    EXPECT_NEAR(ask(queue, "yn:loud", loud).value_or(-99), 0, 0.01);
    EXPECT_NEAR(queue.recall("yn:loud").value_or(-99), 0, 0.01);
}

TEST_F(LoudnessCache, FailuresAreNotRemembered) {
    Settings settings(settingsFile);
    Queue queue(settings);
    auto later = folder / "later.wav";
    EXPECT_EQ(ask(queue, "yn:1", later), std::nullopt);
    EXPECT_EQ(ask(queue, "yn:quiet", test::audioFile(folder, "quiet", test::sine(997, 1e-4, 2), "wav")),
              std::nullopt);
    EXPECT_FALSE(fs::exists(settingsFile));
    fs::copy_file(tone, later);
    auto value = ask(queue, "yn:1", later);  // measured anew
    ASSERT_TRUE(value);
    EXPECT_NEAR(*value, -20, 0.01);
}

TEST_F(LoudnessCache, FullCacheIsEmptiedBeforeTheNextValue) {
    struct Case {
        std::size_t before, after;
    } cases[] = {{3000, 3001}, {3001, 1}};
    for (const auto& c : cases) {
        json lufs = json::object();
        for (std::size_t i = 0; i < c.before; ++i) lufs["yn:" + std::to_string(i)] = -14.5;
        store(lufs);
        Settings settings(settingsFile);
        Queue queue(settings);
        ASSERT_TRUE(ask(queue, "yn:new", tone));
        auto now = stored();
        EXPECT_EQ(now.size(), c.after) << c.before << " entries before";
        EXPECT_TRUE(now.contains("yn:new"));
        EXPECT_EQ(settings.get("other"), 1);
    }
}

TEST_F(LoudnessCache, StoredCacheThatIsNotAllNumbersIsDiscardedWhole) {
    const json cases[] = {
        json{{"yn:a", -10.5}, {"yn:b", "loud"}},
        json{{"yn:a", -10.5}, {"yn:b", nullptr}},
        json{{"yn:a", -10.5}, {"yn:b", json::array({-3})}},
        json::array({-10.5}),
        json("yn:a"),
    };
    for (const auto& lufs : cases) {
        store(lufs);
        Settings settings(settingsFile);
        Queue queue(settings);
        EXPECT_EQ(queue.remembered("yn:a"), std::nullopt) << lufs;
        ASSERT_TRUE(ask(queue, "yn:c", tone));
        EXPECT_EQ(stored().size(), 1u) << lufs;
    }
    // Whole numbers are numbers.
    store(json{{"yn:a", -10}, {"yn:b", -9.25}});
    Settings settings(settingsFile);
    Queue queue(settings);
    EXPECT_EQ(queue.remembered("yn:a"), -10.0);
}

TEST_F(LoudnessCache, EveryQueuedRequestIsAnsweredBeforeTheQueueCloses) {
    Settings settings(settingsFile);
    std::atomic<int> answered{0};
    {
        Queue queue(settings);
        for (int i = 0; i < 4; ++i)
            queue.of("yn:" + std::to_string(i % 2), i % 2 ? tone : loud, [&](auto) { ++answered; });
    }
    EXPECT_EQ(answered, 4);
    EXPECT_EQ(stored().size(), 2u);
}

// Quit: the measurement under way is finished and stored while the settings still
// exist; what is queued behind it is dropped; nothing asked later waits.
TEST_F(LoudnessCache, StopFinishesTheMeasurementUnderWayAndDropsTheRest) {
    auto settings = std::make_unique<Settings>(settingsFile);
    Queue queue(*settings);
    std::promise<void> started;
    std::atomic<int> answered{0};
    // The first task holds the worker until stop has been asked for.
    std::promise<void> release;
    queue.of("yn:hold", tone, [&, gate = release.get_future().share()](auto) {
        started.set_value();
        gate.wait();
        ++answered;
    });
    for (int i = 0; i < 5; ++i) queue.of("yn:" + std::to_string(i), loud, [&](auto) { ++answered; });
    started.get_future().wait();
    std::thread stopper([&] { queue.stop(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // stop is waiting on the worker
    release.set_value();
    stopper.join();
    EXPECT_EQ(answered, 1) << "the queued ones are dropped";
    EXPECT_EQ(stored().size(), 1u) << "the one under way was stored";
    settings.reset();  // what the worker wrote through may go now

    std::optional<double> late = -1;
    queue.of("yn:late", tone, [&](std::optional<double> value) { late = value; });
    EXPECT_EQ(late, std::nullopt) << "answered at once, with no value";
    EXPECT_EQ(queue.remembered("yn:hold"), std::nullopt);
    queue.stop();
}

TEST(LoudnessShared, UsesTheUsersSettings) {
    auto file = test::audioFile(test::freshFolder("shared"), "tone", test::sine(997, 0.1, 1.2), "wav");
    std::promise<std::optional<double>> answer;
    of("yn:shared", file, [&](std::optional<double> value) { answer.set_value(value); });
    auto value = answer.get_future().get();
    ASSERT_TRUE(value);
    EXPECT_EQ(remembered("yn:shared"), value);
    EXPECT_EQ(Settings(Paths::config() / "settings.json").get("lufs"), (json{{"yn:shared", *value}}));
}

}  // namespace
}  // namespace lumi::Loudness
