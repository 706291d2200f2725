// Data channel throughput (64 KiB binary messages, echoed) and round trips
// of small messages on loopback, in one run, for our library against
// itself, our library against libdatachannel (node-datachannel), and
// libdatachannel against itself. Prints the figures and the ratios.
//   rtc_peer_bench [megabytes] [round trips] [repetitions]
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "rtc/peer_helpers.hpp"

using namespace peertest;

namespace {

struct Result {
  double mbps = 0;
  double rttUs = 0;
};

// Sends `total` bytes on `bulk` keeping at most a window outstanding, counts
// the echoes, then measures `trips` sequential round trips on `ping`.
Result Measure(rtc::DataChannel& bulk, rtc::DataChannel& ping, size_t total, int trips) {
  constexpr size_t kWindow = 4 * 1024 * 1024;
  const rtc::binary chunk(65536, std::byte{7});
  std::atomic<size_t> received{0};
  std::mutex mutex;
  std::condition_variable cv;
  bulk.onMessage([&](rtc::message_variant m) {
    received += std::get<rtc::binary>(m).size();
    cv.notify_all();
  });
  auto start = std::chrono::steady_clock::now();
  size_t sent = 0;
  auto deadline = start + 120s;
  while (received < total && std::chrono::steady_clock::now() < deadline) {
    while (sent < total && sent - received < kWindow && bulk.bufferedAmount() < kWindow) {
      bulk.send(chunk);
      sent += chunk.size();
    }
    std::unique_lock lock(mutex);
    cv.wait_for(lock, 5ms);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Result r;
  r.mbps = static_cast<double>(received) / seconds / 1e6;

  std::atomic<int> answers{0};
  ping.onMessage([&](rtc::message_variant) {
    ++answers;
    cv.notify_all();
  });
  std::vector<double> rtts;
  for (int n = 0; n < trips; ++n) {
    auto t0 = std::chrono::steady_clock::now();
    ping.send("ping " + std::to_string(n));
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, 5s, [&] { return answers > n; })) break;
    rtts.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(rtts.begin(), rtts.end());
  r.rttUs = rtts.empty() ? 0 : rtts[rtts.size() / 2];
  bulk.onMessage(nullptr);
  ping.onMessage(nullptr);
  return r;
}

Result OursWithOurs(size_t total, int trips) {
  rtc::PeerConnection a(LoopbackConfig()), b(LoopbackConfig());
  std::mutex mutex;
  std::vector<std::shared_ptr<rtc::DataChannel>> held;
  b.onDataChannel([&](std::shared_ptr<rtc::DataChannel> dc) {
    rtc::DataChannel* raw = dc.get();
    dc->onMessage([raw](rtc::message_variant m) { raw->send(std::move(m)); });
    std::lock_guard lock(mutex);
    held.push_back(std::move(dc));
  });
  LinkPair(a, b);
  auto bulk = a.createDataChannel("bulk");
  auto ping = a.createDataChannel("ping");
  if (!WaitUntil([&] { return bulk->isOpen() && ping->isOpen(); }, 20s)) return {};
  Result r = Measure(*bulk, *ping, total, trips);
  a.resetCallbacks();
  b.resetCallbacks();
  {
    std::lock_guard lock(mutex);
    for (auto& dc : held) dc->resetCallbacks();
  }
  return r;
}

Result OursWithNode(size_t total, int trips) {
  rtc::PeerConnection pc(LoopbackConfig());
  NodePeer node("answer", {{"quiet", true}});
  node.Link(pc);
  auto bulk = pc.createDataChannel("bulk");
  auto ping = pc.createDataChannel("ping");
  if (!WaitUntil([&] { return bulk->isOpen() && ping->isOpen(); }, 20s)) return {};
  Result r = Measure(*bulk, *ping, total, trips);
  pc.resetCallbacks();
  return r;
}

Result NodeWithNode(size_t total, int trips) {
  std::string cmd = "node '" + NodeHelperDir() + "/peer_bench.js' " + std::to_string(total) + " " +
                    std::to_string(trips) + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  char line[4096] = {};
  std::string output;
  while (fgets(line, sizeof line, p)) output += line;
  int status = pclose(p);
  auto j = json::parse(output, nullptr, false);
  if (status != 0 || j.is_discarded() || !j.contains("mbps")) {
    std::fprintf(stderr, "reference run failed: %s\n", output.c_str());
    return {};
  }
  return {j["mbps"].get<double>(), j["rttMedianUs"].get<double>()};
}

// Every run produced figures; a run that failed (0) would make a ratio meaningless.
bool AllRan(const std::vector<Result>& runs) {
  return !runs.empty() && std::all_of(runs.begin(), runs.end(), [](const Result& r) { return r.mbps > 0 && r.rttUs > 0; });
}

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  int trips = argc > 2 ? std::atoi(argv[2]) : 1000;
  int repetitions = argc > 3 ? std::atoi(argv[3]) : 3;
  // A fourth argument "ours" runs only our pair (for profiling).
  bool onlyOurs = argc > 4 && std::string(argv[4]) == "ours";
  rtc::InitLogger(rtc::LogLevel::Warning);
  size_t total = megabytes * 1024 * 1024;
  std::vector<Result> ours, mixed, theirs;
  // Interleaved, so that a change of machine load hits all three alike.
  for (int i = 0; i < repetitions; ++i) {
    ours.push_back(OursWithOurs(total, trips));
    if (onlyOurs) continue;
    mixed.push_back(OursWithNode(total, trips));
    theirs.push_back(NodeWithNode(total, trips));
  }
  auto median = [](std::vector<Result> v, auto field) {
    std::vector<double> x;
    for (auto& r : v) x.push_back(r.*field);
    std::sort(x.begin(), x.end());
    return x[x.size() / 2];
  };
  auto print = [&](const char* name, const std::vector<Result>& v) {
    std::printf("%-34s %8.1f MB/s   rtt median %7.1f us\n", name, median(v, &Result::mbps),
                median(v, &Result::rttUs));
  };
  if (!AllRan(ours) || (!onlyOurs && (!AllRan(mixed) || !AllRan(theirs)))) {
    std::fprintf(stderr, "rtc_peer_bench: %s did not run (node helpers in %s)\n",
                 !AllRan(ours) ? "our pair" : !onlyOurs && !AllRan(theirs) ? "the libdatachannel reference" : "the mixed pair",
                 NodeHelperDir().c_str());
    rtc::Cleanup().wait();
    return 1;
  }
  std::printf("64 KiB messages echoed, %zu MiB per run, %d round trips, median of %d runs\n", megabytes, trips,
              repetitions);
  print("ours <-> ours", ours);
  if (onlyOurs) {
    rtc::Cleanup().wait();
    return 0;
  }
  print("ours <-> libdatachannel", mixed);
  print("libdatachannel <-> libdatachannel", theirs);
  double ref = median(theirs, &Result::mbps);
  double refRtt = median(theirs, &Result::rttUs);
  std::printf("throughput ratio ours/ref %.2f (goal >= 1.0), mixed/ref %.2f\n", median(ours, &Result::mbps) / ref,
              median(mixed, &Result::mbps) / ref);
  std::printf("round-trip ratio ref/ours %.2f (goal >= 1.0), ref/mixed %.2f\n", refRtt / median(ours, &Result::rttUs),
              refRtt / median(mixed, &Result::rttUs));
  rtc::Cleanup().wait();
  return 0;
}
