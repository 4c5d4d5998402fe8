/*
 * Runs HTTP transfers through libcurl's multi interface on one thread per client. perform queues a
 * Transfer under mutex_ and wakes that thread; run moves the queue into active_, drives curl, and
 * hands each ended transfer to finish, which frees its handles and calls the completion. The
 * callbacks registered on an easy handle collect the body and note the time of the last activity,
 * from which run works out inactivity. The queue and the stop flag are shared under the lock,
 * while active_ belongs to the transfer thread. Shutdown fails whatever is still waiting or
 * running, so those completions are called too.
 */
#include "remote/http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <future>

namespace lumi::Http {

namespace {

using Clock = std::chrono::steady_clock;

// Replaces the whole chain verification for the pinned host: the leaf's DER bytes
// are the test, nothing else.
int verifyPin(X509_STORE_CTX* store, void* arg) {
    const auto* pin = static_cast<const std::string*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    bool accepted = false;
    if (leaf && !pin->empty()) {
        unsigned char* der = nullptr;
        // With der null, i2d_X509 allocates the buffer itself, hence the OPENSSL_free below; a
        // result of zero or less is an error and must be ruled out before the cast to size_t.
        int size = i2d_X509(leaf, &der);
        accepted = size > 0 && static_cast<size_t>(size) == pin->size() && std::memcmp(der, pin->data(), pin->size()) == 0;
        OPENSSL_free(der);
    }
    X509_STORE_CTX_set_error(store, accepted ? X509_V_OK : X509_V_ERR_CERT_REJECTED);
    return accepted ? 1 : 0;
}

CURLcode installPin(CURL*, void* context, void* pin) {
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(context), verifyPin, pin);
    return CURLE_OK;
}

}  // namespace

void initialise() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Client::Transfer {
    Request request;
    Done done;
    Response response;
    CURL* easy = nullptr;
    CURLU* url = nullptr;
    curl_slist* headers = nullptr;
    Clock::time_point lastActivity;
    curl_off_t moved = -1;  // bytes down + up at the last progress report

    // The easy handle goes first because it still refers to the URL handle and the header list,
    // which curl does not copy.
    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        if (url) curl_url_cleanup(url);
        if (headers) curl_slist_free_all(headers);
    }

    static size_t onBody(char* data, size_t size, size_t count, void* self) {
        auto* transfer = static_cast<Transfer*>(self);
        size_t bytes = size * count;
        transfer->lastActivity = Clock::now();
        // Returning a count other than the one delivered makes curl abort with a write error. The
        // limit itself is allowed: with maxBody 10 and 8 bytes held, 2 more fit and 3 are refused.
        if (transfer->response.body.size() + bytes > transfer->request.maxBody) return 0;  // fails the transfer
        transfer->response.body.append(data, bytes);
        return bytes;
    }
    static size_t onHeader(char*, size_t size, size_t count, void* self) {
        static_cast<Transfer*>(self)->lastActivity = Clock::now();
        return size * count;
    }
    static int onProgress(void* self, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
        auto* transfer = static_cast<Transfer*>(self);
        if (down + up != transfer->moved) {
            transfer->moved = down + up;
            transfer->lastActivity = Clock::now();
        }
        return 0;
    }
};

Client::Client(Trust trust) : trust_(std::make_shared<const Trust>(std::move(trust))) {
    initialise();
    multi_ = curl_multi_init();
    thread_ = std::thread([this] { run(); });
}

Client::~Client() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // Wakes the thread from its poll so that it sees the flag; the multi handle may go only after
    // the join, as run uses it to the end.
    curl_multi_wakeup(static_cast<CURLM*>(multi_));
    thread_.join();
    curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

std::optional<std::string> Client::host(const std::string& url) {
    initialise();
    CURLU* parsed = curl_url();
    std::optional<std::string> result;
    char* host = nullptr;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host)
        result = host;
    curl_free(host);
    curl_url_cleanup(parsed);
    return result;
}

void Client::perform(Request request, Done done) {
    auto transfer = std::make_unique<Transfer>();
    transfer->request = std::move(request);
    transfer->done = std::move(done);
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            pending_.push_back(std::move(transfer));
            transfer.reset();
        }
    }
    // Still owning the transfer means the client is stopping: the completion then runs here on the
    // caller's thread, outside the lock.
    if (transfer) {
        transfer->response.failed = true;
        transfer->done(std::move(transfer->response));
        return;
    }
    curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

Response Client::performNow(Request request) {
    std::promise<Response> result;
    auto future = result.get_future();
    perform(std::move(request), [&result](Response response) { result.set_value(std::move(response)); });
    return future.get();
}

