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

// Resident memory of process `pid` (0: this one) in KiB; -1 when unknown.
long ResidentKiB(pid_t pid = 0);

class ChildProcess {
 public:
  using LineHandler = std::function<void(std::string line)>;
  // The stream read line by line. Standard error stays the test's; a
  // program read on its standard error has its output thrown away.
  enum class Read { Stdout, Stderr };

  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv (argv[0] looked up in PATH). Each line of the stream
  // `read` (standard output unless told), without the newline, goes to
  // `onLine` on the reader thread; without a handler the lines are kept for
  // NextLine. False when it cannot be started.
  bool Start(const std::vector<std::string>& argv, LineHandler onLine = {}, Read read = Read::Stdout);

  // The next kept line, waiting at most `limit`; nullopt on timeout or end.
  std::optional<std::string> NextLine(std::chrono::milliseconds limit);
  // The next kept line for which `match` holds, passing over the others.
  std::optional<std::string> NextMatching(const std::function<bool(const std::string&)>& match,
                                          std::chrono::milliseconds limit);
  // Every line kept so far.
  std::vector<std::string> Lines() const;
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

// A program run in the background with the test's standard streams (the
// built agent, coturn), stopped with SIGTERM, then SIGKILL, when it goes.
class BackgroundProcess {
 public:
  BackgroundProcess() = default;
  ~BackgroundProcess() { Terminate(); }
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // Starts argv (argv[0] looked up in PATH). False when it cannot be started.
  bool Spawn(const std::vector<std::string>& argv);
  // True while it has not exited.
  bool Running();
  // Sends SIGTERM and waits up to `grace`; its exit code, or -1 when it
  // died of a signal or had to be killed (or was never started).
  int Terminate(std::chrono::milliseconds grace = std::chrono::seconds(10));
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int exitCode_ = -1;  // kept when Running saw it exit
};
