// Drawing passwords character by character from the allowed classes.
#include "VaultGenerator.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace passvlt {

namespace {

constexpr const char* kSymbols = "!\"#$%&()*+,-./:;<=>?@[\\]^_`{|}~'";
constexpr const char* kDigits = "0123456789";

bool IsSymbol(int c) { return c != 0 && std::strchr(kSymbols, c) != nullptr; }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }

uint32_t SystemDraw() {
  static thread_local std::random_device device;  // getrandom(2) on Linux
  std::uniform_int_distribution<uint32_t> pick(0, 125);
  return pick(device);
}

}  // namespace

TSecret GenerateSecret(int length, bool symbols, bool numbers, const std::function<uint32_t()>& draw) {
  const int base = symbols ? 33 : 48;
  // Filled in place (no reallocation leaves a partial copy), wiped below.
  std::string out(static_cast<size_t>(std::max(length, 0)), '\0');
  // Letters are always allowed, so every position is filled in the end:
  // a password is never shorter than asked.
  for (int i = 0; i < length;) {
    const int c = static_cast<int>((draw ? draw() : SystemDraw()) % 126) + base;
    bool ok = c >= base && c <= 126 && c != '\'';
    if (ok && (i == 0 || i == length - 1))
      ok = !(IsSymbol(c) && c != kSymbols[0]) && !(IsDigit(c) && c != kDigits[0]);
    if (ok && !numbers && IsDigit(c)) ok = false;
    if (ok && !symbols && IsSymbol(c)) ok = false;
    if (ok) out[static_cast<size_t>(i++)] = static_cast<char>(c);
  }
  TSecret secret(out);
  WipeString(out);
  return secret;
}

std::string GeneratePassword(int length, bool symbols, bool numbers, const std::function<uint32_t()>& draw) {
  return GenerateSecret(length, symbols, numbers, draw).Str();
}

}  // namespace passvlt
