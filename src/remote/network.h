#pragma once

#include <chrono>

namespace lumi::Network {

// Starts watching the network (once per process; later calls do nothing).
void start();
// Waits up to `limit` for the first reading after start; whether it came.
bool waitForFirstReading(std::chrono::milliseconds limit);
// Whether the network is available and not metered. Any thread; never waits.
bool unmetered();

}  // namespace lumi::Network
