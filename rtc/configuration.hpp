#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rtc {

struct IceServer {
  enum class Type { Stun, Turn };
  enum class RelayType { TurnUdp, TurnTcp, TurnTls };

  // Parses "stun:host[:port]" or "turn:[user:pass@]host[:port][?transport=udp]".
  // Throws std::invalid_argument on a malformed URL.
  explicit IceServer(const std::string& url);
  IceServer(std::string hostname, uint16_t port);
  IceServer(std::string hostname, uint16_t port, std::string username, std::string password,
            RelayType relayType = RelayType::TurnUdp);

  std::string hostname;
  uint16_t port = 3478;
  Type type = Type::Stun;
  std::string username;
  std::string password;
  RelayType relayType = RelayType::TurnUdp;
};

enum class TransportPolicy { All, Relay };

struct Configuration {
  std::vector<IceServer> iceServers;
  uint16_t portRangeBegin = 1024;
  uint16_t portRangeEnd = 65535;
  // Local maximum message size announced in a=max-message-size (262144 when unset).
  std::optional<size_t> maxMessageSize;
  // Gather host candidates on this address only (tests: 127.0.0.1).
  std::optional<std::string> bindAddress;
  TransportPolicy iceTransportPolicy = TransportPolicy::All;
  bool disableAutoNegotiation = false;
};

struct WebSocketConfiguration {
  bool disableTlsVerification = false;
  // PEM text of the certificates to trust; when unset, the system's store.
  std::optional<std::string> caCertificatePem;
  std::optional<std::chrono::milliseconds> connectionTimeout;  // default 10 s
  std::optional<std::chrono::milliseconds> pingInterval;       // default 10 s; 0 disables
  std::optional<int> maxOutstandingPings;                      // default 2
  std::optional<size_t> maxMessageSize;                        // default 256 KiB
  std::vector<std::string> protocols;
};

struct WebSocketServerConfiguration {
  uint16_t port = 8080;  // 0 picks a free port; see WebSocketServer::port()
  bool enableTls = false;
  std::optional<std::string> certificatePem;  // PEM text, with the chain
  std::optional<std::string> keyPem;          // PEM text
  std::optional<std::string> bindAddress;     // all interfaces when unset
  std::optional<std::chrono::milliseconds> connectionTimeout;  // handshake; default 10 s
  std::optional<size_t> maxMessageSize;                        // default 256 KiB
};

}  // namespace rtc
