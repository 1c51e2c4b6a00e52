// The command line's clipboard: the desktop's, reached through the Qt GUI
// library where a display exists.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "VaultPorts.h"

namespace passvlt {

class TCliClipboard : public TVaultUI {
 public:
  // nullptr when there is none, with the reason in `why`.
  static std::unique_ptr<TCliClipboard> Open(std::string& why);
  // Serves the desktop's paste requests for `ms` milliseconds.
  virtual void Serve(int64_t ms) = 0;

  // Only the clipboard of the user port is answered here.
  std::optional<std::string> AskPassword(const std::string&, const std::string&) override { return std::nullopt; }
  std::optional<std::string> AskControlAnswer(const std::string&) override { return std::nullopt; }
  void ShowMessage(const std::string&) override {}
  std::optional<TNewVault> AskNewVault() override { return std::nullopt; }
};

}  // namespace passvlt
