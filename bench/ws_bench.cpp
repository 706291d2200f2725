// WebSocket throughput on loopback (ws:// and wss://, client to server,
// 64 KiB binary messages with a credit window like the relay's), against
// plain TCP on loopback measured in the same run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "support/test_certs.h"
#include "rtc/websocket.hpp"

namespace {

constexpr size_t kMessage = 64 * 1024;
constexpr size_t kTotal = 256u * 1024 * 1024;
// The sender stalls once 64 messages (4 MiB) are unacknowledged. The window must not be smaller
// than kAckEvery: with 8, the receiver would never get its 16th message, so no ack would come to
// free the sender.
constexpr int kWindow = 64;  // messages in flight
constexpr int kAckEvery = 16;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

double TcpReference() {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind picks a free one. getsockname below writes the chosen port back into
  // a, and connect then uses the same struct.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listener, 1);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread reader([listener] {
    int c = ::accept(listener, nullptr, nullptr);
    std::vector<char> buf(kMessage);
    size_t got = 0;
    while (got < kTotal) {
      ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(c);
  });
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::vector<char> buf(kMessage, 'x');
  auto start = Clock::now();
  // send may take only part of the buffer, so off tracks what is left of each message. kTotal is a
  // multiple of kMessage, which makes 4096 passes.
  for (size_t sent = 0; sent < kTotal; sent += kMessage) {
    size_t off = 0;
    while (off < kMessage) {
      ssize_t n = ::send(s, buf.data() + off, kMessage - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }
  // Joining before the clock is read makes the time cover receipt by the reader, not just the
  // handover to the socket buffer.
  reader.join();
  double mbps = kTotal / Seconds(start) / 1e6;
  ::close(s);
  ::close(listener);
  return mbps;
}

// Returns 0 when the connection does not open, or credit does not arrive, within 10 seconds; main
// prints that as a rate of 0.
double WebSocketRun(bool tls, const TestCa& ca, const TestKeyCert& leaf) {
  rtc::WebSocketServerConfiguration sc;
  sc.port = 0;
  sc.bindAddress = "127.0.0.1";
  sc.maxMessageSize = kMessage;
  if (tls) {
    sc.enableTls = true;
    sc.certificatePem = leaf.certPem;
    sc.keyPem = leaf.keyPem;
  }
  // State first: it must outlive the sockets whose callbacks use it.
  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<size_t> received{0};
  std::atomic<bool> open{false};
  std::atomic<int> acked{0};
  // Keeps the accepted socket alive after onClient returns. The message callback holds only a weak
  // reference, because a shared one stored inside the socket would make the socket own itself.
  std::shared_ptr<rtc::WebSocket> peer;
  rtc::WebSocketServer server(sc);
  server.onClient([&](std::shared_ptr<rtc::WebSocket> ws) {
    std::weak_ptr<rtc::WebSocket> weak = ws;
    auto count = std::make_shared<int>(0);
    ws->onMessage([&, weak, count](rtc::message_variant m) {
      received += std::get<rtc::binary>(m).size();
      // One ack per 16 messages keeps the return traffic small: 4096 messages bring 256 acks. The
      // client ignores the text and credits kAckEvery for each.
      if (++*count % kAckEvery == 0)
        if (auto s = weak.lock()) s->send(std::string("ack"));
    });
    std::lock_guard lock(mutex);
    peer = std::move(ws);
  });

  rtc::WebSocketConfiguration cc;
  cc.caCertificatePem = ca.certPem();
  rtc::WebSocket client(cc);
  client.onOpen([&] {
    open = true;
    cv.notify_all();
  });
  client.onMessage([&](rtc::message_variant) {
    acked += kAckEvery;
    cv.notify_all();
  });
  client.open(std::string(tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(server.port()) + "/");
  {
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return open.load(); })) return 0;
  }
  rtc::binary payload(kMessage, std::byte{0x5a});
  int messages = static_cast<int>(kTotal / kMessage);
  auto start = Clock::now();
  for (int i = 0; i < messages; ++i) {
    std::unique_lock lock(mutex);
    // With nothing acknowledged yet, i = 63 still passes and i = 64 waits for the first ack.
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return i - acked.load() < kWindow; })) return 0;
    lock.unlock();
    client.send(payload);
  }
  // send can return before the server has counted the data, so the tail gets up to 2000 sleeps of
  // 1 ms. The rate is then taken from the bytes that arrived, not from kTotal.
  for (int i = 0; i < 2000 && received.load() < kTotal; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  double mbps = received.load() / Seconds(start) / 1e6;
  client.close();
  return mbps;
}

}  // namespace

int main() {
  TestCa ca;
  TestKeyCert leaf = ca.Issue({{"localhost"}, {"127.0.0.1"}});
  for (int round = 0; round < 3; ++round) {
    // Each ratio uses the TCP figure of its own round, so slow drift in machine load affects both
    // sides of it.
    double tcp = TcpReference();
    double ws = WebSocketRun(false, ca, leaf);
    double wss = WebSocketRun(true, ca, leaf);
    std::printf("round %d: tcp %.0f MB/s, ws %.0f MB/s (%.2f of tcp), wss %.0f MB/s (%.2f of tcp)\n", round, tcp, ws,
                ws / tcp, wss, wss / tcp);
  }
  return 0;
}
