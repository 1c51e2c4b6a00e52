// How hard a password is to guess: an entropy estimate that knows common
// passwords, words, keyboard runs, dates and repeats, with a five-step label.
#pragma once
#include <string>
#include <string_view>

namespace passvlt {

struct TStrength {
  double Bits = 0;
  int Step = 0;  // 0 "Very weak" .. 4 "Very strong"
  std::string Label;
  // "Fair, 52 bits"
  std::string Text() const;
};

// Below this step a password counts as weak (health view).
inline constexpr int kWeakBelowStep = 2;

TStrength EstimateStrength(std::string_view password);
const char* StrengthLabel(int step);

}  // namespace passvlt
