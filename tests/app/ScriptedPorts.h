// Ports for driving the vault logic in tests: scripted answers, recorded
// prompts and messages, a fixed machine and date.
#pragma once
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "KeyLedger.h"
#include "VaultPorts.h"
#include "VaultRowModel.h"

namespace passvlt {

struct TScriptUI : TVaultUI {
  std::deque<std::optional<std::string>> passwords, answers;
  std::vector<std::string> prompts, messages;
  std::optional<TNewVault> newVault;
  std::optional<std::string> AskPassword(const std::string& prompt, const std::string&) override {
    prompts.push_back(prompt);
    if (passwords.empty()) {
      ADD_FAILURE() << "unexpected password prompt: " << prompt;
      return std::nullopt;
    }
    auto p = passwords.front();
    passwords.pop_front();
    return p;
  }
  std::optional<std::string> AskControlAnswer(const std::string& question) override {
    prompts.push_back("Q:" + question);
    if (answers.empty()) {
      ADD_FAILURE() << "unexpected control question";
      return std::nullopt;
    }
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
  void ShowMessage(const std::string& text) override { messages.push_back(text); }
  // The desktop clipboard: what it holds and whether it was marked secret.
  std::string clipboard;
  bool clipboardSecret = false;
  int clipboardClears = 0;
  void SetClipboardText(const std::string& text) override {
    clipboard = text;
    clipboardSecret = false;
  }
  void SetClipboardSecret(const TSecret& s) override {
    clipboard = s.Str();
    clipboardSecret = true;
  }
  std::optional<TSecret> ClipboardText() override { return TSecret(clipboard); }
  void ClearClipboard() override {
    clipboard.clear();
    ++clipboardClears;
  }
  std::optional<TNewVault> AskNewVault() override { return newVault; }
  // The wait indicator: how often it was raised, and whether it is up.
  int busyRaised = 0;
  bool busy = false;
  void SetBusy(bool on) override {
    busy = on;
    busyRaised += on;
  }
};

struct TFakePlatform : TVaultPlatform {
  std::string id = "ABCD-0001";
  int today = 46000;
  std::string MachineId() override { return id; }
  std::string UserName() override { return "tester"; }
  std::string ComputerName() override { return "box"; }
  int Today() override { return today; }
  // The clock moves when a test moves it, and by clockStep at each reading.
  int64_t nowMs = 1000000, clockStep = 0;
  int64_t NowMs() override { return nowMs += clockStep; }
  // The wall clock for one-time codes; moved with NowMs.
  int64_t unixMs = 1111111109000;
  int64_t UnixTimeMs() override { return unixMs + (nowMs - 1000000); }
};

// The services of the record list, in the list's order.
inline std::vector<std::string> ListedServices(TKeyLedger& v) {
  std::vector<std::string> out;
  TVaultRowModel rows(v);
  for (int r = 0; r < rows.RowCount(); ++r) out.push_back(rows.CellText(r, 0));
  return out;
}

}  // namespace passvlt
