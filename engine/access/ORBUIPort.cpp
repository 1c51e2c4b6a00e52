// The headless user-interface port and the wait window's timing.
#include "orb/ORBUIPort.h"

#include <atomic>

namespace orb {

// The headless port turns down every password and yes/no prompt, drops every message, and shows no
// wait window, so a wait is never aborted.
bool TORBUIPort::AskPassword(const std::string&, std::string&) { return false; }
bool TORBUIPort::AskYesNo(const std::string&) { return false; }
void TORBUIPort::ShowInformation(const std::string&) {}
void TORBUIPort::ShowWarning(const std::string&) {}
void TORBUIPort::ShowWait(const std::string&) {}
void TORBUIPort::UpdateWait(int) {}
void TORBUIPort::HideWait() {}
bool TORBUIPort::WaitAborted() { return false; }

namespace {
TORBUIPort g_headless;
// Until SetORBUIPort installs another port, every ORBUIPort() call reaches the headless instance.
std::atomic<TORBUIPort*> g_port{&g_headless};
}  // namespace

TORBUIPort& ORBUIPort() { return *g_port.load(); }
// The pointer is stored, not owned, so the caller keeps the port alive while it is installed.
// Passing null restores the headless port.
void SetORBUIPort(TORBUIPort* port) { g_port = port ? port : &g_headless; }

// Uses the steady clock, so differences stay monotonic when the wall clock is changed.
int64_t ORBSteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TORBWaitWindow::TORBWaitWindow(std::string caption, bool silent, TORBClock clock)
    : caption_(std::move(caption)), silent_(silent), clock_(std::move(clock)), start_(clock_()) {}

// HideWait is called only when Progress actually showed the window.
TORBWaitWindow::~TORBWaitWindow() {
  if (shown_) ORBUIPort().HideWait();
}

// Returns false only when a shown window reports an abort. A silent window, or one that is not yet
// shown, always returns true.
bool TORBWaitWindow::Progress(int percentDone) {
  if (silent_) return true;
  // The window appears only after DelayMs has passed since construction and while progress is at
  // or below MaxPercentToShow. A job that passes that percentage first never shows one.
  if (!shown_ && clock_() - start_ >= DelayMs && percentDone <= MaxPercentToShow) {
    ORBUIPort().ShowWait(caption_);
    shown_ = true;
  }
  if (!shown_) return true;
  ORBUIPort().UpdateWait(percentDone);
  return !ORBUIPort().WaitAborted();
}

}  // namespace orb
