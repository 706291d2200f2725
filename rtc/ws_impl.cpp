// WebSocket client, accepted sockets and server on Boost.Beast.
//
// Every socket lives on its own strand of the shared IoPool: all of its
// state changes, reads, writes and callbacks happen there, one at a time.
// Public calls from other threads only post to the strand (or flip the
// atomic state), so they never block on the network.
#include <utility>  // before asio: g++ 12 needs std::exchange declared

#include "rtc/ws_impl.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <future>
#include <stdexcept>

#include "rtc/log.hpp"
#include "rtc/ws_io.hpp"
#include "rtc/ws_tls.hpp"
#include "rtc/ws_url.hpp"

namespace rtc::impl {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
using std::chrono::milliseconds;

namespace {

// A close handshake the peer does not finish is cut off after this.
constexpr milliseconds kCloseTimeout{3000};
// Bounds what is buffered for a client before the upgrade; a longer request header fails the read
// and the connection is dropped.
constexpr size_t kMaxRequestHeader = 8192;

// The brackets keep the colons of an IPv6 address apart from the one before the port.
std::string FormatEndpoint(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  std::string text = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return text + ":" + std::to_string(ep.port());
}

// Plain values with the defaults filled in, so the socket code tests no optionals. Accepted
// sockets get the server's copy, where the timeout and the message limit can differ from the
// defaults.
struct SocketSettings {
  milliseconds connectionTimeout = kDefaultConnectionTimeout;
  milliseconds pingInterval = kDefaultPingInterval;
  int maxOutstandingPings = kDefaultMaxOutstandingPings;
  size_t maxMessageSize = kDefaultMaxMessageSize;
};

// Options left unset keep the defaults. A ping limit of 0 would make the first tick in
// SchedulePing report a timeout before a ping was sent, because 0 >= 0 holds; it becomes 1 here.
SocketSettings ClientSettings(const WebSocketConfiguration& c) {
  SocketSettings s;
  if (c.connectionTimeout) s.connectionTimeout = *c.connectionTimeout;
  if (c.pingInterval) s.pingInterval = *c.pingInterval;
  // At least one: with pings on, a dead peer must always be detected.
  if (c.maxOutstandingPings) s.maxOutstandingPings = std::max(1, *c.maxOutstandingPings);
  if (c.maxMessageSize) s.maxMessageSize = *c.maxMessageSize;
  return s;
}

// Ends that count as ordinary: Finish gets no error for them, so the owner hears onClosed without
// onError. A TLS peer that drops TCP without its closing alert (stream_truncated) and our own
// cancelled operations are among them.
bool IsPlainEnd(const error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == http::error::end_of_stream ||
         ec == ssl::error::stream_truncated || ec == asio::error::operation_aborted;
}

// The reasons callers tell apart in fixed words: the system's own texts
// follow the locale.
std::string ConnectErrorText(const error_code& ec) {
  if (ec == asio::error::connection_refused) return "connection refused";
  if (ec == asio::error::timed_out) return "connection timed out";
  if (ec == asio::error::network_unreachable) return "network unreachable";
  if (ec == asio::error::host_unreachable) return "host unreachable";
  return ec.message();
}

// One connection, client or accepted. A client goes through Open, StartConnect, OnResolved,
// OnConnected, StartHandshake and BecomeOpen; an accepted socket through StartAccept, DoAccept,
// ReadRequest, OnRequest and BecomeOpen. After that reading and writing go on side by side until
// Finish. Pending asynchronous operations hold a shared_ptr to the object, so it lives until the
// last of their handlers has run, even if the owner has let go.
class AsioWebSocket final : public WebSocketImpl, public std::enable_shared_from_this<AsioWebSocket> {
 public:
  using ReadyHandler = std::function<void(const std::shared_ptr<AsioWebSocket>&)>;

