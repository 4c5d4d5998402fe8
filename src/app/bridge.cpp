#include "app/bridge.h"

#include "app/files.h"
#include "app/paths.h"

#include <glib.h>

namespace lumi {

namespace {

// Deeper bodies are refused before parsing: nothing the page sends needs them, and
// every later consumer (copies, serialisation) walks values recursively.
constexpr int kMaxDepth = 512;

bool tooDeep(std::string_view text) {
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

}  // namespace

const Bridge::Row Bridge::table[] = {
    {"device.name", &Bridge::deviceName},
    {"share.text", &Bridge::shareText},
    {"link.pending", &Bridge::linkPending},
    {"store.load", &Bridge::storeLoad},
    {"store.save", &Bridge::storeSave},
    {"app.theme", &Bridge::appTheme},
};

Bridge::Bridge(std::shared_ptr<Host> host)
    : host_(std::move(host)), library_(Paths::support() / "library.json") {}

void Bridge::receive(std::string_view originScheme, std::string_view body, Reply reply) {
    if (originScheme != "lumi" || tooDeep(body)) return reply.error("bad message");
    json message = json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!message.is_object() || message.empty()) return reply.error("bad message");
    auto method = message.find("method");
    if (method == message.end() || !method->is_string()) return reply.error("bad message");
    auto args = message.find("args");
    Args reader(args == message.end() ? json() : std::move(*args));
    const auto& name = method->get_ref<const std::string&>();
    for (const Row& row : table) {
        if (row.name == name) return (this->*row.method)(reader, reply);
    }
    reply.error("unknown method");
}

void Bridge::open(const std::string& link) {
    if (!ready_) {
        pendingLink_ = link;
        return;
    }
    emit("link", json{{"url", link}});
}

std::optional<std::string> Bridge::eventScript(const std::string& name, const json& payload) {
    std::string text;
    try {
        text = json::array({name, payload}).dump();
    } catch (const json::exception&) {
        return std::nullopt;
    }
    // U+2028 and U+2029 are valid in JSON text but end lines in older JavaScript
    // parsers; escaping them keeps the script one well-formed expression anywhere.
    std::string safe;
    safe.reserve(text.size() + 32);
    for (size_t i = 0; i < text.size(); ++i) {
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
    reply.value(name.empty() ? "Mac" : name);
}

void Bridge::shareText(const Args& args, const Reply& reply) {
    if (host_) host_->copyText(args.text("text", ""));
    reply.value(nullptr);
}

void Bridge::linkPending(const Args&, const Reply& reply) {
    ready_ = true;
    json link = pendingLink_ ? json(*pendingLink_) : json();
    pendingLink_.reset();
    reply.value(std::move(link));
}

void Bridge::storeLoad(const Args&, const Reply& reply) {
    auto text = Files::read(library_);
    if (!text || !g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr))
        return reply.value(nullptr);
    reply.value(std::move(*text));
}

void Bridge::storeSave(const Args& args, const Reply& reply) {
    Files::writeAtomically(library_, args.text("data", ""));
    reply.value(nullptr);
}

void Bridge::appTheme(const Args& args, const Reply& reply) {
    if (auto target = window.lock()) target->setDark(args.flag("dark", true));
    reply.value(nullptr);
}

}  // namespace lumi