void Client::startPending() {
    std::vector<std::unique_ptr<Transfer>> starting;
    {
        std::lock_guard lock(mutex_);
        starting.swap(pending_);
    }
    auto* multi = static_cast<CURLM*>(multi_);
    for (auto& owned : starting) {
        Transfer* t = owned.get();
        // It must be in active_ before anything can fail, since finish looks it up there; t stays
        // valid because only the owning pointer moves.
        active_.push_back(std::move(owned));
        t->lastActivity = Clock::now();
        t->easy = curl_easy_init();
        t->url = curl_url();
        const Request& r = t->request;
        if (!t->easy || !t->url || curl_url_set(t->url, CURLUPART_URL, r.url.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) {
            finish(t, true);
            continue;
        }
        CURL* e = t->easy;
        // The parsed URL itself is handed over, so the host checked here is the one used.
        curl_easy_setopt(e, CURLOPT_CURLU, t->url);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(e, CURLOPT_PRIVATE, t);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
        curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
        curl_easy_setopt(e, CURLOPT_XFERINFODATA, t);
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
        for (const auto& line : r.headers) t->headers = curl_slist_append(t->headers, line.c_str());
        // Stops curl from asking for a 100-continue reply and waiting for it before it sends a
        // larger body.
        t->headers = curl_slist_append(t->headers, "Expect:");
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
        if (r.body) {
            // The size is given explicitly since the body may hold zero bytes. curl keeps only the
            // pointer to the data, so the request must stay unchanged in the Transfer until the
            // handle is gone.
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body->data());
            if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        } else if (r.method != "GET") {
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        }
        char* host = nullptr;
        bool pinned = !trust_->pinnedHost.empty() && curl_url_get(t->url, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
                      host && trust_->pinnedHost == host;
        curl_free(host);
        // Stays on for the pinned host too: the verdict of verifyPin counts only while peer
        // verification is on.
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        if (pinned) {
            // The pin replaces chain and name checks for this host.
            curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
            curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &installPin);
            curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, const_cast<std::string*>(&trust_->pin));
        } else {
            curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
            if (!trust_->authorities.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, trust_->authorities.c_str());
        }
        if (curl_multi_add_handle(static_cast<CURLM*>(multi), e) != CURLM_OK) finish(t, true);
    }
}

void Client::finish(Transfer* transfer, bool failed) {
    auto it = std::find_if(active_.begin(), active_.end(), [&](const auto& t) { return t.get() == transfer; });
    // A transfer no longer listed has already been finished, so a second call does nothing.
    if (it == active_.end()) return;
    std::unique_ptr<Transfer> owned = std::move(*it);
    active_.erase(it);
    if (owned->easy) {
        curl_multi_remove_handle(static_cast<CURLM*>(multi_), owned->easy);
        long status = 0;
        curl_easy_getinfo(owned->easy, CURLINFO_RESPONSE_CODE, &status);
        owned->response.status = status;
    }
    owned->response.failed = failed;
    owned->response.complete = !failed;
    if (failed) owned->response.body.clear();
    Done done = std::move(owned->done);
    Response response = std::move(owned->response);
    // The handles are freed before the completion runs; done and response were moved out first for
    // that.
    owned.reset();
    try {
        if (done) done(std::move(response));
    } catch (...) {
        // A completion's own failure must not end the transfer thread.
    }
}

void Client::run() {
    auto* multi = static_cast<CURLM*>(multi_);
    for (;;) {
        bool stopping;
        {
            std::lock_guard lock(mutex_);
            stopping = stopping_;
        }
        // With stopping_ set, perform queues nothing more, so the loop over active_ comes to an
        // end even if completions ask for new requests.
        if (stopping) {
            startPending();  // so that every waiting completion is called
            while (!active_.empty()) finish(active_.front().get(), true);
            return;
        }
        startPending();
        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            Transfer* transfer = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
            // Read before finish, which removes the handle from the multi handle and thereby
            // invalidates the message.
            CURLcode result = message->data.result;
            if (transfer) finish(transfer, result != CURLE_OK);
        }
        // Inactivity limits, and how long the next wait may last.
        auto now = Clock::now();
        auto wait = std::chrono::milliseconds(1000);
        // Gathered first, because finish erases from active_ and would break the loop over it.
        std::vector<Transfer*> idle;
        for (auto& t : active_) {
            if (t->request.idleTimeout.count() <= 0) continue;
            // With a limit of 5000 ms and the last activity 4800 ms ago, the deadline is 200 ms
            // away and the wait drops from 1000 to 200; rounding up avoids waking just before the
            // deadline.
            auto deadline = t->lastActivity + t->request.idleTimeout;
            if (deadline <= now) idle.push_back(t.get());
            else wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
        }
        for (Transfer* t : idle) {
            t->response.timedOut = true;
            finish(t, true);
        }
        // The completions just run may have queued requests or taken time, so start over rather
        // than sleep on an outdated wait.
        if (!idle.empty()) continue;
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<long long>(wait.count(), 1)), nullptr);
    }
}

}  // namespace lumi::Http
