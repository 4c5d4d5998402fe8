#include "loudness/scan.h"

#include "loudness/decoder.h"
#include "loudness/meter.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace lumi::Loudness {

namespace {

// Idle CPU and disk priority for the calling thread: it then runs only when
// nothing else wants the machine. Either may be refused (a container, an old
// kernel); the scan then stays at the worker's nice level, which `loop` sets first.
void idlePriority() {
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
    sched_param none{};
    pthread_setschedparam(pthread_self(), SCHED_IDLE, &none);
    constexpr int ioprioWhoProcess = 1, ioprioClassIdle = 3, ioprioClassShift = 13;
    syscall(SYS_ioprio_set, ioprioWhoProcess, static_cast<int>(gettid()), ioprioClassIdle << ioprioClassShift);
}

}  // namespace

Scan::Scan(Queue& queue) : queue_(queue), thread_([this] { loop(); }) {}

Scan::~Scan() { stop(); }

void Scan::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        pending_.clear();
    }
    wake_.notify_all();
    if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id()) thread_.join();
}

void Scan::setTracks(std::vector<Item> tracks) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        pending_.assign(std::make_move_iterator(tracks.begin()), std::make_move_iterator(tracks.end()));
    }
    wake_.notify_all();
}

void Scan::hold(std::chrono::milliseconds quiet) {
    {
        std::lock_guard lock(mutex_);
        quietUntil_ = std::max(quietUntil_, std::chrono::steady_clock::now() + quiet);
        ++holds_;
    }
    wake_.notify_all();
}

void Scan::setListener(std::shared_ptr<ScanListener> listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

std::size_t Scan::decoded() {
    std::lock_guard lock(mutex_);
    return decoded_;
}

bool Scan::finished() {
    std::lock_guard lock(mutex_);
    return pending_.empty() && !busy_;
}

void Scan::loop() {
    pthread_setname_np(pthread_self(), "lumi.scan");
    idlePriority();
    std::unique_lock lock(mutex_);
    for (;;) {
        busy_ = false;
        wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
        if (stopping_) return;
        // Quiet while a track starts; a later hold moves the end further.
        while (!stopping_ && std::chrono::steady_clock::now() < quietUntil_) wake_.wait_until(lock, quietUntil_);
        if (stopping_) return;
        if (pending_.empty()) continue;
        Item item = std::move(pending_.front());
        pending_.pop_front();
        busy_ = true;
        lock.unlock();
        take(item);
        lock.lock();
    }
}

void Scan::take(const Item& item) {
    const auto& [key, file, wanted] = item;
    std::shared_ptr<ScanListener> listener;
    std::size_t holds;
    {
        std::lock_guard lock(mutex_);
        listener = listener_;
        holds = holds_;
    }
    // The scan never fills the cache past its share.
    bool measure = wanted && !queue_.recall(key) && queue_.size() < room;
    bool listen = listener && listener->wants(key, file);
    if (!measure && !listen) return;

    auto interrupted = [this, holds] {
        std::lock_guard lock(mutex_);
        return stopping_ || holds_ != holds;
    };
    Meter meter;
    if (listen) listener->begin(key, file);
    bool read = decode(
        file,
        [&](const float* samples, std::size_t count) {
            if (measure) meter.add(samples, count);
            if (listen) listener->samples(samples, count);
        },
        std::chrono::seconds(10), interrupted);
    bool givenUp = interrupted();
    if (listen) listener->end(read && !givenUp);
    std::lock_guard lock(mutex_);
    if (givenUp) {
        // Taken again once playback has settled.
        if (!stopping_) pending_.push_front(item);
        return;
    }
    if (!read) return;  // not audio: nothing to remember, nothing to retry
    ++decoded_;
    if (measure) {
        if (auto value = meter.integrated()) queue_.remember(key, *value);
    }
}

namespace {
std::mutex scanMutex;
Scan* sharedScan = nullptr;
bool scanStopped = false;
}  // namespace

Scan* scan() {
    std::lock_guard lock(scanMutex);
    if (!sharedScan && !scanStopped) {
        if (Queue* queue = sharedQueue()) sharedScan = new Scan(*queue);  // kept for the run, like the queue
    }
    return sharedScan;
}

void holdScan(std::chrono::milliseconds quiet) {
    std::lock_guard lock(scanMutex);
    if (sharedScan) sharedScan->hold(quiet);
}

void stopScan() {
    Scan* running;
    {
        std::lock_guard lock(scanMutex);
        scanStopped = true;
        running = sharedScan;
    }
    if (running) running->stop();
}

}  // namespace lumi::Loudness
