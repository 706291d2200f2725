#pragma once
// The technician's side of LAN mode: connects to another computer's agent
// over the LAN WebSocket, waits for its user's permission, answers its peer
// connection and receives the "screen", "ctrl" and "file" channels. The
// window (a ViewerSurface) only draws and forwards input; every decision is
// made here, on the UI thread. Library callbacks do no more than parse, copy
// and post; each posted task checks `alive` first.
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lan/viewer_layout.h"
#include "screen/screen_canvas.h"

namespace rtc {
class WebSocket;
class PeerConnection;
class DataChannel;
}  // namespace rtc
class FileTransfer;
class LanViewer;

// What the viewer asks of its window. UI thread only.
class ViewerSurface {
 public:
  virtual ~ViewerSurface() = default;
  virtual void ShowAndRaise() = 0;
  virtual void HideWindow() = 0;
  virtual void SetTitle(const std::string& title) = 0;
  virtual void RepaintPicture() = 0;  // once per frame
  virtual void RepaintToolbar() = 0;
  virtual void RepaintAll() = 0;
  virtual void RebuildMonitorMenu() = 0;
  // An administrator-window notice arrived: warn, and call
  // LanViewer::NoticeExpired 8 s after the latest one.
  virtual void StartNotice() = 0;
  virtual std::string ReadClipboardText() = 0;
  virtual void WriteClipboardText(const std::string& text) = 0;
  // Whether the technician's focus is in this window: the agent's clipboard
  // is written only then.
  virtual bool IsActive() const { return true; }
  // Opens the open-file dialog without a nested loop; the chosen files come
  // back through LanViewer::FilesChosen, and never once the window is gone.
  virtual void ChooseFiles(const std::string& title) = 0;
  virtual void GiveFocusBack() = 0;
  virtual void ReleaseMouse() = 0;
  virtual void GrabMouse() = 0;
};

struct LanViewerOptions {
  // Gather ICE host candidates on this address only (tests).
  std::optional<std::string> iceBindAddress;
  // Received files go here; the user's download folder when empty.
  std::string downloadFolder;
  // Shows a received file in the file manager; none: nothing is revealed.
  std::function<void(const std::string& path)> revealFile;
  // The local clipboard, when the application keeps one (its own writes are
  // then not reported back as changes); the window's otherwise.
  std::function<std::optional<std::string>()> readClipboard;
  std::function<void(const std::string& text)> writeClipboard;
  // Makes the window once the agent accepted; none: the viewer runs without one.
  std::function<std::unique_ptr<ViewerSurface>(LanViewer& viewer)> makeWindow;
  // Told each frame the canvas has taken in, after its acknowledgement
  // (measurements); none: nothing is called.
  std::function<void(uint32_t frame)> frameDrawn;
};

class LanViewer {
 public:
  using Post = std::function<bool(std::function<void()>)>;
  using Status = std::function<void(const std::string& text)>;
  using Finished = std::function<void(const std::string& text, bool isError)>;

  static constexpr size_t kMaxCtrlMessage = 262144;
  static constexpr size_t kMaxClipUnits = 60000;
  // Screen bytes received and not yet drawn: past this the agent sends
  // faster than any viewer draws, and the connection ends.
  static constexpr size_t kMaxPendingScreenBytes = 64u << 20;

  // The quality the technician chose last (0..2); it outlives the viewer,
  // so the next connection of the process starts with it.
  static int RememberedQuality();
  static void SetRememberedQuality(int quality);

  LanViewer(Post post, Status status, Finished finish, LanViewerOptions options = {});
  ~LanViewer();
  LanViewer(const LanViewer&) = delete;
  LanViewer& operator=(const LanViewer&) = delete;

  // Opens ws://ip:port/lan and sends `hello` once it is open.
  void Connect(const std::string& ip, uint16_t port, const nlohmann::json& hello);
  // The technician ends it: "end" to the agent, then the finish report.
  void Disconnect();

