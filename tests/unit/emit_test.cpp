/*
 * Builds event scripts with Bridge::eventScript and checks them as text and by running them in
 * JavaScriptCore. A prelude sets up `window`, with or without a callback that stores its arguments
 * in window.got; the script then runs in the same context, and window.got comes back as JSON text.
 */
#include "app/bridge.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

namespace lumi {
namespace {

// Runs a script in a real JavaScript engine with a `window` object, returning what
// the page callback received (as JSON text), or the exception's message.
struct Page {
    Page() { context = jsc_context_new(); }
    ~Page() { g_object_unref(context); }

    std::string run(const std::string& prelude, const std::string& script) {
        eval(prelude);
        JSCValue* result = jsc_context_evaluate(context, script.data(), static_cast<gssize>(script.size()));
        g_object_unref(result);
        // The exception belongs to the context, so its message is copied before the context is
        // cleared.
        if (JSCException* error = jsc_context_get_exception(context)) {
            std::string message = jsc_exception_get_message(error);
            jsc_context_clear_exception(context);
            return "exception: " + message;
        }
        // JSON.stringify(undefined) is not JSON text, so a callback that never ran is reported as
        // null.
        return eval("JSON.stringify(window.got === undefined ? null : window.got)");
    }
    std::string eval(const std::string& code) {
        JSCValue* value = jsc_context_evaluate(context, code.data(), static_cast<gssize>(code.size()));
        char* text = jsc_value_to_string(value);
        std::string out = text ? text : "";
        g_free(text);
        g_object_unref(value);
        return out;
    }
    JSCContext* context;
};

constexpr const char* kPage = "var window = {}; window.__lumi = function (name, payload) { window.got = [name, payload]; };";

TEST(Emit, ScriptHasTheExactShape) {
    EXPECT_EQ(Bridge::eventScript("link", json{{"url", "lumitone://listen"}}),
              R"(window.__lumi && window.__lumi(...["link",{"url":"lumitone://listen"}]))");
}

TEST(Emit, AwkwardTextArrivesIntact) {
    const std::string texts[] = {
        "a \"quote\"",        "back\\slash\\",           "line\nbreak\r\n",  "line\u2028separator\u2029para",
        "</script><!--",      "${template} `tick`",       "Кино — «Группа крови» 🎸", std::string("nul\0byte", 8),
        "')); alert(1); ((\"",
    };
    for (const auto& text : texts) {
        json payload = {{"message", text}, {"n", 1}};
        auto script = Bridge::eventScript("error", payload);
        ASSERT_TRUE(script);
        // The script must stay on one line: a raw line break inside a quoted JavaScript string is
        // a syntax error, and older engines treat U+2028 the same way.
        EXPECT_EQ(script->find('\n'), std::string::npos);
        EXPECT_EQ(script->find("\u2028"), std::string::npos);
        Page page;
        std::string got = page.run(kPage, *script);
        ASSERT_EQ(got.rfind("exception", 0), std::string::npos) << got;
        // Comparing parsed values lets the engine escape characters differently from the C++ side.
        EXPECT_EQ(json::parse(got), json::array({"error", payload})) << text;
    }
}

TEST(Emit, NothingHappensBeforeThePageListens) {
    auto script = Bridge::eventScript("state", json{{"playing", true}});
    Page page;
    // `window.__lumi &&` stops at undefined, so the call is skipped without an exception.
    EXPECT_EQ(page.run("var window = {};", *script), "null");
}

TEST(Emit, UnserialisablePayloadIsDropped) {
    // The bytes 0xFF and 0xFE cannot occur in UTF-8, so there is no valid JSON text to send.
    EXPECT_FALSE(Bridge::eventScript("error", json{{"message", "\xff\xfe broken"}}));
}

}  // namespace
}  // namespace lumi
