/*
 * Accepts TLS connections, serves static files over HTTP and turns upgrade requests into
 * WebSockets whose messages go to the hub. An accepted socket passes the per-address admission,
 * becomes an HttpSession, and on an upgrade hands its stream and ticket to a WsSession. Each
 * connection has a strand of its own, so its handlers do not overlap, and a pending operation
 * keeps its session alive. Other threads reach a WsSession by posting to its strand. Call Start,
 * then Run, which blocks until Stop has given the connections time to close.
 */
#include <utility>  // before asio: Boost 1.74 with C++20 needs std::exchange

#include "server/net.h"

#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/peer.h"
#include "server/limits.h"
#include "server/log.h"
#include "server/static_files.h"

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr auto kHttpIdleTimeout = std::chrono::seconds(30);
constexpr size_t kHeaderLimit = 8192;
constexpr auto kAcceptRetry = std::chrono::seconds(1);
constexpr auto kDrainOnClose = std::chrono::milliseconds(30000);

using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using WsStream = websocket::stream<TlsStream>;

// Steady rather than wall time, so setting the system clock cannot refill buckets or stretch
// limits.
int64_t SteadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// An IPv4 client on an IPv6 socket appears as ::ffff:a.b.c.d; turned back into plain IPv4, it has
// the same key for the limits either way.
std::string AddressText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  return a.to_string();
}

// Per-address admission: open connections and new connections per minute.
class Admission {
 public:
  // The configured rate is per minute, the bucket's per second: 30 connections a minute become 0.5
  // tokens a second.
  explicit Admission(const ServerConfig& c)
      : maxOpen(c.maxConnectionsPerAddress), rate(c.connectionsPerMinute / 60.0, c.connectionBurst) {}
  // Refuses or counts a connection; each true must be matched by one Release. The open count is
  // tested first, so an address at its maximum uses up no token.
  bool Admit(const std::string& address) {
    std::lock_guard lock(mutex);
    int64_t now = SteadyMs();
    if (now - lastPrune > 60000) {
      lastPrune = now;
      rate.Prune(now);
    }
    // operator[] adds a 0 for a new address; the refusal below removes it, or refused addresses
    // would pile up in the map.
    int& n = open[address];
    if (n >= maxOpen || !rate.Allow(address, now)) {
      if (n == 0) open.erase(address);
      return false;
    }
    ++n;
    return true;
  }
  void Release(const std::string& address) {
    std::lock_guard lock(mutex);
    auto it = open.find(address);
    if (it != open.end() && --it->second <= 0) open.erase(it);
  }

 private:
  std::mutex mutex;
  int maxOpen;
  RateLimiter rate;
  std::unordered_map<std::string, int> open;
  int64_t lastPrune = 0;
};

// Holds an admitted address (and a descriptor) until the last owner of the
// connection is gone.
struct AdmissionTicket {
  Admission& admission;
  std::string address;
  std::function<void()> released;
  ~AdmissionTicket() {
    admission.Release(address);
    if (released) released();
  }
};

struct Shared {
  const ServerConfig& config;
  Connections& hub;
  const StaticFiles& files;
  Admission admission;
  std::atomic<bool> stopping{false};
};

