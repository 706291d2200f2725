// Process-wide usrsctp: initialised without threads of its own (its timers
// are driven here), the registry that maps the ids usrsctp hands back to
// live transports, and the count of connection threads Cleanup() waits for.
//
// The timer thread ticks every 10 ms while packets flow, every 250 ms while
// associations are quiet (only heartbeats are due then) and sleeps once no
// association has existed for a while. usrsctp schedules its timers from the
// clock it last saw, so before a packet goes in or out after a slow or
// sleeping stretch, SctpActivity() brings that clock up to date first.
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include <usrsctp.h>

#include "rtc/log.hpp"
#include "rtc/sctp_transport.hpp"

namespace rtc::impl {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kFastTick = std::chrono::milliseconds(10);
constexpr auto kQuietTick = std::chrono::milliseconds(250);
// Without packets for this long, only heartbeats remain to be timed.
constexpr auto kQuietAfter = std::chrono::milliseconds(1000);
// After the last transport goes, closing sockets still have timers to run.
constexpr auto kLinger = std::chrono::seconds(5);

struct Engine {
  std::mutex mutex;
  std::condition_variable changed;
  bool sctpReady = false;
  bool stopTimer = false;
  std::thread timer;
  int liveThreads = 0;
  int transports = 0;
  Clock::time_point lastTransportGone{};
  // True while the timer runs at its fast pace; read on every packet.
  std::atomic<bool> fast{false};
  std::atomic<int64_t> lastActivityMs{0};
  // Serialises usrsctp_handle_timers and the clock it is given.
  std::mutex tickMutex;
  Clock::time_point lastTick = Clock::now();
  uintptr_t nextId = 1;
  // Looked up for every SCTP packet from several threads: a reader lock.
  std::shared_mutex connectionsMutex;
  std::unordered_map<uintptr_t, std::weak_ptr<SctpTransport>> connections;
};

Engine& State() {
  static Engine* engine = new Engine;  // outlives static destructors of other units
  return *engine;
}

int64_t SinceEpochMs(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Set while this thread runs usrsctp's timers: what they send needs no catch-up.
thread_local bool t_ticking = false;

void Tick() {
  Engine& e = State();
  std::lock_guard lock(e.tickMutex);
  auto now = Clock::now();
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - e.lastTick).count();
  if (elapsed <= 0) return;
  e.lastTick += std::chrono::milliseconds(elapsed);
  t_ticking = true;
  usrsctp_handle_timers(static_cast<uint32_t>(elapsed));
  t_ticking = false;
}

void TimerMain() {
  Engine& e = State();
  std::unique_lock lock(e.mutex);
  while (!e.stopTimer) {
    auto now = Clock::now();
    if (e.transports == 0 && now - e.lastTransportGone >= kLinger) {
      e.fast.store(false);
      e.changed.wait(lock, [&] { return e.stopTimer || e.transports > 0; });
      continue;
    }
    bool busy = SinceEpochMs(now) - e.lastActivityMs.load(std::memory_order_relaxed) <
                std::chrono::milliseconds(kQuietAfter).count();
    e.fast.store(busy);
    // Activity while quiet notifies, so the fast pace resumes at once.
    e.changed.wait_for(lock, busy ? kFastTick : kQuietTick);
    if (e.stopTimer) break;
    lock.unlock();
    Tick();
    lock.lock();
  }
}

void Shutdown() {
  Engine& e = State();
  std::unique_lock lock(e.mutex);
  // Closing connections finish on their own threads; wait for them, bounded.
  e.changed.wait_for(lock, std::chrono::seconds(10), [&] { return e.liveThreads == 0; });
  if (!e.sctpReady) return;
  e.stopTimer = true;
  e.changed.notify_all();
  std::thread timer = std::move(e.timer);
  lock.unlock();
  if (timer.joinable()) timer.join();
  for (int i = 0; i < 100 && usrsctp_finish() != 0; ++i) {
    usrsctp_handle_timers(10);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  lock.lock();
  e.sctpReady = false;
  e.stopTimer = false;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t Crc32cHardware(const unsigned char* p, size_t n) {
  uint64_t crc = 0xffffffffu;
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    crc = __builtin_ia32_crc32di(crc, v);
    p += 8;
    n -= 8;
  }
  uint32_t c = static_cast<uint32_t>(crc);
  while (n--) c = __builtin_ia32_crc32qi(c, *p++);
  return ~c;
}
#endif

enum class CrcMode { Library, Hardware, HardwareSwapped };
CrcMode g_crcMode = CrcMode::Library;

// The hardware form must agree with usrsctp's own on a sample, in one of
// the two byte orders; otherwise usrsctp computes checksums itself.
void ChooseChecksum() {
#if defined(__x86_64__)
  if (!__builtin_cpu_supports("sse4.2")) return;
  unsigned char sample[61];
  for (size_t i = 0; i < sizeof sample; ++i) sample[i] = static_cast<unsigned char>(i * 7 + 3);
  uint32_t expected = usrsctp_crc32c(sample, sizeof sample);
  uint32_t mine = Crc32cHardware(sample, sizeof sample);
  if (mine == expected) g_crcMode = CrcMode::Hardware;
  else if (__builtin_bswap32(mine) == expected) g_crcMode = CrcMode::HardwareSwapped;
  if (g_crcMode != CrcMode::Library) usrsctp_enable_crc32c_offload();
#endif
}

int SctpOutput(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
  auto transport = LookupSctp(reinterpret_cast<uintptr_t>(addr));
  return transport ? transport->Output(buffer, length) : -1;
}

}  // namespace

void SctpActivity() {
  Engine& e = State();
  e.lastActivityMs.store(SinceEpochMs(Clock::now()), std::memory_order_relaxed);
  if (t_ticking || e.fast.load()) return;
  e.fast.store(true);
  Tick();
  std::lock_guard lock(e.mutex);
  e.changed.notify_all();
}

void SctpChecksum(void* packet, size_t length) {
  if (g_crcMode == CrcMode::Library || length < 12) return;
#if defined(__x86_64__)
  auto* p = static_cast<unsigned char*>(packet);
  std::memset(p + 8, 0, 4);
  uint32_t crc = Crc32cHardware(p, length);
  if (g_crcMode == CrcMode::HardwareSwapped) crc = __builtin_bswap32(crc);
  std::memcpy(p + 8, &crc, 4);
#endif
}

void SctpAcquire() {
  Engine& e = State();
  std::lock_guard lock(e.mutex);
  if (e.sctpReady) return;
  usrsctp_init_nothreads(0, &SctpOutput, nullptr);
  // Checksums in hardware; received packets are already authenticated by DTLS.
  ChooseChecksum();
  usrsctp_sysctl_set_sctp_ecn_enable(0);
  usrsctp_sysctl_set_sctp_pr_enable(1);
  usrsctp_sysctl_set_sctp_reconfig_enable(1);
  usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
  usrsctp_sysctl_set_sctp_default_ss_module(SCTP_SS_ROUND_ROBIN);
  usrsctp_sysctl_set_sctp_initial_cwnd(10);
  usrsctp_sysctl_set_sctp_max_burst_default(10);
  // A peer that vanishes stops answering heartbeats; keep them frequent and
  // the retransmission time-out short so the association gives up in time.
  usrsctp_sysctl_set_sctp_heartbeat_interval_default(3000);
  usrsctp_sysctl_set_sctp_rto_min_default(200);
  usrsctp_sysctl_set_sctp_rto_max_default(5000);
  usrsctp_sysctl_set_sctp_rto_initial_default(1000);
  usrsctp_sysctl_set_sctp_init_rto_max_default(5000);
  // Ten retransmissions reach past 30 s: the connection's silence timer,
  // not the association, decides when an outage has lasted too long.
  usrsctp_sysctl_set_sctp_assoc_rtx_max_default(10);
  usrsctp_sysctl_set_sctp_path_rtx_max_default(10);
  e.sctpReady = true;
  e.timer = std::thread(TimerMain);
  RegisterCleanup(&Shutdown);
}

uintptr_t RegisterSctp(std::weak_ptr<SctpTransport> transport) {
  Engine& e = State();
  std::unique_lock lock(e.connectionsMutex);
  uintptr_t id = e.nextId++;
  e.connections.emplace(id, std::move(transport));
  lock.unlock();
  {
    std::lock_guard engineLock(e.mutex);
    ++e.transports;
  }
  SctpActivity();
  return id;
}

void UnregisterSctp(uintptr_t id) {
  Engine& e = State();
  std::unique_lock lock(e.connectionsMutex);
  if (e.connections.erase(id) == 0) return;
  lock.unlock();
  std::lock_guard engineLock(e.mutex);
  if (--e.transports == 0) e.lastTransportGone = Clock::now();
}

std::shared_ptr<SctpTransport> LookupSctp(uintptr_t id) {
  Engine& e = State();
  std::shared_lock lock(e.connectionsMutex);
  auto it = e.connections.find(id);
  return it == e.connections.end() ? nullptr : it->second.lock();
}

void ConnectionThreadStarted() {
  std::lock_guard lock(State().mutex);
  ++State().liveThreads;
}

void ConnectionThreadFinished() {
  std::lock_guard lock(State().mutex);
  --State().liveThreads;
  State().changed.notify_all();
}

}  // namespace rtc::impl
