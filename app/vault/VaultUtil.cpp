// File tests and date texts for the vault.
#include "VaultUtil.h"

#include <cstdio>
#include <filesystem>

#include "orb/ORBVariant.h"

namespace fs = std::filesystem;

namespace passvlt {

bool IsFile(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

std::string IsoDate(const orb::TField& f) {
  if (f.IsNull()) return "";
  int y, m, d;
  orb::DecodeDayNumber(static_cast<int32_t>(f.AsDateTime()) + orb::kDateTimeEpochDay, &y, &m, &d);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
  return buf;
}

}  // namespace passvlt