  // Client, opened later.
  AsioWebSocket(std::shared_ptr<IoPool> pool, WebSocketConfiguration config)
      : pool_(std::move(pool)),
        settings_(ClientSettings(config)),
        config_(std::move(config)),
        strand_(asio::make_strand(pool_->context())),
        resolver_(strand_),
        deadline_(strand_),
        pingTimer_(strand_),
        closeTimer_(strand_) {}

  // Accepted by a server; `socket` runs on `strand`.
  AsioWebSocket(std::shared_ptr<IoPool> pool, SocketSettings settings, Strand strand, tcp::socket socket,
                std::shared_ptr<ssl::context> tls, ReadyHandler ready)
      : pool_(std::move(pool)),
        settings_(settings),
        strand_(std::move(strand)),
        resolver_(strand_),
        deadline_(strand_),
        pingTimer_(strand_),
        closeTimer_(strand_),
        tls_(std::move(tls)),
        ready_(std::move(ready)),
        accepted_(true) {
    // A peer that is already gone has no endpoint to ask for; the address then stays unset and
    // Abandon logs "?" instead.
    error_code ec;
    tcp::endpoint remote = socket.remote_endpoint(ec);
    if (!ec) SetRemoteAddress(FormatEndpoint(remote));
    socket.set_option(tcp::no_delay(true), ec);
    if (tls_)
      secure_ = std::make_unique<TlsWs>(std::move(socket), *tls_);
    else
      plain_ = std::make_unique<PlainWs>(std::move(socket));
    state_ = State::Connecting;
  }

  // Not part of the constructor, because shared_from_this() needs a shared_ptr that already owns
  // the object.
  void StartAccept() {
    asio::post(strand_, [self = shared_from_this()] { self->DoAccept(); });
  }

  void Open(const std::string& url) override {
    if (accepted_) throw std::logic_error("an accepted WebSocket cannot be opened");
    auto parsed = ParseWsUrl(url);
    if (!parsed) throw std::invalid_argument("invalid WebSocket URL: " + url);
    std::shared_ptr<ssl::context> tls;
    if (parsed->secure) tls = MakeClientTlsContext(config_);
    // URL parsing and TLS setup come before this exchange, so a failure there leaves the object
    // free for another Open. One caller gets past the flag and may write url_, tls_ and the stream
    // without a lock; the post below hands them to the strand.
    if (openCalled_.exchange(true)) throw std::logic_error("WebSocket already opened");
    url_ = std::move(*parsed);
    tls_ = std::move(tls);
    if (tls_)
      secure_ = std::make_unique<TlsWs>(strand_, *tls_);
    else
      plain_ = std::make_unique<PlainWs>(strand_);
    SetPath(url_.target);
    // Set after the stream exists: up to here Close() returns early, and afterwards DoClose may
    // need the socket to cut it.
    state_ = State::Connecting;
    asio::post(strand_, [self = shared_from_this()] { self->StartConnect(); });
  }

  void Close() override {
    if (state_.load() == State::Closed) return;  // never opened, or already done
    // For a Close that arrives while the handshake completes: if BecomeOpen gets the strand before
    // DoClose, it sees the flag and finishes instead of opening.
    closeRequested_ = true;
    State expected = State::Open;
    // Takes effect from Open alone, and makes further Send calls throw at once instead of after
    // DoClose has had its turn. While connecting, the state stays and DoClose decides.
    state_.compare_exchange_strong(expected, State::Closing);
    asio::post(strand_, [self = shared_from_this()] { self->DoClose(); });
  }

  void Send(message_variant data) override {
    if (state_.load() != State::Open) throw std::runtime_error("WebSocket is not open");
    // Counted before the post, so BufferedAmount() includes the message as soon as Send returns.
    // If closing begins in between, Enqueue drops the message and takes its bytes off again.
    buffered_.fetch_add(PayloadSize(data));
    asio::post(strand_, [self = shared_from_this(), data = std::move(data)]() mutable {
      Outgoing out;
      if (auto* text = std::get_if<std::string>(&data)) {
        out.kind = Outgoing::Text;
        out.text = std::move(*text);
      } else {
        out.kind = Outgoing::Binary;
        out.data = std::move(std::get<binary>(data));
      }
      self->Enqueue(std::move(out));
    });
  }