  // ---- from the window (UI thread)
  void SetClientSize(int width, int height);
  void MouseMove(int x, int y);
  void MouseLeave();
  // b: 0 left, 1 middle, 2 right; a double-click comes as a press.
  void MouseButton(int b, bool down, int x, int y);
  void CaptureLost() { pressedButtons = 0; }
  void Wheel(int delta);
  // A key from its X key code. False when the window should handle it
  // itself (keyboard control not granted).
  bool Key(uint8_t xKeyCode, bool down);
  void FocusLost() { ReleaseHeldKeys(); }
  void ToolbarCommand(int id);
  // Monitor k of the monitor menu; -1 for all.
  void ChooseMonitor(int monitor);
  void SendFiles(const std::vector<std::string>& paths);
  void FilesChosen(const std::vector<std::string>& paths);
  void SendChord(const std::vector<std::string>& codes);
  // The local clipboard's text changed (or a paste key is pressed).
  void SendClip(const std::string& text);
  void NoticeExpired();
  // The window took the focus: a clipboard text that came without it is
  // written now.
  void WindowActivated();
  void CloseRequested() { Disconnect(); }

  // ---- for drawing and inspection
  const std::string& Target() const { return target; }
  const ScreenCanvas& Canvas() const { return canvas; }
  ViewerRect Picture() const;
  std::vector<ToolbarItem> Toolbar() const;
  int HotItem() const { return hotItem; }
  const std::string& OverlayText() const { return overlayText; }
  bool OverlayIsError() const { return overlayIsError; }
  std::string Title() const;
  std::vector<MonitorMenuEntry> MonitorMenuEntries() const { return MonitorMenu(monitorCount, monitorIndex); }
  const std::string& SecurityCode() const { return securityCode; }
  bool AllowMouse() const { return allowMouse; }
  bool AllowKeyboard() const { return allowKeyboard; }
  bool IsFinished() const { return finished; }
  bool HasWindow() const { return window != nullptr; }
  ViewerSurface* Window() const { return window.get(); }
  const std::set<std::string>& HeldKeys() const { return heldKeys; }
  int MonitorCount() const { return monitorCount; }
  int MonitorIndex() const { return monitorIndex; }

  // ---- the channel handlers (UI thread; public for tests)
  void OnScreenMessage(const std::vector<uint8_t>& bytes);
  void OnCtrlMessage(const std::string& text);
  void OnSignal(const nlohmann::json& message);
  void SetOverlay(const std::string& text, bool isError);

 private:
  void SendSignal(const nlohmann::json& message);
  void SendCtrl(const nlohmann::json& message);
  void OnSocketDown(const std::string& reason);
  void StartPeer();
  void OpenWindow();
  void UpdateTitle();
  void Finish(const std::string& text, bool isError);
  void ReleaseHeldKeys();
  void OnLocalDescription(const std::string& sdp);
  void OnReveal(const std::string& nonce);
  void OnFileStatus(const std::string& text, bool warning, const std::string& reveal);
  // Registers a channel the agent opened (library thread).
  void OnDataChannel(std::shared_ptr<rtc::DataChannel> channel);
  void SetupFiles(std::shared_ptr<rtc::DataChannel> channel);

  const Post post;
  const Status status;
  const Finished finish;
  LanViewerOptions options;
  const std::shared_ptr<std::atomic<bool>> alive;
  // Bytes of screen messages copied and posted, not yet drawn.
  const std::shared_ptr<std::atomic<size_t>> pendingScreen;
  bool finished = false;
  std::string target;
  std::string securityCode;
  std::shared_ptr<rtc::WebSocket> socket;
  std::shared_ptr<rtc::PeerConnection> peer;
  std::shared_ptr<rtc::DataChannel> screenChannel, ctrlChannel, fileChannel;
  std::shared_ptr<FileTransfer> fileTransfer;
  std::string overlayText;
  bool overlayIsError = false;
  std::string localSdp, remoteSdp;
  // The code's commitment from the offer and our nonce from the answer; the
  // code is known at the agent's reveal.
  std::string offerCommit, ownNonce;
  std::unique_ptr<ViewerSurface> window;
  ScreenCanvas canvas;
  int clientWidth = 0, clientHeight = 0;
  bool allowMouse = true, allowKeyboard = true;
  int monitorCount = 1, monitorIndex = 0;
  std::set<std::string> heldKeys;
  int pressedButtons = 0;
  int lastMouseX = -1, lastMouseY = -1;
  int hotItem = -1;
  std::string lastSentClip;
  std::optional<std::string> heldClip;  // arrived while the window had no focus
  bool adminNotice = false, adminNoticeSystem = false;
  bool revealed = false;  // once per connection, never once per file
};
