// The password health check: passwords used on more than one service, weak
// ones, and ones past their DateCycle.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "VaultStrength.h"

namespace passvlt {

// One record as the check sees it: the password only as a digest and a strength.
struct THealthInput {
  std::string Service, UserName, Category;
  std::string Digest;  // SecretDigest of the password; "" for none
  TStrength Strength;
  std::optional<int> DateCycle;  // days since 1899-12-30
};

struct THealthItem {
  std::string Service, UserName;
  bool Reused = false, Weak = false, Due = false;
  std::vector<std::string> AlsoOn;  // the other services sharing the password
  TStrength Strength;
  int DateCycle = 0;
  // "reused on Mail, Shop; weak (Weak, 31 bits); past its DateCycle 2026-01-05"
  std::string Problems() const;
};

struct THealthReport {
  std::vector<THealthItem> Items;  // records with a problem, in input order
  int Reused = 0, Weak = 0, Due = 0;
  // "Password health: 2 reused, 1 weak, 3 past their DateCycle."
  std::string Summary() const;
};

// Categories with an asterisk never age, so they are never due.
THealthReport AssessHealth(const std::vector<THealthInput>& records, int today);

}  // namespace passvlt
