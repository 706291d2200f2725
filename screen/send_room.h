#pragma once
#include <algorithm>
#include <chrono>
#include <thread>

// Blocks while `congested()` and `running()` both hold. The first looks come
// soon, since a relay's credit or a quick link frees room within a
// millisecond; a lasting jam is looked at every 10 ms.
template <class Congested, class Running>
void WaitForSendRoom(Congested congested, Running running) {
  using std::chrono::microseconds;
  for (microseconds wait(500); running() && congested();
       wait = std::min<microseconds>(wait * 2, std::chrono::milliseconds(10)))
    std::this_thread::sleep_for(wait);
}