// One WebSocket of an agent or a technician. Everything below runs on the
// session's strand, except Queue's accounting. Beast's rule: one write in
// flight; the outbox's front is that write's buffer and only the write's
// handler removes it; teardown drops what waits behind it, never the front.
class WsSession : public Peer, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(Shared& shared, TlsStream&& stream, std::shared_ptr<AdmissionTicket> ticket, bool agent)
      : shared(shared), ws(std::move(stream)), ticket(std::move(ticket)), agent(agent) {}

  void Accept(http::request<http::string_body> req) {
    // The timeout HttpSession set on the TCP stream would go on counting; from here the WebSocket
    // stream keeps its own.
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = kHandshakeTimeout;
    t.idle_timeout = std::chrono::seconds(40);  // a ping after 20 s of silence
    t.keep_alive_pings = true;
    ws.set_option(t);
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "ravo-server"); }));
    ws.read_message_max(shared.config.maxMessageBytes);
    ws.auto_fragment(false);
    ws.async_accept(req, [self = shared_from_this()](error_code ec) { self->OnAccept(ec); });
  }

  // Peer
  void SendText(std::string text) override { Queue(Kind::kText, std::make_shared<const std::string>(std::move(text))); }
  // The newest snapshot waits in one slot until the strand takes it, so a
  // burst of them costs one.
  void SendSnapshot(std::shared_ptr<const std::string> data) override {
    // Counted at once, and what it replaces is taken off below: three snapshots of 10 kB before
    // the strand runs leave 10 kB counted and one posted handler.
    Count(Kind::kSnapshot, data->size(), true);
    bool post = false;
    {
      std::lock_guard lock(snapshotMutex);
      if (snapshot) Count(Kind::kSnapshot, snapshot->size(), false);
      snapshot = std::move(data);
      post = !snapshotPosted;
      snapshotPosted = true;
    }
    if (!post) return;
    net::post(ws.get_executor(), [self = shared_from_this()] {
      std::shared_ptr<const std::string> latest;
      {
        std::lock_guard lock(self->snapshotMutex);
        latest = std::move(self->snapshot);
        self->snapshot.reset();
        // Cleared under the same lock that takes the snapshot, so one that arrives later posts a
        // handler of its own and is not left lying.
        self->snapshotPosted = false;
      }
      if (latest) self->Enqueue(Kind::kSnapshot, std::move(latest));
    });
  }
  void SendBinary(std::shared_ptr<const std::string> frame) override { Queue(Kind::kBinary, std::move(frame)); }
  void Close(CloseCode code, std::string reason) override {
    // A close frame carries at most 125 bytes, two of them the code.
    if (reason.size() > 123) reason.resize(123);
    net::post(ws.get_executor(), [self = shared_from_this(), code, reason = std::move(reason)]() mutable {
      self->RequestClose(code, std::move(reason));
    });
  }
  size_t QueuedBytes() const override { return queued.load(); }
  std::string Address() const override { return ticket->address; }

  // `w` reads again once this peer's queue is below half the limit.
  void AddDrainWaiter(std::weak_ptr<WsSession> w) {
    net::post(ws.get_executor(), [self = shared_from_this(), w = std::move(w)] {
      // Looked at again on this peer's strand: the queue may have drained since the sender saw it
      // full, and then no later write might come to wake the sender.
      if (self->queued.load() < self->shared.config.relayQueueBytes / 2 || self->finished) {
        if (auto s = w.lock()) s->Resume();
      } else {
        self->drainWaiters.push_back(w);
      }
    });
  }
  void Resume() {
    net::post(ws.get_executor(), [self = shared_from_this()] {
      // Several wake-ups may arrive for one pause; the first clears paused, so a second read is
      // not started beside the first.
      if (self->paused && !self->finished) {
        self->paused = false;
        self->DoRead();
      }
    });
  }

 private:
  enum class Kind : uint8_t { kText, kSnapshot, kBinary };
  struct Item {
    Kind kind;
    std::shared_ptr<const std::string> data;
  };

  void OnAccept(error_code ec) {
    if (ec) return;
    auto peer = std::static_pointer_cast<Peer>(shared_from_this());
    id = agent ? shared.hub.AddAgent(peer) : shared.hub.AddTechnician(peer);
    registered = true;
    DoRead();
  }

  void DoRead() {
    ws.async_read(buffer, [self = shared_from_this()](error_code ec, size_t n) { self->OnRead(ec, n); });
  }

  void OnRead(error_code ec, size_t) {
    if (ec) return Finish();
    auto data = buffer.cdata();
    std::string frame(static_cast<const char*>(data.data()), data.size());
    buffer.consume(buffer.size());
    // One large message would otherwise keep its memory for as long as the connection lasts.
    if (buffer.capacity() > 65536) buffer.shrink_to_fit();
    if (closeRequested) return DoRead();  // closing: what still comes is not heard
    if (ws.got_text()) {
      shared.hub.OnText(id, frame);
    } else {
      auto dest = shared.hub.OnBinary(id, std::make_shared<const std::string>(std::move(frame)));
      // Back-pressure: a slow receiver stops the sender instead of queueing.
      if (auto d = std::dynamic_pointer_cast<WsSession>(dest);
          d && d->QueuedBytes() > shared.config.relayQueueBytes) {
        // Returning without DoRead leaves further data in the socket, so TCP slows the sender.
        // With relayQueueBytes at 1000 the sender stops once 1001 bytes are queued and goes on
        // below 500; the gap keeps it from stopping at every frame.
        paused = true;
        d->AddDrainWaiter(weak_from_this());
        return;
      }
    }
    DoRead();
  }

  // Text (and snapshots) may wait up to sendQueueBytes; relay frames up to
  // the relay bound (their sender stops reading past it) plus one frame
  // each way. Past either, the peer cannot keep up: it is closed.
  bool OverBound() const {
    return queuedText.load() > shared.config.sendQueueBytes ||
           queued.load() > shared.config.relayQueueBytes + shared.config.sendQueueBytes + shared.config.maxMessageBytes;
  }

  void Queue(Kind kind, std::shared_ptr<const std::string> data) {
    // Counted here and not on the strand, so QueuedBytes and OverBound also see what is posted but
    // not yet in the outbox.
    Count(kind, data->size(), true);
    net::post(ws.get_executor(), [self = shared_from_this(), kind, data = std::move(data)]() mutable {
      self->Enqueue(kind, std::move(data));
    });
  }

  void Enqueue(Kind kind, std::shared_ptr<const std::string> data) {
    if (finished || closeRequested) {
      // Given back because Queue or SendSnapshot has already counted it; without this the totals
      // would not return to 0.
      Count(kind, data->size(), false);
      return;
    }
    if (kind == Kind::kSnapshot) DropWaitingSnapshot();
    outbox.push_back(Item{kind, std::move(data)});
    // Checked after the push, so the item that breaks the bound is dropped with the rest of the
    // waiting queue.
    if (OverBound()) return RequestClose(CloseCode::kPolicy, "send-queue-full");
    if (!writing) DoWrite();
  }

  // Snapshots count as text; binary frames count in queued alone, so relay traffic does not use up
  // the text limit. Every add needs one matching subtraction of the same size, as the counters are
  // unsigned and would wrap.
  void Count(Kind kind, size_t n, bool add) {
    if (add) {
      queued += n;
      if (kind != Kind::kBinary) queuedText += n;
    } else {
      queued -= n;
      if (kind != Kind::kBinary) queuedText -= n;
    }
  }

  void DropWaitingSnapshot() {
    // Index 0 is passed over while it is being written. At most one snapshot waits, since each new
    // one removes the one before it, so the search can stop at the first.
    for (size_t i = writing ? 1 : 0; i < outbox.size(); ++i)
      if (outbox[i].kind == Kind::kSnapshot) {
        Count(Kind::kSnapshot, outbox[i].data->size(), false);
        outbox.erase(outbox.begin() + static_cast<ptrdiff_t>(i));
        return;
      }
  }

  void DoWrite() {
    if (outbox.empty() || finished) {
      if (closeRequested) DoClose();
      return;
    }
    writing = true;
    const Item& item = outbox.front();
    ws.binary(item.kind == Kind::kBinary);
    // The buffer points into the string the front item owns, which stays where it is when the
    // deque shifts its items.
    ws.async_write(net::buffer(*item.data), [self = shared_from_this()](error_code ec, size_t) {
      self->OnWritten(ec);
    });
  }

  void OnWritten(error_code ec) {
    Item done = std::move(outbox.front());
    outbox.pop_front();
    writing = false;
    Count(done.kind, done.data->size(), false);
    if (ec || finished) return DropWaiting();
    NotifyDrained();
    DoWrite();
  }

  void NotifyDrained() {
    if (drainWaiters.empty() || queued.load() >= shared.config.relayQueueBytes / 2) return;
    auto waiters = std::move(drainWaiters);
    drainWaiters.clear();
    for (auto& w : waiters)
      if (auto s = w.lock()) s->Resume();
  }

  // Everything queued but the write in flight.
  void DropWaiting() {
    while (outbox.size() > (writing ? 1u : 0u)) {
      Count(outbox.back().kind, outbox.back().data->size(), false);
      outbox.pop_back();
    }
    // Senders paused for this peer are let go here, because the drain they wait for may not come
    // once its queue is dropped.
    auto waiters = std::move(drainWaiters);
    drainWaiters.clear();
    for (auto& w : waiters)
      if (auto s = w.lock()) s->Resume();
  }

  // Normal: after the queue has gone out. Policy: at once, the queue dropped.
  void RequestClose(CloseCode code, std::string reason) {
    if (finished || closing) return;
    // A normal close does not replace a code set earlier, but any other code does: normal then
    // policy closes with policy, and policy then normal stays policy.
    if (!closeRequested || code != CloseCode::kNormal) {
      closeCode = code;
      closeReason = std::move(reason);
    }
    closeRequested = true;
    if (code != CloseCode::kNormal) DropWaiting();
    // A queue that does not drain within the drain time is not waited for.
    ArmKill(code == CloseCode::kNormal ? kDrainOnClose : std::chrono::milliseconds(shared.config.closeGraceMs));
    // With a write in flight the close is left to the DoWrite that follows it, because a close
    // frame is a write too.
    if (!writing) DoClose();
  }

  void DoClose() {
    if (closing || finished) return;
    closing = true;
    ArmKill(std::chrono::milliseconds(shared.config.closeGraceMs));
    websocket::close_reason why(static_cast<websocket::close_code>(closeCode), closeReason);
    ws.async_close(why, [self = shared_from_this()](error_code) {
      // A pending read ends with the close and finishes; a paused one does not.
      if (self->paused) self->Finish();
    });
  }

  // A peer that reads nothing lets no write (not even the close) finish:
  // its socket is cut after a grace time; pending operations then complete
  // with errors, each holding this session alive until it has.
  void ArmKill(std::chrono::milliseconds after) {
    const auto at = std::chrono::steady_clock::now() + after;
    // Only ever brings the cut forward: 2 s asked for while 30 s are running wins, the other way
    // round changes nothing.
    if (kill && kill->expiry() <= at) return;
    if (!kill) kill.emplace(ws.get_executor());
    kill->expires_at(at);
    kill->async_wait([self = shared_from_this()](error_code ec) {
      if (ec) return;
      self->Cut();
      if (self->paused) self->Finish();
    });
  }

  void Cut() {
    error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  void Finish() {
    // A failed read, the end of a close and the kill timer can each lead here; the hub must hear
    // OnClosed only once.
    if (finished) return;
    finished = true;
    if (registered) shared.hub.OnClosed(id);
    DropWaiting();
    if (kill) kill->cancel();
    if (!closing) Cut();
  }

  Shared& shared;
  WsStream ws;
  std::shared_ptr<AdmissionTicket> ticket;
  bool agent;
  Connections::Id id = 0;
  bool registered = false;
  beast::flat_buffer buffer;
  std::deque<Item> outbox;
  // Atomic because QueuedBytes and Queue may run on other threads than the strand's.
  std::atomic<size_t> queued{0}, queuedText{0};
  bool writing = false, closeRequested = false, closing = false, finished = false, paused = false;
  CloseCode closeCode = CloseCode::kNormal;
  std::string closeReason;
  std::optional<net::steady_timer> kill;
  std::mutex snapshotMutex;
  std::shared_ptr<const std::string> snapshot;
  bool snapshotPosted = false;
  // Weak, as two sessions that relay to each other would otherwise keep one another alive.
  std::vector<std::weak_ptr<WsSession>> drainWaiters;
};

