// What the vault logic asks of its surroundings: the user (passwords,
// answers, messages), the machine (identity, names) and the clock. The Qt
// window, the command line and the tests each supply their own.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "VaultSecret.h"

namespace passvlt {

class TVaultUI {
 public:
  virtual ~TVaultUI() = default;
  // The password dialog: the text typed, or nullopt for Abort/Exit.
  // `prompt` says which password for which file; `knownMachines` is shown.
  virtual std::optional<std::string> AskPassword(const std::string& prompt, const std::string& knownMachines) = 0;
  // The unfamiliar-system dialog: the answer, or nullopt for Abort/Exit.
  virtual std::optional<std::string> AskControlAnswer(const std::string& question) = 0;
  virtual void ShowMessage(const std::string& text) = 0;
  // First run: the settings of a new vault, or nullopt when the user gives up.
  struct TNewVault {
    std::string ProgramPassword, DataPassword, Question, Answer;
    int DaysReset = 30;
  };
  virtual std::optional<TNewVault> AskNewVault() = 0;
  // Puts text on the clipboard; a front end without one ignores it.
  virtual void SetClipboardText(const std::string&) {}
  // A password for the clipboard, marked so that clipboard managers skip it.
  virtual void SetClipboardSecret(const TSecret& s) { SetClipboardText(s.Str()); }
  // What the clipboard holds now (nullopt: no clipboard), and emptying it.
  virtual std::optional<TSecret> ClipboardText() { return std::nullopt; }
  virtual void ClearClipboard() {}
  // On while the vault does something slow without a dialog of its own
  // (deriving a file's key): a window shows a wait cursor.
  virtual void SetBusy(bool) {}
};

// SetBusy(true) for a scope.
class TBusy {
 public:
  explicit TBusy(TVaultUI& ui) : ui_(ui) { ui_.SetBusy(true); }
  ~TBusy() { ui_.SetBusy(false); }
  TBusy(const TBusy&) = delete;
  TBusy& operator=(const TBusy&) = delete;

 private:
  TVaultUI& ui_;
};

class TVaultPlatform {
 public:
  virtual ~TVaultPlatform() = default;
  // "XXXX-XXXX": this computer's identity for the unfamiliar-system check.
  virtual std::string MachineId() = 0;
  virtual std::string UserName() = 0;
  virtual std::string ComputerName() = 0;
  // Today as days since 1899-12-30 (the date fields' zero).
  virtual int Today() = 0;
  // A monotonic clock in milliseconds (clipboard clearing, idle time, when a
  // wait window appears).
  virtual int64_t NowMs();
  // The wall clock in milliseconds since 1970 (one-time codes).
  virtual int64_t UnixTimeMs();
};

// The real machine: /etc/machine-id, the login and host names, the system clock.
class TSystemPlatform : public TVaultPlatform {
 public:
  std::string MachineId() override;
  std::string UserName() override;
  std::string ComputerName() override;
  int Today() override;
};

}  // namespace passvlt
