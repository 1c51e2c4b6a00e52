// The command line's user: prompts on the terminal (secrets without echo) or
// one answer per line from standard input, and messages on stderr.
#pragma once
#include <optional>
#include <set>
#include <string>

#include "VaultPorts.h"
#include "orb/ORBUIPort.h"

namespace passvlt {

class TCliConsole : public TVaultUI {
 public:
  TCliConsole();
  // One line of input; nullopt at the end of input. `secret`: no echo on a terminal.
  std::optional<std::string> ReadLine(const std::string& prompt, bool secret);

  std::optional<std::string> AskPassword(const std::string& prompt, const std::string& knownMachines) override;
  std::optional<std::string> AskControlAnswer(const std::string& question) override;
  void ShowMessage(const std::string& text) override;
  std::optional<TNewVault> AskNewVault() override;

  // Messages the command prints itself on stdout.
  std::set<std::string> Quiet;

 private:
  bool terminal_;
};

// The engine's wait window on a terminal: one line on stderr that counts up
// (nothing when stderr is not a terminal, so scripts see clean output).
class TCliProgress : public orb::TORBUIPort {
 public:
  TCliProgress();
  ~TCliProgress() override;
  void ShowWait(const std::string& caption) override;
  void UpdateWait(int percentDone) override;
  void HideWait() override;

 private:
  bool terminal_;
  bool shown_ = false;
  std::string caption_;
};

}  // namespace passvlt
