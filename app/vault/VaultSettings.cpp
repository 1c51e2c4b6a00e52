// Reading and writing passvlt.conf.
#include "VaultSettings.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace passvlt {

// A missing or unreadable file leaves the stream failed, so the loop never runs and the defaults
// come back. Keys must match exactly, with no trimming. A later duplicate key wins. Values are
// clamped, so clipboard-seconds=5000 loads as 3600.
TVaultSettings TVaultSettings::Load(const std::string& folder) {
  TVaultSettings s;
  std::ifstream in(std::filesystem::path(folder) / kSettingsFileName);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    int value = 0;
    try {
      // stoi skips leading blanks and stops at the first non-digit, so "10s" reads as 10. A value
      // with no number, or one beyond int, throws and the line is skipped.
      value = std::stoi(line.substr(eq + 1));
    } catch (const std::exception&) {
      continue;
    }
    if (key == "clipboard-seconds") s.ClipboardSeconds = std::clamp(value, 0, 3600);
    else if (key == "idle-lock") s.IdleLock = value != 0;
    else if (key == "idle-lock-minutes") s.IdleLockMinutes = std::clamp(value, 1, 1440);
  }
  return s;
}

void TVaultSettings::Save(const std::string& folder) const {
  const std::filesystem::path path = std::filesystem::path(folder) / kSettingsFileName;
  std::ofstream out(path, std::ios::trunc);
  out << "clipboard-seconds=" << ClipboardSeconds << "\nidle-lock=" << (IdleLock ? 1 : 0)
      << "\nidle-lock-minutes=" << IdleLockMinutes << "\n";
  out.flush();
  // Checked after the flush, so a file that could not be opened and a failed write both end up
  // here.
  if (!out) throw std::runtime_error("Cannot write " + path.string() + ".");
}

}  // namespace passvlt
