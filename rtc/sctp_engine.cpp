// Process-wide usrsctp: initialised without threads of its own (its timers
// are driven here), the registry that maps the ids usrsctp hands back to
// live transports, and the count of connection threads Cleanup() waits for.
#include <chrono>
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

struct Engine {
  std::mutex mutex;
  std::condition_variable changed;
  bool sctpReady = false;
  bool stopTimer = false;
  std::thread timer;
  int liveThreads = 0;
  uintptr_t nextId = 1;
  // Looked up for every SCTP packet from several threads: a reader lock.
  std::shared_mutex connectionsMutex;
  std::unordered_map<uintptr_t, std::weak_ptr<SctpTransport>> connections;
};

Engine& State() {
  static Engine* engine = new Engine;  // outlives static destructors of other units
  return *engine;
}

void TimerMain() {
  auto last = std::chrono::steady_clock::now();
  std::unique_lock lock(State().mutex);
  while (!State().stopTimer) {
    State().changed.wait_for(lock, std::chrono::milliseconds(10));
    auto now = std::chrono::steady_clock::now();
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
    if (elapsed <= 0) continue;
    last = now;
    lock.unlock();
    usrsctp_handle_timers(static_cast<uint32_t>(elapsed));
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
  usrsctp_sysctl_set_sctp_assoc_rtx_max_default(8);
  usrsctp_sysctl_set_sctp_path_rtx_max_default(8);
  e.sctpReady = true;
  e.timer = std::thread(TimerMain);
  RegisterCleanup(&Shutdown);
}

uintptr_t RegisterSctp(std::weak_ptr<SctpTransport> transport) {
  Engine& e = State();
  std::unique_lock lock(e.connectionsMutex);
  uintptr_t id = e.nextId++;
  e.connections.emplace(id, std::move(transport));
  return id;
}

void UnregisterSctp(uintptr_t id) {
  Engine& e = State();
  std::unique_lock lock(e.connectionsMutex);
  e.connections.erase(id);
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