 private:
  struct Outgoing {
    enum Kind { Text, Binary, Ping, Close } kind = Text;
    std::string text;
    binary data;
    // 0 for Ping and Close, whose fields stay empty, so they leave buffered_ unchanged.
    size_t Size() const { return text.size() + data.size(); }
  };

  static size_t PayloadSize(const message_variant& data) {
    if (auto* text = std::get_if<std::string>(&data)) return text->size();
    return std::get<binary>(data).size();
  }

  // The two stream types share no base class, so f is a generic lambda compiled for both. Before a
  // client's Open neither stream exists and f is not called.
  template <class F>
  void WithWs(F&& f) {
    if (secure_)
      f(*secure_);
    else if (plain_)
      f(*plain_);
  }

  beast::tcp_stream* lowest() {
    if (secure_) return &beast::get_lowest_layer(*secure_);
    if (plain_) return &beast::get_lowest_layer(*plain_);
    return nullptr;
  }

  // --- connecting (client) ---

  void StartConnect() {
    // Finish can run between two steps, through Close or the deadline. This step and the later
    // ones therefore check that the state is still Connecting and otherwise drop their result.
    if (state_ != State::Connecting) return;
    StartDeadline();
    resolver_.async_resolve(url_.host, std::to_string(url_.port),
                            [self = shared_from_this()](error_code ec, tcp::resolver::results_type results) {
                              self->OnResolved(ec, std::move(results));
                            });
  }

  void OnResolved(error_code ec, tcp::resolver::results_type results) {
    if (state_ != State::Connecting) return;
    if (ec) return Finish("DNS resolution failed: " + ec.message());
    // Given the whole list, async_connect tries the addresses in turn and passes on the one that
    // answered.
    lowest()->async_connect(results, [self = shared_from_this()](error_code ec, const tcp::endpoint& ep) {
      self->OnConnected(ec, ep);
    });
  }

  void OnConnected(error_code ec, const tcp::endpoint& ep) {
    if (state_ != State::Connecting) return;
    if (ec) return Finish("TCP connection failed: " + ConnectErrorText(ec));
    SetRemoteAddress(FormatEndpoint(ep));
    // Sends small messages at once instead of letting the system gather them. The connection works
    // without it, so the outcome is not checked.
    lowest()->socket().set_option(tcp::no_delay(true), ec);
    if (!secure_) return StartHandshake();
    SSL* ssl = secure_->next_layer().native_handle();
    if (!PrepareClientSsl(ssl, url_.host, !config_.disableTlsVerification))
      return Finish("TLS setup failed for host " + url_.host);
    secure_->next_layer().async_handshake(ssl::stream_base::client, [self = shared_from_this()](error_code ec) {
      if (self->state_ != State::Connecting) return;
      if (ec) return self->Finish(TlsHandshakeError(ec, self->secure_->next_layer().native_handle()));
      self->StartHandshake();
    });
  }

  void StartHandshake() {
    std::string protocols;
    // Names "a" and "b" become "a, b", the form the header takes; with none configured the header
    // is left out.
    for (const auto& p : config_.protocols) protocols += (protocols.empty() ? "" : ", ") + p;
    WithWs([&](auto& ws) {
      ConfigureStream(ws);
      ws.set_option(websocket::stream_base::decorator([protocols](websocket::request_type& req) {
        req.set(http::field::user_agent, "rtc-websocket");
        if (!protocols.empty()) req.set(http::field::sec_websocket_protocol, protocols);
      }));
      ws.async_handshake(url_.hostHeader, url_.target, [self = shared_from_this()](error_code ec) {
        if (self->state_ != State::Connecting) return;
        if (ec) return self->Finish("WebSocket handshake failed: " + ec.message());
        self->BecomeOpen();
      });
    });
  }

  // --- accepting (server side) ---

