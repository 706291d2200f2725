// Time from creating the offerer's "screen" and "ctrl" channels until both
// are open on a loopback link, the median over fresh connections: our
// library against itself, our offerer against libdatachannel's answerer
// (the agent and a technician), and libdatachannel against itself as the
// reference measured in the same run.
// Then the process's CPU while idle after those sessions (no association
// left): the SCTP timer must sleep.
//   rtc_connect_bench [connections] [idle seconds]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <sys/resource.h>

#include "rtc/peer_helpers.hpp"

using namespace peertest;

namespace {

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Milliseconds until both channels of `pc` are open, 0 on time-out.
double OpenBoth(rtc::PeerConnection& pc) {
  auto start = std::chrono::steady_clock::now();
  auto screen = pc.createDataChannel("screen");
  auto ctrl = pc.createDataChannel("ctrl");
  if (!WaitUntil([&] { return screen->isOpen() && ctrl->isOpen(); }, 20s)) return 0;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double OursWithOurs() {
  rtc::PeerConnection a(LoopbackConfig()), b(LoopbackConfig());
  std::mutex mutex;
  std::vector<std::shared_ptr<rtc::DataChannel>> held;
  b.onDataChannel([&](std::shared_ptr<rtc::DataChannel> dc) {
    std::lock_guard lock(mutex);
    held.push_back(std::move(dc));
  });
  LinkPair(a, b);
  double ms = OpenBoth(a);
  a.resetCallbacks();
  b.resetCallbacks();
  return ms;
}

double OursWithNode() {
  rtc::PeerConnection pc(LoopbackConfig());
  NodePeer node("answer", {{"quiet", true}});
  node.Link(pc);
  // The technician is up before the user consents: its start is not counted.
  if (!node.WaitType("ready", "", 20s)) return 0;
  double ms = OpenBoth(pc);
  pc.resetCallbacks();
  return ms;
}

// The reference; empty when it could not run.
std::optional<double> NodeWithNode(int connections) {
  std::string script = SourceDir() + "/bench/rtc_connect_bench.js";
  std::string cmd = "NODE_PATH='" + NodeHelperDir() + "/node_modules' node '" + script + "' " +
                    std::to_string(connections) + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  char line[4096] = {};
  std::string output;
  while (fgets(line, sizeof line, p)) output += line;
  int status = pclose(p);
  auto j = json::parse(output, nullptr, false);
  if (status != 0 || j.is_discarded() || !j.contains("medianMs")) {
    std::fprintf(stderr, "reference did not run: %s\n", output.c_str());
    return std::nullopt;
  }
  return j["medianMs"].get<double>();
}

double CpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

int Threads() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  int connections = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  int idleSeconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  rtc::InitLogger(rtc::LogLevel::Warning);
  auto reference = NodeWithNode(connections);
  if (!reference || *reference <= 0) {
    std::fprintf(stderr, "rtc_connect_bench: the libdatachannel reference could not run (node helpers in %s)\n",
                 NodeHelperDir().c_str());
    return 1;
  }
  std::vector<double> ours, mixed;
  for (int i = 0; i < connections; ++i) {
    ours.push_back(OursWithOurs());
    mixed.push_back(OursWithNode());
  }
  if (std::count(ours.begin(), ours.end(), 0.0) || std::count(mixed.begin(), mixed.end(), 0.0)) {
    std::fprintf(stderr, "rtc_connect_bench: a connection did not open\n");
    return 1;
  }
  std::printf("channels open after creation, median of %d connections on loopback\n", connections);
  std::printf("%-34s %8.1f ms\n", "ours <-> ours", Median(ours));
  std::printf("%-34s %8.1f ms\n", "ours -> libdatachannel", Median(mixed));
  std::printf("%-34s %8.1f ms\n", "libdatachannel <-> libdatachannel", *reference);
  std::printf("connect ratio ours/ref %.2f (goal <= 2.0), mixed/ref %.2f; ours under 300 ms\n",
              Median(ours) / *reference, Median(mixed) / *reference);
  // Closing sockets keep the timer going for a few seconds; then it sleeps.
  std::this_thread::sleep_for(std::chrono::seconds(7));
  double before = CpuMs();
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("idle after the sessions: %.3f ms CPU a second over %.0f s, %d threads (goal under 1 ms a second)\n",
              (CpuMs() - before) / seconds, seconds, Threads());
  rtc::Cleanup().wait();
  return 0;
}