// One TLS connection until it is upgraded or idle: serves static files.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(Shared& shared, tcp::socket&& socket, std::shared_ptr<AdmissionTicket> ticket, ssl::context& tls)
      : shared(shared), stream(std::move(socket), tls), ticket(std::move(ticket)) {}

  void Start() {
    beast::get_lowest_layer(stream).expires_after(kHandshakeTimeout);
    stream.async_handshake(ssl::stream_base::server, [self = shared_from_this()](error_code ec) {
      if (!ec) self->DoRead();
    });
  }

 private:
  void DoRead() {
    // A parser serves one message, so each request on a kept-open connection gets a new one;
    // buffer stays, as it may hold the start of the next request.
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(4096);
    beast::get_lowest_layer(stream).expires_after(kHttpIdleTimeout);
    http::async_read(stream, buffer, *parser,
                     [self = shared_from_this()](error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(error_code ec) {
    if (ec) return Shutdown();
    auto req = parser->release();
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    if (websocket::is_upgrade(req)) {
      if (shared.stopping) return Respond(req, http::status::service_unavailable);
      const bool agent = path == "/ws/agent";
      if (!agent && path != "/ws/tech") return Respond(req, http::status::not_found);
      if (!agent && !OriginAllowed(req)) return Respond(req, http::status::forbidden);
      // The stream moves out, so this session must not read or write again; the ticket is shared,
      // which keeps the address counted without a gap.
      std::make_shared<WsSession>(shared, std::move(stream), ticket, agent)->Accept(std::move(req));
      return;
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head)
      return Respond(req, http::status::method_not_allowed);
    StaticFile f = shared.files.Get(target);
    if (f.status != 200) return Respond(req, static_cast<http::status>(f.status));
    auto res = std::make_shared<http::response<http::string_body>>(http::status::ok, req.version());
    res->set(http::field::content_type, f.contentType);
    res->body() = std::move(f.body);
    Finish(req, res);
  }

  bool OriginAllowed(const http::request<http::string_body>& req) {
    auto origin = req.find(http::field::origin);
    if (origin == req.end()) return true;
    std::string o(origin->value());
    for (const auto& allowed : shared.config.allowedOrigins)
      if (o == allowed) return true;
    auto host = req.find(http::field::host);
    return host != req.end() && o == "https://" + std::string(host->value());
  }

  // Sends a status with its name as plain text. The connection closes after it, except after 200
  // or 404, so a missing file does not cost the client a new TLS handshake.
  void Respond(const http::request<http::string_body>& req, http::status status) {
    auto res = std::make_shared<http::response<http::string_body>>(status, req.version());
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->body() = std::string(http::obsolete_reason(status)) + "\n";
    if (status == http::status::method_not_allowed) res->set(http::field::allow, "GET, HEAD");
    Finish(req, res, status != http::status::ok && status != http::status::not_found);
  }

  void Finish(const http::request<http::string_body>& req, std::shared_ptr<http::response<http::string_body>> res,
              bool close = false) {
    res->set(http::field::server, "ravo-server");
    for (const auto& [k, v] : StaticFiles::SecurityHeaders()) res->set(k, v);
    res->keep_alive(req.keep_alive() && !close);
    // Sets Content-Length from the body. For HEAD the body is then removed and the length put
    // back: a 5000-byte file answers with 5000 and no body.
    res->prepare_payload();
    if (req.method() == http::verb::head) {
      auto length = res->body().size();
      res->body().clear();
      res->content_length(length);
    }
    // res is captured because async_write only refers to it, and the message must live until the
    // write is done.
    http::async_write(stream, *res, [self = shared_from_this(), res](error_code ec, size_t) {
      if (ec || !res->keep_alive()) return self->Shutdown();
      self->DoRead();
    });
  }

  void Shutdown() {
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
    stream.async_shutdown([self = shared_from_this()](error_code) {
      beast::get_lowest_layer(self->stream).close();
    });
  }

  Shared& shared;
  TlsStream stream;
  std::shared_ptr<AdmissionTicket> ticket;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
};

}  // namespace

struct Server::Impl {
  Impl(const ServerConfig& config, Connections& hub, const StaticFiles& files)
      : shared{config, hub, files, Admission(config)},
        ioc(config.threads),
        tls(ssl::context::tls_server),
        acceptor(net::make_strand(ioc)),
        tick(net::make_strand(ioc)),
        signals(ioc) {}

  void Accept() {
    acceptor.async_accept(net::make_strand(ioc), [this](error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted || shared.stopping) return;
      if (ec == net::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
          ec == net::error::no_buffer_space || ec == net::error::no_memory) {
        // The connection stays in the backlog: accepting again at once would
        // spin. Wait for a descriptor to come free (or a second).
        if (!acceptPaused.exchange(true)) ServerLog("net: cannot accept (" + ec.message() + "), waiting");
        acceptRetry.expires_after(kAcceptRetry);
        acceptRetry.async_wait([this](error_code e) {
          if (!e) ResumeAccept();
        });
        return;
      }
      if (!ec) Admit(std::move(socket));
      Accept();
    });
  }

  // On the acceptor's strand.
  void ResumeAccept() {
    // The retry timer and a released ticket can both ask; the exchange lets one through, so only
    // one accept is pending.
    if (!acceptPaused.exchange(false) || shared.stopping) return;
    acceptRetry.cancel();
    Accept();
  }

  void Admit(tcp::socket socket) {
    error_code epErr;
    auto ep = socket.remote_endpoint(epErr);
    if (epErr) return;
    std::string address = AddressText(ep);
    // A refused socket is closed by its destructor, before any TLS work. Once admitted, the
    // address must reach its ticket, which alone gives the count back.
    if (!shared.admission.Admit(address)) return;
    socket.set_option(tcp::no_delay(true), epErr);
    auto ticket = std::shared_ptr<AdmissionTicket>(new AdmissionTicket{shared.admission, address, [this] {
      if (acceptPaused.load()) net::post(acceptor.get_executor(), [this] { ResumeAccept(); });
    }});
    std::make_shared<HttpSession>(shared, std::move(socket), std::move(ticket), tls)->Start();
  }

  void Tick() {
    tick.expires_after(std::chrono::milliseconds(250));
    tick.async_wait([this](error_code ec) {
      if (ec || shared.stopping) return;
      shared.hub.Tick();
      Tick();
    });
  }

  // Looks every 50 ms whether the hub has no connections left, and past the deadline stops anyway.
  // ioc.stop() makes run() return on each thread without waiting for pending operations.
  void PollStop(std::chrono::steady_clock::time_point deadline) {
    if (shared.hub.Empty() || std::chrono::steady_clock::now() > deadline) {
      ioc.stop();
      return;
    }
    stopTimer.expires_after(std::chrono::milliseconds(50));
    stopTimer.async_wait([this, deadline](error_code) { PollStop(deadline); });
  }

  // Declared before ioc and so destroyed after it: handlers dropped with ioc may hold the last
  // pointer to a session, whose ticket still uses admission.
  Shared shared;
  net::io_context ioc;
  ssl::context tls;
  tcp::acceptor acceptor;
  net::steady_timer tick;
  net::steady_timer stopTimer{ioc};
  net::steady_timer acceptRetry{acceptor.get_executor()};
  std::atomic<bool> acceptPaused{false};
  net::signal_set signals;
  std::once_flag stopOnce;
};

