#pragma once
// A child process for tests (node helpers, small X clients, other uids):
// its standard output read line by line on a thread of its own, its
// standard input writable, and stopped (bounded) when the owner goes.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class ChildProcess {
 public:
  using LineHandler = std::function<void(std::string line)>;

  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv (argv[0] looked up in PATH). Each line of its standard
  // output, without the newline, goes to `onLine` on the reader thread;
  // without a handler the lines are kept for NextLine. Its standard error
  // is the test's. False when it cannot be started.
  bool Start(const std::vector<std::string>& argv, LineHandler onLine = {});

  // The next kept line, waiting at most `limit`; nullopt on timeout or end.
  std::optional<std::string> NextLine(std::chrono::milliseconds limit);
  bool WriteLine(std::string_view line);
  void CloseInput();
  // Closes its input, waits up to `grace` for it to exit, then kills it.
  // The exit status as waitpid gives it; -1 when it was not running.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // True once it closed its standard output (usually: it exited).
  bool Ended() const;
  pid_t pid() const { return pid_; }

 private:
  void ReadLoop(int fd);

  pid_t pid_ = -1;
  int toChild_ = -1;
  LineHandler onLine_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  size_t next_ = 0;
  bool eof_ = false;
};