  void DoAccept() {
    if (state_ != State::Connecting) return;
    StartDeadline();
    if (secure_) {
      secure_->next_layer().async_handshake(ssl::stream_base::server, [self = shared_from_this()](error_code ec) {
        if (self->state_ != State::Connecting) return;
        if (ec) return self->Abandon("TLS handshake failed: " + ec.message());
        self->ReadRequest();
      });
    } else {
      ReadRequest();
    }
  }

  // The HTTP request is read here and not by async_accept, which gives us the path and our own
  // header limit. The read goes to the layer below the WebSocket stream, TLS if there is one and
  // TCP otherwise.
  void ReadRequest() {
    request_.emplace();
    request_->header_limit(kMaxRequestHeader);
    WithWs([&](auto& ws) {
      http::async_read(ws.next_layer(), readBuffer_, *request_,
                       [self = shared_from_this()](error_code ec, size_t) { self->OnRequest(ec); });
    });
  }

  void OnRequest(error_code ec) {
    if (state_ != State::Connecting) return;
    if (ec) return Abandon("bad upgrade request: " + ec.message());
    SetPath(std::string(request_->get().target()));
    // A client has to wait for the accept response before it sends frames, so bytes left behind
    // the request are not kept and ReadNext starts with an empty buffer.
    readBuffer_.consume(readBuffer_.size());
    WithWs([&](auto& ws) {
      ConfigureStream(ws);
      ws.async_accept(request_->get(), [self = shared_from_this()](error_code ec) {
        if (self->state_ != State::Connecting) return;
        if (ec) return self->Abandon("WebSocket accept failed: " + ec.message());
        self->request_.reset();
        self->BecomeOpen();
      });
    });
  }

  // A connection that never became a client: nobody to tell.
  void Abandon(const std::string& why) {
    RTC_LOG(Debug, "websocket server: dropped " + RemoteAddress().value_or("?") + ": " + why);
    // With ready_ still set, Finish closes the connection without calling the owner's callbacks.
    Finish(std::nullopt);
  }

  // --- open ---

  template <class Ws>
  void ConfigureStream(Ws& ws) {
    // A longer message ends the read with message_too_big, which OnRead reports in words of its
    // own.
    ws.read_message_max(settings_.maxMessageSize);
    ws.auto_fragment(false);
    // Client frames are masked through this buffer: the default 4 KiB would
    // cut a relay frame into dozens of writes (and TLS records).
    ws.write_buffer_bytes(64 * 1024);
    // Our own timers cover connecting, pings and closing.
    websocket::stream_base::timeout none{};
    none.handshake_timeout = websocket::stream_base::none();
    none.idle_timeout = websocket::stream_base::none();
    none.keep_alive_pings = false;
    ws.set_option(none);
    // Holds a raw this, since the stream belongs to this object and a shared_ptr stored inside it
    // would keep both alive for good. The pending read's handler holds the shared_ptr that covers
    // the callback.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      // runs inside our read, on the strand
      if (kind == websocket::frame_type::pong)
        outstandingPings_ = 0;
      else if (kind == websocket::frame_type::close)
        StartCloseTimer();
    });
  }

