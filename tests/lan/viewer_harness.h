#pragma once
// The viewer with a task queue of its own in place of the UI thread's, and
// the agent side's file engine, shared by the viewer's tests.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lan/lan_viewer.h"
#include "lan/scripted_agent.h"
#include "support/wait.h"
#include "transfer/file_transfer.h"

class ViewerHarness {
 public:
  explicit ViewerHarness(LanViewerOptions o = {}) {
    o.iceBindAddress = "127.0.0.1";
    viewer = std::make_unique<LanViewer>(
        [this](std::function<void()> task) {
          std::lock_guard lock(mutex);
          tasks.push_back(std::move(task));
          return true;
        },
        [this](const std::string& text) { statuses.push_back(text); },
        [this](const std::string& text, bool isError) { finishes.emplace_back(text, isError); }, std::move(o));
  }
  ~ViewerHarness() {
    viewer.reset();
    Pump();  // late tasks of the destroyed viewer find it gone
  }
  void Pump() {
    for (int i = 0; i < 1000; ++i) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex);
        if (tasks.empty()) return;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      task();
    }
  }
  bool WaitFinish(int ms = 15000) {
    return WaitUntil([&] { return !finishes.empty(); }, std::chrono::milliseconds(ms), [&] { Pump(); });
  }
  void Connect(uint16_t port, const std::string& password = "") {
    viewer->Connect("127.0.0.1", port, {{"type", "lan-hello"}, {"machine", "tech-pc"}, {"password", password}});
  }

  std::unique_ptr<LanViewer> viewer;
  std::vector<std::string> statuses;
  std::vector<std::pair<std::string, bool>> finishes;

 private:
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;
};

// The agent's file engine on the scripted agent's "file" channel, taking
// files into `folder`; what arrived before it existed is applied first.
inline std::shared_ptr<FileTransfer> AgentFileEngine(ScriptedAgent& agent, const std::string& folder) {
  FileTransferCallbacks cb;
  auto channel = agent.file;
  cb.sendText = [channel](const std::string& s) { channel->send(s); };
  cb.sendBinary = [channel](std::span<const std::byte> b) {
    channel->send(b.data(), b.size());
    return true;
  };
  cb.bufferedAmount = [channel] { return channel->bufferedAmount(); };
  cb.status = [](const std::string&, bool, const std::string&) {};
  auto engine = std::make_shared<FileTransfer>(cb, "کارشناس");
  engine->SetDownloadFolder(folder);
  engine->allowed = true;
  channel->onMessage([engine](rtc::message_variant m) { engine->OnMessage(m); });
  std::lock_guard lock(agent.mutex);
  for (auto& m : agent.fileIn) engine->OnMessage(m);
  agent.fileIn.clear();
  return engine;
}
