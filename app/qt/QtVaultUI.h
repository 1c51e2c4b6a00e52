// The vault's user port answered by Qt dialogs: the password prompt, the
// unfamiliar-system question, message boxes, the first-run dialog and the
// clipboard.
#pragma once
#include <QWidget>

#include "VaultPorts.h"

namespace passvlt {

class TQtVaultUI : public TVaultUI {
 public:
  // Dialogs open over `parent` (may be null before the window exists).
  void SetParent(QWidget* parent) { parent_ = parent; }

  std::optional<std::string> AskPassword(const std::string& prompt, const std::string& knownMachines) override;
  std::optional<std::string> AskControlAnswer(const std::string& question) override;
  void ShowMessage(const std::string& text) override;
  std::optional<TNewVault> AskNewVault() override;
  void SetClipboardText(const std::string& text) override;
  void SetClipboardSecret(const TSecret& secret) override;
  std::optional<TSecret> ClipboardText() override;
  void ClearClipboard() override;
  void SetBusy(bool on) override;

 private:
  QWidget* parent_ = nullptr;
};

}  // namespace passvlt
