#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "session/ice_server_spec.h"
#include "session/relay_transport.h"

class AdminNoticeGate;
class FileTransfer;
class InputInjector;
class PeerMailbox;
class RelayRoute;
class RtcSession;
struct ScreenControl;

// What one peer session is started with.
struct PeerSessionSetup {
  // Handed to the injector: its input is accepted only under this number.
  int32_t generation = 0;
  std::vector<IceServerSpec> iceServers;
  std::optional<std::string> iceBindAddress;
  // Server sessions may go on over the relay; without it an ICE failure
  // before the first connection ends the session as "failed".
  bool relayFallback = false;
  // Receiving files follows the keyboard permission.
  bool keyboardAllowed = false;
  // The words of the technician's notice about blocked input.
  bool agentElevated = false;
  bool adminAllowed = false;
  std::shared_ptr<InputInjector> input;  // may be null (no display)
  // Set when the session switches to the relay (server sessions).
  std::shared_ptr<RelayRoute> relayRoute;
};

// What the session reports. Every member runs on the UI thread, never
// after Stop, and may be empty.
struct PeerSessionEvents {
  std::function<void(const std::string& sdp)> localDescription;  // not once on the relay
  std::function<void(const std::string& candidate, const std::string& mid)> localCandidate;
  // Both channels (or the relay) are open; the screen streamer starts next.
  std::function<void()> connected;
  std::function<void(const std::string& reason)> lost;
  // A server session that has not connected should try the relay.
  std::function<void()> needRelay;
  // The file engine's status line, and the first received file to show.
  std::function<void(const std::string& text, bool warning)> note;
  std::function<void(const std::string& path)> reveal;
  // A clipboard text from the technician (the keyboard permission is the
  // receiver's to check).
  std::function<void(const std::string& text)> clip;
};

// One peer session with everything that belongs to it: the RTC session,
// the screen link, the file engine, the mailbox for the UI thread, the
// control router and the relay route. It lives on its own: library threads
// reach it only through parts it shares with them (never through the host
// or the App), and everything they report reaches the owner as an event on
// the UI thread. Create, Stop and every method: UI thread only.
class PeerSessionHost : public std::enable_shared_from_this<PeerSessionHost> {
 public:
  // A server session not connected by then tries the relay.
  static constexpr int kRelayFallbackMs = 6000;

  // Makes and starts the session; null when it could not start.
  static std::shared_ptr<PeerSessionHost> Start(PeerSessionSetup setup, PeerSessionEvents events);
  ~PeerSessionHost();
  PeerSessionHost(const PeerSessionHost&) = delete;
  PeerSessionHost& operator=(const PeerSessionHost&) = delete;

  // Stops the streamer (joining its thread), the file engine and the
  // session. No event follows.
  void Stop();

  // The session, for signaling its answer, candidates, codes and relay key.
  const std::shared_ptr<RtcSession>& Session() const { return session_; }
  // Switches to the relay: the agent's key text, or "" when refused.
  std::string BeginRelay(RelayTransport::Sender sender);
  bool SendCtrl(const std::string& text);
  void SendFile(const std::string& path);
  void SetKeyboardAllowed(bool allowed);
  bool StreamerRunning() const;
  int Quality() const;

 private:
  struct Private {};

 public:
  PeerSessionHost(Private, PeerSessionSetup setup, PeerSessionEvents events);

 private:
  bool StartSession();
  void OnConnected();
  void OnNeedRelay();
  void Lose(const std::string& reason);
  void DrainMailbox();
  void SendAdminWindowNotice();

  PeerSessionSetup setup_;
  PeerSessionEvents events_;
  bool stopped_ = false;
  bool revealed_ = false;  // once per session, never once per file
  std::shared_ptr<RtcSession> session_;
  std::shared_ptr<ScreenControl> screen_;
  std::shared_ptr<FileTransfer> files_;
  std::shared_ptr<PeerMailbox> mailbox_;
  std::unique_ptr<AdminNoticeGate> notices_;
};
