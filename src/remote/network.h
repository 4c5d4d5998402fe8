#pragma once

namespace lumi::Network {

// Starts watching the network (once per process; later calls do nothing).
void start();
// Whether the network is available and not metered. Any thread; never waits.
bool unmetered();

}  // namespace lumi::Network