  // One span covers the whole attempt, from name lookup or accept up to BecomeOpen; zero or less
  // turns it off. The state is tested besides ec because a timer that has already expired cannot
  // be cancelled any more, and its handler still runs without an error.
  void StartDeadline() {
    if (settings_.connectionTimeout.count() <= 0) return;
    deadline_.expires_after(settings_.connectionTimeout);
    deadline_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->state_ != State::Connecting) return;
      if (self->accepted_)
        self->Abandon("handshake timed out");
      else
        self->Finish("connection timed out");
    });
  }

  void BecomeOpen() {
    deadline_.cancel();
    if (closeRequested_) return Finish(std::nullopt);
    State expected = State::Connecting;
    if (!state_.compare_exchange_strong(expected, State::Open)) return;
    ReadNext();
    SchedulePing();
    if (accepted_) {
      // The server hands the socket over now; reading has started but no
      // message is delivered before the handler returns (same strand).
      ReadyHandler ready = std::move(ready_);
      // An empty ready_ tells Finish that an accepted socket has been handed over and its
      // callbacks count, so it is cleared before the handler runs.
      ready_ = nullptr;
      if (ready) ready(shared_from_this());
    } else {
      TriggerOpen();
    }
  }

  // Called from BecomeOpen once and then from OnRead, so a single read is pending at a time, as
  // Beast requires. Beast also handles incoming pings, pongs and close frames inside this read.
  void ReadNext() {
    WithWs([&](auto& ws) {
      ws.async_read(readBuffer_, [self = shared_from_this()](error_code ec, size_t) { self->OnRead(ec); });
    });
  }

  void OnRead(error_code ec) {
    if (state_ == State::Closed) return;
    if (ec) {
      if (IsPlainEnd(ec)) return Finish(std::nullopt);
      if (ec == websocket::error::message_too_big) return Finish(std::string("message too big"));
      return Finish("connection error: " + ec.message());
    }
    // A received message proves the peer alive just as a pong does.
    outstandingPings_ = 0;
    bool text = false;
    WithWs([&](auto& ws) { text = ws.got_text(); });
    auto bytes = readBuffer_.cdata();
    const char* p = static_cast<const char*>(bytes.data());
    message_variant message = text ? message_variant(std::string(p, bytes.size()))
                                   : message_variant(binary(reinterpret_cast<const std::byte*>(p),
                                                            reinterpret_cast<const std::byte*>(p) + bytes.size()));
    readBuffer_.consume(readBuffer_.size());
    // One large message should not pin its memory: above 128 KiB the emptied buffer is released.
    // This has to come before ReadNext, which lends the buffer to the next read.
    if (readBuffer_.capacity() > 2 * 65536) readBuffer_.shrink_to_fit();
    // The next read may complete while the callback runs, but its handler waits for the strand, so
    // messages are delivered one by one and in order.
    ReadNext();
    TriggerMessage(std::move(message));
  }

  // With a limit of 2, the first two ticks each send a ping; if no pong or message has reset the
  // count, the third tick ends the connection, so silence is noticed after three intervals. An
  // interval of zero or less turns pings off, and leaving Open ends the chain.
  void SchedulePing() {
    if (settings_.pingInterval.count() <= 0) return;
    pingTimer_.expires_after(settings_.pingInterval);
    pingTimer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->state_ != State::Open) return;
      if (self->outstandingPings_ >= self->settings_.maxOutstandingPings)
        return self->Finish(std::string("ping timeout"));
      ++self->outstandingPings_;
      Outgoing ping;
      ping.kind = Outgoing::Ping;
      self->Enqueue(std::move(ping));
      self->SchedulePing();
    });
  }

  // --- writing ---

  void Enqueue(Outgoing out) {
    // Nothing may follow a queued Close, and a closed socket writes nothing, so the item is
    // dropped and its bytes leave the count.
    if (state_ == State::Closed || closeQueued_) {
      buffered_.fetch_sub(out.Size());
      return;
    }
    if (out.kind == Outgoing::Close) closeQueued_ = true;
    if (out.kind == Outgoing::Ping)
      queue_.push_front(std::move(out));  // a long backlog must not look like a dead peer
    else
      queue_.push_back(std::move(out));
    // A write in progress calls WriteNext when it ends; starting another here would overlap two
    // writes on one stream.
    if (!inFlight_) WriteNext();
  }

  void WriteNext() {
    if (queue_.empty() || state_ == State::Closed) return;
    // Out of the queue: pings jump the queue while this write's buffer is in use.
    inFlight_.emplace(std::move(queue_.front()));
    queue_.pop_front();
    // asio::buffer refers to the text or data in place, so the item must stay in inFlight_,
    // unmoved, until OnWritten.
    Outgoing& out = *inFlight_;
    // The default argument fits one handler to both signatures: message writes pass an error and a
    // byte count, ping and close pass the error alone.
    auto done = [self = shared_from_this()](error_code ec, size_t = 0) { self->OnWritten(ec); };
    WithWs([&](auto& ws) {
      switch (out.kind) {
        case Outgoing::Text:
          ws.text(true);
          ws.async_write(asio::buffer(out.text), done);
          break;
        case Outgoing::Binary:
          ws.binary(true);
          ws.async_write(asio::buffer(out.data), done);
          break;
        case Outgoing::Ping:
          ws.async_ping({}, done);
          break;
        case Outgoing::Close:
          ws.async_close(websocket::close_code::normal, done);
          break;
      }
    });
  }

  void OnWritten(error_code ec) {
    if (state_ == State::Closed) return;  // the buffer stays until we are destroyed
    Outgoing::Kind kind = inFlight_->kind;
    buffered_.fetch_sub(inFlight_->Size());
    inFlight_.reset();
    if (ec) {
      // A failed Close is no error to the owner, as the connection was ending anyway. After a
      // successful one WriteNext finds no more work, and the pending read or the close timer leads
      // to Finish.
      if (kind == Outgoing::Close || IsPlainEnd(ec)) return Finish(std::nullopt);
      return Finish("connection error: " + ec.message());
    }
    WriteNext();
  }

  // --- closing ---

  void DoClose() {
    // Open is still possible here if BecomeOpen passed its closeRequested_ check just before
    // Close() set the flag; it is then handled like Closing.
    switch (state_.load()) {
      case State::Closed:
        return;
      case State::Connecting:
        return Finish(std::nullopt);
      case State::Open:
      case State::Closing:
        state_ = State::Closing;
        if (closeQueued_) return;
        // Starts before the queue is written out, so the three seconds cover the messages ahead of
        // the Close frame as well as the peer's reply.
        StartCloseTimer();
        Outgoing out;
        out.kind = Outgoing::Close;
        Enqueue(std::move(out));
        return;
    }
  }

  void StartCloseTimer() {
    // Our own close and a Close frame from the peer both lead here. The first sets the limit and a
    // later one does not extend it.
    if (closeTimerStarted_) return;
    closeTimerStarted_ = true;
    closeTimer_.expires_after(kCloseTimeout);
    closeTimer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->Finish(std::nullopt);
    });
  }

  // The one way to Closed: cuts the connection and reports once.
  void Finish(std::optional<std::string> error) {
    // The exchange lets one call through, however many paths (deadline, failed read or write,
    // close timer) end the connection at about the same time.
    State previous = state_.exchange(State::Closed);
    if (previous == State::Closed) return;
    error_code ignored;
    // Cancelled operations still run their handlers, which find an error or the state Closed and
    // do nothing more.
    deadline_.cancel();
    pingTimer_.cancel();
    closeTimer_.cancel();
    resolver_.cancel();
    if (beast::tcp_stream* s = lowest()) s->socket().close(ignored);
    // An accepted socket that still holds ready_ has no owner yet, so nothing is called. Otherwise
    // an error is reported first and onClosed follows.
    if (!accepted_ || !ready_) {
      if (error) {
        RTC_LOG(Info, "websocket " + RemoteAddress().value_or(url_.hostHeader) + ": " + *error);
        TriggerError(*error);
      }
      TriggerClosed();
    }
    ready_ = nullptr;
    ResetCallbacks();  // nothing follows Closed; let go of the owner's captures
  }

  std::shared_ptr<IoPool> pool_;  // first: outlives every asio object below
  // Must stay ahead of config_: members are initialised in declaration order, and the client
  // constructor reads its argument for settings_ before moving it into config_.
  SocketSettings settings_;
  WebSocketConfiguration config_;
  Strand strand_;
  tcp::resolver resolver_;
  asio::steady_timer deadline_;
  asio::steady_timer pingTimer_;
  asio::steady_timer closeTimer_;
  // Declared before secure_, so the context is destroyed after the stream built on it.
  std::shared_ptr<ssl::context> tls_;
  std::unique_ptr<PlainWs> plain_;
  std::unique_ptr<TlsWs> secure_;
  beast::flat_buffer readBuffer_;
  std::optional<http::request_parser<http::empty_body>> request_;
  WsUrl url_;
  ReadyHandler ready_;
  const bool accepted_ = false;

  // Open and Close touch these two flags on callers' threads, hence atomic.
  std::atomic<bool> openCalled_{false};
  std::atomic<bool> closeRequested_{false};
  // strand only
  std::deque<Outgoing> queue_;
  std::optional<Outgoing> inFlight_;
  bool closeQueued_ = false;
  bool closeTimerStarted_ = false;
  int outstandingPings_ = 0;
};

