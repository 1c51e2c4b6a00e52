// What the engine asks of a user interface: the password prompt, questions,
// messages and the wait window of long jobs. The default port is headless.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace orb {

class TORBUIPort {
 public:
  virtual ~TORBUIPort() = default;
  // The password prompt of a database; true = try again with `password`.
  // Headless: no prompt, so the open fails with the wrong-password error.
  virtual bool AskPassword(const std::string& databaseName, std::string& password);
  // A Yes/No question; headless answers No.
  virtual bool AskYesNo(const std::string& question);
  virtual void ShowInformation(const std::string& text);
  virtual void ShowWarning(const std::string& text);
  // The wait window: shown, updated with the percentage done, hidden.
  virtual void ShowWait(const std::string& caption);
  virtual void UpdateWait(int percentDone);
  virtual void HideWait();
  // True once the user pressed the wait window's Abort.
  virtual bool WaitAborted();
};

// The process's port (never null); SetORBUIPort(nullptr) restores the headless one.
TORBUIPort& ORBUIPort();
void SetORBUIPort(TORBUIPort* port);

// Milliseconds of a monotonic clock; tests inject their own.
using TORBClock = std::function<int64_t()>;
int64_t ORBSteadyMs();

// The wait window of one job. It appears only once the job has run for
// DelayMs and is at most half done, so short jobs never flash a window;
// Progress answers the job's Continue (false after Abort).
class TORBWaitWindow {
 public:
  static constexpr int64_t DelayMs = 500;
  static constexpr int MaxPercentToShow = 50;

  TORBWaitWindow(std::string caption, bool silent, TORBClock clock = ORBSteadyMs);
  ~TORBWaitWindow();
  TORBWaitWindow(const TORBWaitWindow&) = delete;
  TORBWaitWindow& operator=(const TORBWaitWindow&) = delete;

  bool Progress(int percentDone);
  bool Shown() const { return shown_; }

 private:
  std::string caption_;
  bool silent_;
  TORBClock clock_;
  int64_t start_;
  bool shown_ = false;
};

}  // namespace orb
