// Relay throughput: screen messages (paced on the unacknowledged amount with
// the screen streamer's 2 MiB limit) and a file (sent by the file engine)
// carried by the session over the encrypted relay, against the same bytes
// sent plain, without encryption and credits, over the same secure WebSocket
// connection, in the same run. The screen is paced twice: with the
// streamer's own wait for room, and polling every 0.5 ms, which shows what
// the relay carries.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <algorithm>
#include <random>
#include <thread>
#include <vector>

#include "rtc/websocket.hpp"
#include "screen/send_room.h"
#include "session/relay_crypto.h"
#include "session/rtc_session.h"
#include "support/test_certs.h"
#include "transfer/file_transfer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kScreenBytes = 192u * 1024 * 1024;
constexpr size_t kFileBytes = 128u * 1024 * 1024;
constexpr size_t kScreenLimit = 2097152;  // the streamer's send buffer limit

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Screen messages of the sizes the encoder produces: many small rectangles,
// some large ones, up to the largest a channel carries.
std::vector<std::vector<std::byte>> ScreenMessages() {
  std::mt19937 rng(3);
  std::vector<std::vector<std::byte>> out;
  size_t total = 0;
  while (total < kScreenBytes) {
    size_t size = (rng() % 4 == 0) ? 262144 : 512 + rng() % 65536;
    std::vector<std::byte> m(size);
    for (size_t i = 0; i < size; i += 64) m[i] = std::byte(rng());
    m[0] = std::byte{1};
    total += size;
    out.push_back(std::move(m));
  }
  return out;
}

// The technician's end of the connection: plain bytes are counted; relay
// frames are opened and credited as the wire description says, on a thread
// of their own (as a console would in a worker), so the socket's thread only
// reads, as it does for plain bytes.
struct Technician {
  std::thread worker;
  std::deque<rtc::binary> inbox;
  bool stopping = false;

  Technician() : worker([this] { Work(); }) {}
  ~Technician() {
    {
      std::lock_guard l(m);
      stopping = true;
    }
    cv.notify_all();
    worker.join();
  }
  void OnSocket(rtc::binary data) {
    std::lock_guard l(m);
    if (!relay) {
      plainBytes += data.size();
    } else {
      inbox.push_back(std::move(data));
    }
    cv.notify_all();
  }
  void Work() {
    std::unique_lock l(m);
    for (;;) {
      cv.wait(l, [&] { return stopping || !inbox.empty(); });
      if (stopping) return;
      rtc::binary data = std::move(inbox.front());
      inbox.pop_front();
      l.unlock();
      Open(data);
      l.lock();
      cv.notify_all();
    }
  }

  RelayCrypto crypto;
  std::shared_ptr<rtc::WebSocket> socket;
  std::mutex m;
  std::condition_variable cv;
  bool relay = false;
  size_t plainBytes = 0, screenBytes = 0, fileBytes = 0;
  bool fileEnded = false;
  uint32_t received = 0, credited = 0;
  std::vector<std::byte> payload, credit;

  // Worker thread only, apart from the counters it shares under `m`.
  void Open(const rtc::binary& data) {
    {
      uint8_t channel = 0;
      if (!crypto.Open(data, channel, payload)) {
        std::fprintf(stderr, "relay frame failed to open\n");
        std::exit(1);
      }
      if (channel == 0) return;
      std::lock_guard l(m);
      if (channel == 1) screenBytes += payload.size();
      if (channel == 4) fileBytes += payload.size() - 4;
      if (channel == 3) {
        // The file arrived: acknowledge it, as a receiver does.
        const std::string text(reinterpret_cast<const char*>(payload.data()), payload.size());
        const size_t at = text.find(R"("id":)");
        if (text.find("file-end") != std::string::npos && at != std::string::npos) {
          fileEnded = true;
          const std::string ok = R"({"id":)" + std::to_string(std::atoi(text.c_str() + at + 5)) + R"(,"t":"file-ok"})";
          crypto.Seal(3, std::span(reinterpret_cast<const std::byte*>(ok.data()), ok.size()), credit);
          socket->send(credit.data(), credit.size());
        }
      }
      received += static_cast<uint32_t>(data.size());
      if (received - credited > 65535) {
        credited = received;
        const std::byte value[4] = {std::byte(received), std::byte(received >> 8), std::byte(received >> 16),
                                    std::byte(received >> 24)};
        crypto.Seal(0, value, credit);
        socket->send(credit.data(), credit.size());
      }
    }
  }
  template <typename Pred>
  bool Wait(Pred done) {
    std::unique_lock l(m);
    return cv.wait_for(l, std::chrono::seconds(60), done);
  }
};

double Mbps(size_t bytes, double seconds) { return bytes / seconds / 1e6; }

}  // namespace

