// The music module's life cycle against real child processes: fake modules written
// as runtime/bin/java into a temporary resources folder.
#include "remote/loopback.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <mutex>
#include <regex>
#include <set>

namespace lumi {
namespace {

using namespace test;

json track() { return {{"id", "ya:1"}, {"title", "t"}, {"artist", "a"}, {"duration", 10}}; }

TEST(HelperProcess, PortLineRules) {
    // Each case: what the module writes before serving (text, pause after it) and
    // whether the host then knows the port.
    struct Case {
        const char* name;
        json before;
        bool ready;
    };
    const Case cases[] = {
        {"port line alone", json::array({{"PORT {port}\n", 0}}), true},
        {"after other lines", json::array({{"Starting\nlistening\nPORT {port}\n", 0}}), true},
        {"white space around the number", json::array({{"PORT \t {port} \r\n\n", 0}}), true},
        {"text after the number, then a clean line", json::array({{"PORT {port}\nready\n", 0.3}, {"PORT {port}\n", 0}}), true},
        {"text after the number only", json::array({{"PORT {port}\nready\n", 0}}), false},
        {"split across two writes", json::array({{"PORT ", 0.4}, {"{port}\n", 0}}), false},
        {"never printed", json::array({{"hello\n", 0}}), false},
        {"garbage", json::array({{"\x01\x02\xEF\xBF\xBD PORT x\n\x7F", 0}}), false},
        {"port zero", json::array({{"PORT 0\n", 0}}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto resources = fakeModule({{"before", c.before}});
        Helper helper(helperOptions(resources, 1000ms));
        auto address = helper.stream(*Track::from(track()), false);
        EXPECT_EQ(address.has_value(), c.ready);
        if (c.ready) {
            EXPECT_GT(helper.port(), 0);
            EXPECT_TRUE(getNow(helper));
        } else {
            EXPECT_EQ(helper.port(), 0);
            EXPECT_EQ(helper.attempts(), 0);
            Data result = getNow(helper);
            ASSERT_TRUE(result.error);
            EXPECT_EQ(result.error->message(), "Не запустился модуль музыки");
            EXPECT_FALSE(result.error->retry);
        }
    }
}

TEST(HelperProcess, PortInChunk) {
    const std::pair<std::string, std::int64_t> cases[] = {
        {"PORT 8123\n", 8123},
        {"log\nPORT 8123", 8123},
        {"PORT +7\n", 7},
        {"PORT -3\n", -3},
        {"PORT 9223372036854775807", 9223372036854775807LL},
        {"PORT 9223372036854775808", 0},
        {"PORT 12 34\n", 0},
        {"PORT 12\nmore", 0},
        {"port 12", 0},
        {"PORT ", 0},
        {"PORT +\n", 0},
        {"", 0},
        {"PORT 1\xE2\x80\x83", 1},  // a Unicode space is white space too
    };
    for (const auto& [chunk, port] : cases) EXPECT_EQ(Helper::portIn(chunk), port) << chunk;
}

TEST(HelperProcess, ExitBeforePortEndsTheWait) {
    auto resources = fakeModule({{"before", json::array()}, {"exit_early", true}});
    Helper helper(helperOptions(resources, 60s));
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(helper.stream(*Track::from(track()), false));
    // The end of the module's output releases the waiter, long before the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST(HelperProcess, MissingRuntimeLaunchesNothing) {
    auto resources = freshFolder("resources");
    Helper helper(helperOptions(resources, 60s));
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(helper.stream(*Track::from(track()), false));
    Data result = getNow(helper);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->message(), "Не запустился модуль музыки");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);  // nothing to wait for
    EXPECT_EQ(helper.pid(), -1);

    // A runtime that is there but not executable counts as missing.
    writeFile(resources / "runtime" / "bin" / "java", "#!/bin/sh\n");
    EXPECT_FALSE(helper.stream(*Track::from(track()), false));
    EXPECT_EQ(helper.pid(), -1);
}

TEST(HelperProcess, CommandLineTokenAndDescriptors) {
    // A descriptor of the player that a careless launch would hand down.
    int leaked = open("/dev/zero", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaked, 3);
    auto resources = fakeModule();
    auto options = helperOptions(resources);
    Helper helper(options);
    ASSERT_TRUE(getNow(helper));
    close(leaked);

    auto launches = jsonLines(resources / "launches");
    ASSERT_EQ(launches.size(), 1u);
    const json& launch = launches[0];
    EXPECT_EQ(launch["token"], helper.token());
    EXPECT_TRUE(std::regex_match(helper.token(), std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
        << helper.token();
    json expected = {"-Xmx256m", "-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1", "-cp", (resources / "lib").string() + "/*",
                     "MainKt",   options.home.string()};
    EXPECT_EQ(launch["argv"], expected);

    std::set<std::string> descriptors;
    for (const auto& [fd, target] : launch["fds"].items()) {
        // The module's own listing of the folder shows up while it reads it.
        if (target.get<std::string>().find("/fd") == std::string::npos) descriptors.insert(fd);
    }
    EXPECT_EQ(descriptors, (std::set<std::string>{"0", "1", "2"}));
    EXPECT_EQ(launch["fds"]["2"], "/dev/null");
    EXPECT_NE(launch["fds"]["0"].get<std::string>().find("pipe:"), std::string::npos);

    // Another run has another token.
    Helper other(helperOptions(fakeModule()));
    EXPECT_NE(other.token(), helper.token());
}

TEST(HelperProcess, RelaunchOnTheNextRequestWithTheSameToken) {
    auto resources = fakeModule({{"exit_after", 1}});
    Helper helper(helperOptions(resources));
    ASSERT_TRUE(getNow(helper));
    pid_t first = helper.pid();
    std::int64_t firstPort = helper.port();
    ASSERT_TRUE(eventually([&] { return gone(first); }));
    EXPECT_EQ(helper.port(), firstPort);  // the old number stays until the next launch

    Data again = getNow(helper);
    ASSERT_TRUE(again) << again.error->message();
    auto launches = jsonLines(resources / "launches");
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_NE(helper.pid(), first);
    EXPECT_EQ(launches[0]["token"], launches[1]["token"]);
    EXPECT_EQ(launches[1]["token"], helper.token());
}

TEST(HelperProcess, ChosenFoldersGoBeforeTheHomeAtEveryLaunch) {
    auto resources = fakeModule({{"exit_after", 1}});
    auto options = helperOptions(resources);
    std::vector<std::string> folders = {"/media/Музыка", "/srv/a \"b\""};
    std::mutex mutex;
    options.folders = [&] {
        std::lock_guard lock(mutex);
        return folders;
    };
    Helper helper(options);
    ASSERT_TRUE(getNow(helper));
    pid_t first = helper.pid();
    ASSERT_TRUE(eventually([&] { return gone(first); }));
    {
        std::lock_guard lock(mutex);
        folders.clear();  // nothing chosen: no option at all
    }
    ASSERT_TRUE(getNow(helper));

    auto launches = jsonLines(resources / "launches");
    ASSERT_EQ(launches.size(), 2u);
    json argv = launches[0]["argv"];
    ASSERT_GE(argv.size(), 2u);
    EXPECT_EQ(argv[argv.size() - 1], options.home.string());
    std::string option = argv[argv.size() - 2];
    ASSERT_EQ(option.rfind("--folders=", 0), 0u) << option;
    EXPECT_EQ(json::parse(option.substr(10)), json({"/media/Музыка", "/srv/a \"b\""}));
    EXPECT_EQ(launches[1]["argv"].back(), options.home.string());
    EXPECT_EQ(launches[1]["argv"][launches[1]["argv"].size() - 2], "MainKt");
}

TEST(HelperProcess, RequestsTogetherCauseOneLaunch) {
    // No runtime at construction; it appears, then several requests arrive at once.
    auto resources = freshFolder("resources");
    Helper helper(helperOptions(resources));
    auto module = fakeModule();
    fs::copy(module / "runtime", resources / "runtime", fs::copy_options::recursive);
    writeFile(resources / "fake.json", "{}");
    // The copied script names its own resources folder; point it here.
    writeFile(resources / "runtime" / "bin" / "java",
              "#!/bin/sh\nexec /usr/bin/python3 '" + (sourceDir() / "module" / "fake_module.py").string() + "' '" +
                  resources.string() + "' \"$@\"\n");

    std::vector<Waiter<Data>> waiters(4);
    for (auto& waiter : waiters) helper.get("/api/search?q=x", waiter.callback());
    std::optional<std::string> address = helper.stream(*Track::from(track()), false);
    for (auto& waiter : waiters) EXPECT_TRUE(waiter.get(60s));
    EXPECT_TRUE(address);
    EXPECT_EQ(jsonLines(resources / "launches").size(), 1u);
}

TEST(HelperProcess, StopClosesTheModulesInput) {
    auto resources = fakeModule();
    Helper helper(helperOptions(resources));
    ASSERT_TRUE(getNow(helper));
    pid_t pid = helper.pid();
    helper.stop();
    ASSERT_TRUE(eventually([&] { return fs::exists(resources / "events"); }));
    EXPECT_EQ(jsonLines(resources / "events"), std::vector<json>{"eof"});
    EXPECT_TRUE(eventually([&] { return gone(pid); }));
    // The next request brings it back.
    EXPECT_TRUE(getNow(helper));
    EXPECT_EQ(jsonLines(resources / "launches").size(), 2u);
}

TEST(HelperProcess, ModuleThatKeepsWritingDoesNotBlock) {
    // After the port line the module writes a lot more; it must not stall on a full pipe.
    std::string flood(300000, 'x');
    auto resources = fakeModule({{"before", json::array({{"PORT {port}\n", 0.2}, {flood + "\n", 0}, {flood + "\n", 0}})}});
    Helper helper(helperOptions(resources));
    EXPECT_TRUE(getNow(helper));
    EXPECT_TRUE(getNow(helper));
}

}  // namespace
}  // namespace lumi
