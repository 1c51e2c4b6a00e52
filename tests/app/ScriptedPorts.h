// Ports for driving the vault logic in tests: scripted answers, recorded
// prompts and messages, a fixed machine and date.
#pragma once
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "VaultPorts.h"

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
  std::string clipboard;
  void SetClipboardText(const std::string& text) override { clipboard = text; }
  std::optional<TNewVault> AskNewVault() override { return newVault; }
};

struct TFakePlatform : TVaultPlatform {
  std::string id = "ABCD-0001";
  int today = 46000;
  std::string MachineId() override { return id; }
  std::string UserName() override { return "tester"; }
  std::string ComputerName() override { return "box"; }
  int Today() override { return today; }
  // Each reading of the clock moves it on by clockStep (0: time stands still).
  int64_t clockStep = 0, now = 0;
  int64_t ClockMs() override { return now += clockStep; }
};

}  // namespace passvlt
