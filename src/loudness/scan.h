#pragma once

#include "loudness/loudness.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumi::Loudness {

// A second user of the audio the scan decodes (a fingerprint, say), so a file
// is decoded once for both. Called on the scan's thread, one file at a time:
// begin, samples..., end.
class ScanListener {
public:
    virtual ~ScanListener() = default;
    // Whether the audio of this track is wanted; a track is decoded for the
    // listener alone when its loudness is already known.
    virtual bool wants(const std::string& key, const std::filesystem::path& file) = 0;
    virtual void begin(const std::string& key, const std::filesystem::path& file) = 0;
    // Interleaved stereo 32-bit float at 48 kHz, as `decode` delivers it.
    virtual void samples(const float* samples, std::size_t count) = 0;
    // `complete`: the whole file was heard. Otherwise it was given up midway
    // (playback started, or the scan stopped) and may come again later.
    virtual void end(bool complete) = 0;
};

// Measures the library's tracks ahead of time, so that most have a remembered
// level before they are first played. One file at a time on a thread of its own
// ("lumi.scan") at idle CPU and disk priority: it runs only on time nobody else
// wants. A `hold` (a track starting to play) gives up the file under way and
// waits out the quiet time; the file is taken again afterwards. Results go into
// `queue`'s cache through `Queue::remember`, which never lets the scan empty a
// full cache.
class Scan {
public:
    struct Item {
        std::string key;  // the track id
        std::filesystem::path file;  // a local audio file
        // False when the level is known another way (the file's tags): decoded
        // only for a listener that wants it.
        bool measure = true;
    };

    explicit Scan(Queue& queue);
    // Gives up the file under way and ends the thread.
    ~Scan();
    Scan(const Scan&) = delete;
    Scan& operator=(const Scan&) = delete;

    // The tracks to look at, in the order to take them; replaces what was left.
    void setTracks(std::vector<Item> tracks);
    // No scan work for `quiet` from now; the file under way is given up.
    void hold(std::chrono::milliseconds quiet);
    // Attaches the second user of the decoded audio (null: none).
    void setListener(std::shared_ptr<ScanListener> listener);
    // Ends the thread (idempotent); later calls do nothing.
    void stop();

    // The scan stops filling the cache here, leaving room for the tracks playback
    // measures (a full cache is emptied by the next of those).
    static constexpr std::size_t room = Queue::limit * 9 / 10;

    // Files decoded to their end so far.
    std::size_t decoded();
    // Whether every track given has been looked at.
    bool finished();

private:
    void loop();
    void take(const Item& item);

    Queue& queue_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Item> pending_;
    std::shared_ptr<ScanListener> listener_;
    std::chrono::steady_clock::time_point quietUntil_{};
    std::size_t holds_ = 0;  // changes with every hold: the file under way sees it and stops
    std::size_t decoded_ = 0;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// The scan on the process-wide queue, made on first use; none after `stop`.
Scan* scan();
// Holds the process-wide scan if there is one (never makes one).
void holdScan(std::chrono::milliseconds quiet);
// Ends the process-wide scan for good (the first step of `stop`).
void stopScan();

}  // namespace lumi::Loudness
