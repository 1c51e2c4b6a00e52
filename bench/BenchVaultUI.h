// The user a vault benchmark scripts: the program password when asked, a new
// vault's settings on first run; anything else it is asked is kept as a fault.
#pragma once
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "VaultPorts.h"

namespace bench {

struct TBenchVaultUI : passvlt::TVaultUI {
  explicit TBenchVaultUI(std::string password) : password_(std::move(password)) {}
  std::deque<std::string> passwords;
  std::vector<std::string> messages;
  std::optional<std::string> AskPassword(const std::string& prompt, const std::string&) override {
    if (passwords.empty()) {
      messages.push_back("unexpected password prompt:" + prompt);
      return std::nullopt;
    }
    std::string p = passwords.front();
    passwords.pop_front();
    return p;
  }
  std::optional<std::string> AskControlAnswer(const std::string& question) override {
    messages.push_back("unexpected control question: " + question);
    return std::nullopt;
  }
  void ShowMessage(const std::string& text) override { messages.push_back(text); }
  std::optional<TNewVault> AskNewVault() override {
    return TNewVault{password_, password_, "Q", "A", 30};
  }

 private:
  std::string password_;
};

}  // namespace bench