int main() {
  TestCa ca;
  TestKeyCert leaf = ca.Issue({{"localhost"}, {"127.0.0.1"}});
  char tmpl[] = "/tmp/ravo-relay-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  setenv("XDG_RUNTIME_DIR", tmpl, 1);  // the log stays in here
  const std::string filePath = dir + "/payload.bin";
  {
    std::ofstream out(filePath, std::ios::binary);
    std::vector<char> block(1 << 20);
    std::mt19937 rng(9);
    for (auto& c : block) c = static_cast<char>(rng());
    for (size_t i = 0; i < kFileBytes / block.size(); ++i) out.write(block.data(), block.size());
  }
  const auto screen = ScreenMessages();
  size_t screenTotal = 0;
  for (const auto& m : screen) screenTotal += m.size();

  Technician tech;
  rtc::WebSocketServerConfiguration sc;
  sc.port = 0;
  sc.bindAddress = "127.0.0.1";
  sc.maxMessageSize = 263168;
  sc.enableTls = true;
  sc.certificatePem = leaf.certPem;
  sc.keyPem = leaf.keyPem;
  rtc::WebSocketServer server(sc);
  server.onClient([&](std::shared_ptr<rtc::WebSocket> ws) {
    ws->onMessage([&](rtc::message_variant m) {
      if (auto* b = std::get_if<rtc::binary>(&m)) tech.OnSocket(std::move(*b));
    });
    std::lock_guard l(tech.m);
    tech.socket = std::move(ws);
    tech.cv.notify_all();
  });

  // The agent: its signaling socket, and the session relayed over it.
  auto session = std::make_shared<RtcSession>(RtcSessionCallbacks{});
  rtc::WebSocketConfiguration cc;
  cc.caCertificatePem = ca.certPem();
  cc.maxMessageSize = 263168;
  auto client = std::make_shared<rtc::WebSocket>(cc);
  client->onMessage([session](rtc::message_variant m) {
    if (auto* b = std::get_if<rtc::binary>(&m)) session->OnRelayBinary(b->data(), b->size());
  });
  client->open("wss://127.0.0.1:" + std::to_string(server.port()) + "/");
  for (int i = 0; i < 1000 && !client->isOpen(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!client->isOpen() || !tech.Wait([&] { return tech.socket != nullptr; })) return 1;

  std::weak_ptr<rtc::WebSocket> weak = client;
  session->BeginRelay([weak](const std::vector<std::byte>& frame) {
    auto ws = weak.lock();
    return ws && ws->send(frame.data(), frame.size());
  });
  const std::string agentKey = session->RelayKeyText();
  if (!tech.crypto.GenerateKeyPair() || !tech.crypto.DeriveKeys(agentKey, RelayRole::Technician) ||
      !session->AcceptRelayKey(tech.crypto.PublicKeyText()))
    return 1;

  FileTransferCallbacks fc;
  fc.sendText = [session](const std::string& text) { session->SendFileText(text); };
  fc.sendBinary = [session](std::span<const std::byte> d) { return session->SendFileBinary(d.data(), d.size()); };
  fc.bufferedAmount = [session]() -> size_t { return session->FileBufferedAmount(); };
  FileTransfer files(fc, "bench");

  auto plain = [&](auto&& send, size_t bytes) {
    {
      std::lock_guard l(tech.m);
      tech.relay = false;
      tech.plainBytes = 0;
    }
    auto start = Clock::now();
    send();
    if (!tech.Wait([&] { return tech.plainBytes >= bytes; })) return 0.0;
    return Mbps(bytes, Seconds(start));
  };
  auto relayed = [&](auto&& send, auto&& done, size_t bytes) {
    {
      std::lock_guard l(tech.m);
      tech.relay = true;
      tech.screenBytes = tech.fileBytes = 0;
      tech.fileEnded = false;
    }
    auto start = Clock::now();
    send();
    if (!tech.Wait(done)) return 0.0;
    return Mbps(bytes, Seconds(start));
  };

  std::printf("relay bench: %zu MiB of screen messages, a %zu MiB file, over wss on loopback\n", screenTotal >> 20,
              kFileBytes >> 20);
  // poll 0: the screen streamer's own wait for room.
  auto screenRelay = [&](std::chrono::microseconds poll) {
    return relayed(
        [&] {
          for (const auto& m : screen) {
            auto congested = [&] { return session->ScreenBufferedAmount() > kScreenLimit; };
            if (poll.count() == 0)
              WaitForSendRoom(congested, [] { return true; });
            else
              while (congested()) std::this_thread::sleep_for(poll);
            session->SendScreen(m.data(), m.size());
          }
        },
        [&] { return tech.screenBytes >= screenTotal; }, screenTotal);
  };
  std::vector<double> screen10, screenFast, file;
  for (int round = 0; round < 5; ++round) {
    // The relay phases follow their plain counterparts, so no plain byte is
    // still on its way when the technician switches to opening frames.
    const double screenPlain = plain(
        [&] {
          for (const auto& m : screen) client->send(m.data(), m.size());
        },
        screenTotal);
    const double relay10 = screenRelay(std::chrono::microseconds(0));
    const double relayFast = screenRelay(std::chrono::microseconds(500));
    const double filePlain = plain(
        [&] {
          std::ifstream in(filePath, std::ios::binary);
          std::vector<std::byte> chunk(4 + FileTransfer::kChunkData);
          while (in.read(reinterpret_cast<char*>(chunk.data()) + 4, FileTransfer::kChunkData))
            client->send(chunk.data(), chunk.size());
        },
        kFileBytes / FileTransfer::kChunkData * (4 + FileTransfer::kChunkData));
    const double fileRelay = relayed([&] { files.SendFile(filePath); },
                                     [&] { return tech.fileEnded && tech.fileBytes >= kFileBytes; }, kFileBytes);
    std::printf(
        "round %d: screen plain %.0f MB/s, relay %.0f MB/s paced as the streamer (%.2f), %.0f MB/s at a 0.5 ms poll (%.2f); "
        "file plain %.0f MB/s, relay %.0f MB/s (%.2f)\n",
        round, screenPlain, relay10, relay10 / screenPlain, relayFast, relayFast / screenPlain, filePlain, fileRelay,
        fileRelay / filePlain);
    screen10.push_back(relay10 / screenPlain);
    screenFast.push_back(relayFast / screenPlain);
    file.push_back(fileRelay / filePlain);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("median relay/plain: screen %.2f (the streamer's pacing), %.2f (0.5 ms poll); file %.2f\n", median(screen10),
              median(screenFast), median(file));
  session->Close();
  client->close();
  std::filesystem::remove_all(dir);
  return 0;
}