// --- server ---

class AsioWebSocketServer final : public WebSocketServerImpl,
                                  public std::enable_shared_from_this<AsioWebSocketServer> {
 public:
  // Listening happens here, so a port that cannot be opened makes construction fail. Accepting
  // waits for Start, which needs an owning shared_ptr.
  explicit AsioWebSocketServer(const WebSocketServerConfiguration& config)
      : pool_(IoPool::Acquire()), strand_(asio::make_strand(pool_->context())), acceptor_(strand_), retry_(strand_) {
    if (config.connectionTimeout) settings_.connectionTimeout = *config.connectionTimeout;
    if (config.maxMessageSize) settings_.maxMessageSize = *config.maxMessageSize;
    if (config.enableTls) tls_ = MakeServerTlsContext(config);
    Listen(config);
  }

  void Start() {
    asio::post(strand_, [self = shared_from_this()] { self->AcceptNext(); });
  }

  uint16_t Port() const override { return port_; }

  void Stop() override {
    // A later call returns early without closing again, yet still clears a callback set since the
    // first.
    bool first = !stopped_.exchange(true);
    ResetCallbacks();
    if (!first) return;
    // Shared with the posted handler, because the wait below can give up after five seconds while
    // that handler has still to run.
    auto done = std::make_shared<std::promise<void>>();
    auto closed = done->get_future();
    asio::post(strand_, [self = shared_from_this(), done] {
      error_code ignored;
      self->acceptor_.close(ignored);
      self->retry_.cancel();
      done->set_value();
    });
    // The port is free when stop returns, unless called from our own threads
    // (waiting there could hold up the very thread that closes it).
    if (!IoPool::OnIoThread()) closed.wait_for(std::chrono::seconds(5));
    std::vector<std::weak_ptr<AsioWebSocket>> pending;
    {
      // Sockets already handed over are off this list and belong to their owners, so stopping the
      // server leaves them open.
      std::lock_guard lock(pendingMutex_);
      pending.swap(pending_);
    }
    for (auto& weak : pending)
      if (auto s = weak.lock()) s->Close();
  }

 private:
  void Listen(const WebSocketServerConfiguration& config) {
    error_code ec;
    auto fail = [&](const std::string& what) {
      throw std::runtime_error("cannot listen on port " + std::to_string(config.port) + ": " + what);
    };
    // With a bind address, that one alone is tried. Without one, an IPv6 socket that also takes
    // IPv4 comes first and plain IPv4 second. A port in use or denied is final, since falling back
    // could leave the server on IPv4 while another program holds the port on IPv6.
    if (config.bindAddress) {
      auto addr = asio::ip::make_address(*config.bindAddress, ec);
      if (ec) fail("invalid bind address " + *config.bindAddress);
      if (!TryListen(tcp::endpoint(addr, config.port), false, ec)) fail(ec.message());
    } else if (!TryListen(tcp::endpoint(tcp::v6(), config.port), true, ec)) {
      // No IPv6 on this machine: IPv4 only.
      if (ec == asio::error::address_in_use || ec == asio::error::access_denied) fail(ec.message());
      if (!TryListen(tcp::endpoint(tcp::v4(), config.port), false, ec)) fail(ec.message());
    }
    // Asked from the socket, since with a configured port of 0 the system picks one.
    port_ = acceptor_.local_endpoint(ec).port();
    if (ec) fail(ec.message());
  }

  // On false, ec holds the reason. Closing first allows a second try on the same acceptor. The
  // options are set between open and bind because v6_only and reuse_address affect how the address
  // is bound.
  bool TryListen(const tcp::endpoint& ep, bool dualStack, error_code& ec) {
    error_code ignored;
    acceptor_.close(ignored);
    acceptor_.open(ep.protocol(), ec);
    if (!ec && dualStack) acceptor_.set_option(asio::ip::v6_only(false), ec);
    if (ec) return false;
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ignored);
    acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    return !ec;
  }

  void AcceptNext() {
    if (stopped_) return;
    // A new strand for each connection: the socket is created on it before the accept, so its
    // later handlers run there and not on the server's strand.
    nextStrand_.emplace(asio::make_strand(pool_->context()));
    nextSocket_.emplace(*nextStrand_);
    acceptor_.async_accept(*nextSocket_, [self = shared_from_this()](error_code ec) { self->OnAccept(ec); });
  }

  void OnAccept(error_code ec) {
    if (stopped_ || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly rather than spin.
      RTC_LOG(Warning, "websocket server: accept failed: " + ec.message());
      // No accept is pending during this wait. Stop cancels the timer, and AcceptNext checks
      // stopped_ in case it has already fired.
      retry_.expires_after(milliseconds(100));
      retry_.async_wait([self = shared_from_this()](error_code ec) {
        if (!ec) self->AcceptNext();
      });
      return;
    }
    // Weak, so a client slow in its handshake does not keep the server alive. The handler runs
    // when the socket opens; if the server has stopped or gone by then, the socket is closed
    // instead.
    std::weak_ptr<AsioWebSocketServer> weak = weak_from_this();
    auto socket = std::make_shared<AsioWebSocket>(
        pool_, settings_, std::move(*nextStrand_), std::move(*nextSocket_), tls_,
        [weak](const std::shared_ptr<AsioWebSocket>& ready) {
          auto self = weak.lock();
          if (!self || self->stopped_) return ready->Close();
          self->HandOver(ready);
        });
    {
      // Listed before StartAccept, so Stop can find it. The list does not own the sockets, which
      // live through their own pending handlers; entries of dead ones are cleared here.
      std::lock_guard lock(pendingMutex_);
      std::erase_if(pending_, [](const auto& w) { return w.expired(); });
      pending_.push_back(socket);
    }
    socket->StartAccept();
    AcceptNext();
  }

  void HandOver(const std::shared_ptr<AsioWebSocket>& ready) {
    {
      // This runs on the client's strand while OnAccept runs on the server's, hence the mutex.
      // Once off the list, the socket is no longer closed by Stop.
      std::lock_guard lock(pendingMutex_);
      std::erase_if(pending_, [&](const auto& w) { return w.expired() || w.lock() == ready; });
    }
    // Without an owner the socket closes when this handle goes.
    TriggerClient(std::make_shared<WebSocket>(ready));
  }

  std::shared_ptr<IoPool> pool_;
  Strand strand_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  std::shared_ptr<ssl::context> tls_;
  SocketSettings settings_;
  uint16_t port_ = 0;
  std::atomic<bool> stopped_{false};
  // Filled anew for each accept and then moved into the AsioWebSocket; as members they stay valid
  // while the accept is pending.
  std::optional<Strand> nextStrand_;
  std::optional<tcp::socket> nextSocket_;
  std::mutex pendingMutex_;
  std::vector<std::weak_ptr<AsioWebSocket>> pending_;  // still in their handshake
};

}  // namespace

// The socket stays unconnected until Open is called on it.
std::shared_ptr<WebSocketImpl> MakeClientWebSocket(const WebSocketConfiguration& config) {
  return std::make_shared<AsioWebSocket>(IoPool::Acquire(), config);
}

std::shared_ptr<WebSocketServerImpl> MakeWebSocketServer(const WebSocketServerConfiguration& config) {
  auto server = std::make_shared<AsioWebSocketServer>(config);
  // A failed listen has thrown by now, so accepting starts on a port that is already open.
  server->Start();
  return server;
}

}  // namespace rtc::impl
