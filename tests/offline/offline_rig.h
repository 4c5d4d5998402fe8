/*
 * Offline's main-thread tasks wait in the dispatcher until the test runs them, while the module is
 * a separate process that answers in real time, so until() and settle() sleep for real and then
 * run what is due. Test and module communicate through files in the resources folder: module.json
 * carries settings in, and the calls log is read back by downloads() and apiPaths(). Whatever
 * Offline emits collects in events. start() must come before any use of offline, which is null
 * until then.
 */
#pragma once

// A real Helper whose module is tests/offline/download_module.py, an Offline on
// virtual time, and the events it sends.

#include "core/paths.h"
#include "module/helper.h"
#include "offline/offline.h"
#include "remote/loopback.h"
#include "support/virtual_dispatcher.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace lumi::test {

inline fs::path downloadModule(const json& config = json::object()) {
    fs::path resources = freshFolder("resources");
    fs::path java = resources / "runtime" / "bin" / "java";
    // exec replaces the shell, so the started process becomes Python itself and signals reach it
    // directly.
    writeFile(java, "#!/bin/sh\nexec /usr/bin/python3 '" + (sourceDir() / "offline" / "download_module.py").string() + "' '" +
                        resources.string() + "' \"$@\"\n");
    fs::permissions(java, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    writeFile(resources / "module.json", config.dump());
    return resources;
}

inline Track track(const std::string& id, json extra = json::object()) {
    extra["id"] = id;
    if (!extra.contains("title")) extra["title"] = "Песня " + id;
    return *Track::from(extra);
}

struct OfflineRig {
    explicit OfflineRig(const json& config = json::object())
        : resources(downloadModule(config)), helper(std::make_shared<Helper>(helperOptions(resources))) {}
    // Offline goes first, while the events its emit callback writes to still exist. Left to member
    // order, events would be destroyed before it.
    ~OfflineRig() {
        offline.reset();
        helper.reset();
    }

    // A second call builds the new Offline before the old one is destroyed, and keeps the helper
    // and the recorded events.
    void start(Offline::Options options = {}) {
        offline = std::make_unique<Offline>(helper, dispatcher, options);
        offline->emit = [this](const std::string& name, const json& payload) { events.emplace_back(name, payload); };
    }
    // Replaces the whole configuration; keys absent from `config` are dropped, not merged.
    void configure(const json& config) { writeFile(resources / "module.json", config.dump()); }
    void release(const std::string& id) { writeFile(resources / ("release-" + Track::stem(id)), ""); }

    // Runs main-thread tasks due now until `condition` holds; the module answers in real time.
    template <class Condition>
    bool until(Condition condition, std::chrono::milliseconds limit = 10s) {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Tasks run before each check, and the check precedes the deadline test, so even a
            // zero limit gives the condition one chance.
            dispatcher.runPending();
            if (condition()) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(5ms);
        }
    }
    // Lets in-flight replies arrive and runs them, for checks that nothing happens.
    void settle() {
        std::this_thread::sleep_for(300ms);
        dispatcher.runPending();
    }

    // The ids of the "download" calls the module received, in order.
    std::vector<std::string> downloads() const {
        std::vector<std::string> ids;
        for (const auto& call : jsonLines(resources / "calls"))
            if (call["method"] == "download") ids.push_back(call["args"]["id"]);
        return ids;
    }
    std::vector<std::string> apiPaths() const {
        std::vector<std::string> paths;
        for (const auto& call : jsonLines(resources / "calls"))
            if (call["method"] == "api") paths.push_back(call["args"]["path"]);
        return paths;
    }
    size_t count(const std::string& name) const {
        return std::count_if(events.begin(), events.end(), [&](const auto& event) { return event.first == name; });
    }
    static json listed(const json& info) {
        json ids = json::array();
        for (const auto& item : info["items"]) ids.push_back(item["id"]);
        return ids;
    }
    static std::vector<std::string> pending(const json& info) {
        std::vector<std::string> ids = info["pending"];
        // Sorted so that comparisons do not depend on the order of pending ids; listed() keeps the
        // order given.
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    VirtualDispatcher dispatcher;
    // Must stay declared before helper, whose initialiser reads this path.
    fs::path resources;
    std::shared_ptr<Helper> helper;
    std::unique_ptr<Offline> offline;
    std::vector<std::pair<std::string, json>> events;
};

}  // namespace lumi::test
