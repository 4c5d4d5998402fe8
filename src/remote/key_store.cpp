#include "remote/key_store.h"

#include "core/settings.h"

#include <libsecret/secret.h>

#include <future>

namespace lumi {

namespace {

constexpr const char* kName = "accessKey";

const SecretSchema* schema() {
    static const SecretSchema value = {
        "org.lumitone.Lumitone", SECRET_SCHEMA_NONE, {{"name", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &value;
}

// The stored key; nothing when the store has none; an error when there is no store.
std::optional<std::string> lookup(bool& reachable) {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "name", kName, nullptr);
    reachable = error == nullptr;
    if (error) g_error_free(error);
    if (!secret) return std::nullopt;
    std::string value = secret;
    secret_password_free(secret);
    return value;
}

bool store(const std::string& key) {
    GError* error = nullptr;
    gboolean done = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Lumitone access key", key.c_str(),
                                               nullptr, &error, "name", kName, nullptr);
    if (error) g_error_free(error);
    return done;
}

}  // namespace

std::shared_ptr<KeyStore> KeyStore::desktop(Settings& legacy) {
    std::shared_ptr<KeyStore> keys(new KeyStore(&legacy));
    keys->store_ = std::make_unique<Workers>(1);
    keys->store_->post([raw = keys.get()] { raw->load(); });
    return keys;
}

std::shared_ptr<KeyStore> KeyStore::memory() {
    std::shared_ptr<KeyStore> keys(new KeyStore(nullptr));
    keys->loaded_ = true;
    return keys;
}

KeyStore::KeyStore(Settings* legacy) : legacy_(legacy) {}

// The writer finishes what is queued before the fields go.
KeyStore::~KeyStore() { store_.reset(); }

void KeyStore::load() {
    bool reachable = false;
    std::optional<std::string> found = lookup(reachable);
    std::optional<std::string> legacy;
    if (!found && legacy_) {
        json old = legacy_->get(kName);
        if (old.is_string()) legacy = old.get<std::string>();
    }
    // The old plain copy goes only once the credential store holds it, so the key
    // is never lost; without a store it is used from memory and left where it was.
    if (legacy && reachable && store(*legacy)) legacy_->remove(kName);
    std::unique_lock lock(mutex_);
    persistent_ = reachable;
    if (!loaded_) key_ = found ? *found : legacy.value_or("");
    finishLoading(lock);
}

void KeyStore::finishLoading(std::unique_lock<std::mutex>& lock) {
    loaded_ = true;
    changed_.notify_all();
    auto waiting = std::move(waiting_);
    waiting_.clear();
    lock.unlock();
    for (auto& then : waiting) then();
}

bool KeyStore::loaded() {
    std::lock_guard lock(mutex_);
    return loaded_;
}

void KeyStore::whenLoaded(std::function<void()> then) {
    {
        std::lock_guard lock(mutex_);
        if (!loaded_) return waiting_.push_back(std::move(then));
    }
    then();
}

std::string KeyStore::get() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return loaded_; });
    return key_;
}

bool KeyStore::persistent() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return loaded_; });
    return persistent_;
}

void KeyStore::set(std::string key) {
    {
        std::unique_lock lock(mutex_);
        key_ = key;
        finishLoading(lock);  // a key set now wins over whatever the first read finds
    }
    if (!store_) return;
    store_->post([this, key = std::move(key)] {
        bool reachable;
        {
            std::lock_guard lock(mutex_);
            reachable = persistent_;
        }
        if (reachable) store(key);
        // A new key supersedes any old plain copy, which must not come back later.
        if (!legacy_->get(kName).is_null()) legacy_->remove(kName);
    });
}

void KeyStore::flush() {
    if (!store_) return;
    // One writer runs jobs in order: once this one runs, every earlier one is done.
    std::promise<void> done;
    store_->post([&done] { done.set_value(); });
    done.get_future().wait();
}

bool KeyStore::flush(std::chrono::milliseconds limit) {
    if (!store_) return true;
    // Shared: the marker may run after a caller that stopped waiting is gone.
    auto done = std::make_shared<std::promise<void>>();
    auto reached = done->get_future();
    store_->post([done] { done->set_value(); });
    return reached.wait_for(limit) == std::future_status::ready;
}

}  // namespace lumi
