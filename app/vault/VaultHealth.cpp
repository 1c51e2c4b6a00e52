// Grouping passwords by digest and judging each record.
#include "VaultHealth.h"

#include <algorithm>
#include <map>
#include <set>

#include "VaultUtil.h"
#include "orb/ORBVariant.h"

namespace passvlt {

namespace {

std::string Folded(const std::string& s) {
  std::string out;
  // The cast to unsigned char keeps bytes above 127 valid input for std::tolower.
  for (char c : s) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t a = out.find_first_not_of(' '), b = out.find_last_not_of(' ');
  // Only spaces are trimmed, so "  Mail " folds to "mail" and an all-space name folds to "".
  return a == std::string::npos ? std::string() : out.substr(a, b - a + 1);
}

std::string IsoDay(int day) {
  int y = 0, m = 0, d = 0;
  // The day count is shifted by orb::kDateTimeEpochDay into the numbering DecodeDayNumber takes.
  orb::DecodeDayNumber(day + orb::kDateTimeEpochDay, &y, &m, &d);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
  return buf;
}

}  // namespace

std::string THealthItem::Problems() const {
  std::vector<std::string> parts;
  if (Reused) {
    std::string p = "reused on ";
    for (size_t i = 0; i < AlsoOn.size(); ++i) p += (i ? ", " : "") + AlsoOn[i];
    parts.push_back(p);
  }
  if (Weak) parts.push_back("weak (" + Strength.Text() + ")");
  if (Due) parts.push_back("past its DateCycle " + IsoDay(DateCycle));
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "; " : "") + parts[i];
  return out;
}

std::string THealthReport::Summary() const {
  if (Items.empty()) return "Password health: no reused, weak or due passwords.";
  return "Password health: " + std::to_string(Reused) + " reused, " + std::to_string(Weak) + " weak, " +
         std::to_string(Due) + " past their DateCycle.";
}

THealthReport AssessHealth(const std::vector<THealthInput>& records, int today) {
  // The services each password is used on (by folded name; of several
  // spellings the first in byte order names it, whatever the record order).
  std::map<std::string, std::map<std::string, std::string>> servicesOf;
  for (const THealthInput& r : records) {
    if (r.Digest.empty()) continue;
    // The first spelling seen for a folded name is stored, and a later one replaces it only if it
    // sorts lower. "Mail" (byte 77) therefore beats "mail" (byte 109) in either record order.
    const auto [at, added] = servicesOf[r.Digest].emplace(Folded(r.Service), r.Service);
    if (!added) at->second = std::min(at->second, r.Service);
  }
  THealthReport report;
  for (const THealthInput& r : records) {
    THealthItem item;
    item.Service = r.Service;
    item.UserName = r.UserName;
    item.Strength = r.Strength;
    if (!r.Digest.empty()) {
      const auto& services = servicesOf[r.Digest];
      // Services are counted by folded name, so two records on "Mail" and "mail" share one key and
      // are not reused.
      item.Reused = services.size() > 1;
      if (item.Reused)
        for (const auto& [folded, name] : services)
          if (folded != Folded(r.Service)) item.AlsoOn.push_back(name);
      // Strength is judged only for records that have a password digest.
      item.Weak = r.Strength.Step < kWeakBelowStep;
    }
    // A DateCycle equal to today is not yet due, because the comparison is strict.
    if (r.DateCycle && r.Category.find('*') == std::string::npos && *r.DateCycle < today) {
      item.Due = true;
      item.DateCycle = *r.DateCycle;
    }
    // Records without any problem are skipped, so the counts and Items cover only flagged records.
    if (!item.Reused && !item.Weak && !item.Due) continue;
    report.Reused += item.Reused;
    report.Weak += item.Weak;
    report.Due += item.Due;
    report.Items.push_back(std::move(item));
  }
  return report;
}

}  // namespace passvlt
