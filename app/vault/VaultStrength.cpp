// The strength estimate over the zxcvbn matcher; steps are set for offline
// guessing, since a stolen vault file can be attacked at leisure.
#include "VaultStrength.h"

#include <zxcvbn.h>

#include <cmath>
#include <string>

#include "VaultSecret.h"

namespace passvlt {

namespace {

// Lower bound in bits of each step above the first.
constexpr double kStepBits[] = {28, 40, 60, 80};

}  // namespace

const char* StrengthLabel(int step) {
  static const char* labels[] = {"Very weak", "Weak", "Fair", "Strong", "Very strong"};
  return labels[step < 0 ? 0 : step > 4 ? 4 : step];
}

std::string TStrength::Text() const { return Label + ", " + std::to_string(static_cast<int>(std::lround(Bits))) + " bits"; }

TStrength EstimateStrength(std::string_view password) {
  TStrength s;
  if (!password.empty()) {
    // The matcher wants a terminated string; the copy lives in guarded memory.
    const TSecret copy(password);
    s.Bits = ZxcvbnMatch(copy.CStr(), nullptr, nullptr);
  }
  for (double bound : kStepBits)
    if (s.Bits >= bound) ++s.Step;
  s.Label = StrengthLabel(s.Step);
  return s;
}

}  // namespace passvlt