Server::Server(const ServerConfig& config, Connections& hub, const StaticFiles& files)
    : impl(std::make_unique<Impl>(config, hub, files)) {}

Server::~Server() = default;

// Loads the certificate and opens the listening socket; false leaves the reason in error. Clients
// can connect once it has returned true, but wait in the backlog until Run accepts them.
bool Server::Start(std::string& error) {
  const ServerConfig& c = impl->shared.config;
  try {
    auto& tls = impl->tls;
    tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                    ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    // Rules TLS 1.2 only; OpenSSL keeps the TLS 1.3 suites in a separate list.
    SSL_CTX_set_cipher_list(tls.native_handle(), "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL:!eNULL:!MD5:!SHA1");
    SSL_CTX_set_options(tls.native_handle(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // Idle agents are most of the connections: no read and write buffers
    // kept while nothing moves.
    SSL_CTX_set_mode(tls.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    tls.use_certificate_chain_file(c.certFile);
    tls.use_private_key_file(c.keyFile, ssl::context::pem);
    if (SSL_CTX_check_private_key(tls.native_handle()) != 1) {
      error = "the key does not match the certificate";
      return false;
    }
  } catch (const std::exception& e) {
    error = "cannot load the certificate or key (" + c.certFile + ", " + c.keyFile + "): " + e.what();
    return false;
  }
  error_code ec;
  auto address = net::ip::make_address(c.listen, ec);
  if (ec) {
    error = "bad listen address " + c.listen;
    return false;
  }
  tcp::endpoint ep(address, c.port);
  auto& acc = impl->acceptor;
  acc.open(ep.protocol(), ec);
  // Lets a restarted server bind while old connections of the port are still in TIME_WAIT. Each
  // step runs only if the ones before worked, so ec names the first failure.
  if (!ec) acc.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "cannot listen on " + c.listen + ":" + std::to_string(c.port) + ": " + ec.message();
    return false;
  }
  return true;
}

// Asks the socket, so with port 0 configured it gives the port the system chose.
uint16_t Server::Port() const {
  error_code ec;
  return impl->acceptor.local_endpoint(ec).port();
}

// Serves until Stop. The caller's thread is one of the workers: with threads at 4, three are
// started and the caller is the fourth. The started ones are joined before it returns, so no
// handler runs after that.
void Server::Run(bool handleSignals) {
  if (handleSignals) {
    impl->signals.add(SIGINT);
    impl->signals.add(SIGTERM);
    impl->signals.async_wait([this](error_code ec, int) {
      if (!ec) Stop();
    });
  }
  impl->Accept();
  impl->Tick();
  std::vector<std::thread> threads;
  for (int i = 1; i < impl->shared.config.threads; ++i) threads.emplace_back([this] { impl->ioc.run(); });
  impl->ioc.run();
  for (auto& t : threads) t.join();
}

// Takes effect once, however often it is called. stopping is set first, so accept and tick
// handlers already queued do not start another round.
void Server::Stop() {
  std::call_once(impl->stopOnce, [this] {
    impl->shared.stopping = true;
    net::post(impl->acceptor.get_executor(), [this] {
      error_code ec;
      impl->acceptor.close(ec);
      impl->acceptRetry.cancel();
      impl->tick.cancel();
      impl->signals.cancel();
    });
    impl->shared.hub.Shutdown();
    // Connections close themselves; whatever hangs is cut after 3 s.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    net::post(impl->stopTimer.get_executor(), [this, deadline] { impl->PollStop(deadline); });
  });
}
