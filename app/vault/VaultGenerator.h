// The password generator: letters, optionally digits and symbols, never an
// apostrophe, and neither a digit other than "0" nor a symbol other than "!"
// at either end.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "VaultSecret.h"

namespace passvlt {

// `draw` gives uniform integers in 0..125 (a candidate is drawn again until
// it is allowed, so every allowed character is equally likely); by default
// the system's cryptographic random source, since a password must not be
// guessable from the time it was made.
TSecret GenerateSecret(int length, bool symbols, bool numbers, const std::function<uint32_t()>& draw = {});
// The same as a plain string (for callers that print or store it at once).
std::string GeneratePassword(int length, bool symbols, bool numbers,
                             const std::function<uint32_t()>& draw = {});

}  // namespace passvlt
