// Reading answers from the terminal or from standard input.
#include "CliConsole.h"

#include <termios.h>
#include <unistd.h>

#include <iostream>

#include "KeyLedger.h"
#include "VaultSchema.h"

namespace passvlt {

// Checked once, at construction. Whether standard input is a terminal decides both whether prompts
// are shown and whether echo is hidden.
TCliConsole::TCliConsole() : terminal_(isatty(STDIN_FILENO) != 0) {}

std::optional<std::string> TCliConsole::ReadLine(const std::string& prompt, bool secret) {
  termios saved{};
  // Echo is hidden only for a secret, only on a terminal, and only when the terminal settings
  // could be read. `saved` keeps those settings so they can be restored.
  const bool hide = terminal_ && secret && tcgetattr(STDIN_FILENO, &saved) == 0;
  // Prompts go to stderr, and only on a terminal. Piped answers therefore produce no prompt text,
  // and stdout stays clean.
  if (terminal_) std::cerr << prompt << std::flush;
  if (hide) {
    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    // TCSAFLUSH also drops any input that was typed but not yet read before echo went off.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  if (hide) {
    // Echo is restored even when getline hit the end of input. The newline stands in for the Enter
    // key that was not echoed.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cerr << "\n";
  }
  if (!got) return std::nullopt;
  // A trailing CR is dropped, so lines from CRLF input compare equal to the same text typed on a
  // terminal.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::optional<std::string> TCliConsole::AskPassword(const std::string& prompt, const std::string&) {
  // The known-machines argument is not used. The prompt is trimmed and followed by a single space.
  return ReadLine(Trimmed(prompt) + " ", true);
}

std::optional<std::string> TCliConsole::AskControlAnswer(const std::string& question) {
  if (terminal_) std::cerr << "This computer is new to the vault. " << question << "\n";
  return ReadLine("Control answer: ", true);
}

void TCliConsole::ShowMessage(const std::string& text) {
  // Messages listed in Quiet are dropped here because the command prints them on stdout itself.
  if (Quiet.count(text)) return;
  std::string plain = text;
  // Every CR in the message is removed, not only a trailing one, so stderr gets plain lines.
  for (size_t at; (at = plain.find('\r')) != std::string::npos;) plain.erase(at, 1);
  std::cerr << plain << "\n";
}

std::optional<TVaultUI::TNewVault> TCliConsole::AskNewVault() {
  TNewVault v;
  const auto program = ReadLine("New program access password: ", true);
  if (!program) return std::nullopt;
  const auto again = ReadLine("The same again: ", true);
  if (!again) return std::nullopt;
  if (*again != *program) {
    ShowMessage("The two passwords differ.");
    return std::nullopt;
  }
  const auto data = ReadLine("Data access password (empty: the same): ", true);
  // Each answer is read only if the one before it arrived. A non-empty `days` therefore means
  // data, question and answer are all present, and an empty one means input ended at some step.
  const auto question = data ? ReadLine("Control question (asked on a computer new to the vault): ", false) : std::nullopt;
  const auto answer = question ? ReadLine("Control answer: ", true) : std::nullopt;
  const auto days = answer ? ReadLine("Days before a password is due (empty: 30): ", false) : std::nullopt;
  if (!days) {
    ShowMessage("Input ended before the vault's settings were complete.");
    return std::nullopt;
  }
  v.ProgramPassword = *program;
  // An empty data password means the program password is used for both.
  v.DataPassword = data->empty() ? *program : *data;
  v.Question = *question;
  v.Answer = *answer;
  if (!Trimmed(*days).empty()) {
    try {
      size_t used = 0;
      // stoi must consume the whole trimmed text. For "12x", used is 2 but the size is 3, so it
      // throws and the range message is shown. An empty answer keeps whatever DaysReset TNewVault
      // starts with.
      v.DaysReset = std::stoi(Trimmed(*days), &used);
      if (used != Trimmed(*days).size() || v.DaysReset < 1 || v.DaysReset > 3650) throw std::out_of_range("days");
    } catch (const std::exception&) {
      ShowMessage("Days before a password is due must be a number from 1 to 3650.");
      return std::nullopt;
    }
  }
  return v;
}

// The object registers itself as the engine's UI port for its whole lifetime, and the destructor
// unregisters it.
TCliProgress::TCliProgress() : terminal_(isatty(STDERR_FILENO) != 0) { orb::SetORBUIPort(this); }

TCliProgress::~TCliProgress() { orb::SetORBUIPort(nullptr); }

void TCliProgress::ShowWait(const std::string& caption) {
  caption_ = caption;
  // shown_ is set only on a terminal. Otherwise UpdateWait and HideWait write nothing at all.
  shown_ = terminal_;
  UpdateWait(0);
}

void TCliProgress::UpdateWait(int percentDone) {
  // The leading CR rewrites the same line. For example, "Opening 40%" is overwritten by "Opening
  // 55%".
  if (shown_) std::cerr << "\r" << caption_ << " " << percentDone << "%" << std::flush;
}

void TCliProgress::HideWait() {
  if (shown_) std::cerr << "\r" << caption_ << " done.\n" << std::flush;
  shown_ = false;
}

}  // namespace passvlt
