// File tests and date texts for the vault.
#include "VaultUtil.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

#include "orb/ORBVariant.h"

namespace fs = std::filesystem;

namespace passvlt {

// The error_code overload turns a missing or inaccessible path into false instead of an exception.
bool IsFile(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  // False, not an exception, when either path does not exist.
  return fs::equivalent(a, b, ec);
}

bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string IsoDate(const orb::TField& f) {
  if (f.IsNull()) return "";
  int y, m, d;
  // The day part of the date-time value, moved by orb::kDateTimeEpochDay, is split into year,
  // month and day.
  orb::DecodeDayNumber(static_cast<int32_t>(f.AsDateTime()) + orb::kDateTimeEpochDay, &y, &m, &d);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
  return buf;
}

std::string Quoted(const std::string& x) {
  std::string out = "'";
  // it's becomes 'it''s'; an empty x gives ''.
  for (char c : x) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

}  // namespace passvlt
