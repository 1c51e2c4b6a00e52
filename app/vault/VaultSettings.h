// Settings of this computer's vault that are not secret and not part of the
// vault files: how long a copied password stays on the clipboard and the
// idle time before the window locks. Kept as "key=value" lines in
// passvlt.conf in the vault folder.
#pragma once
#include <string>

namespace passvlt {

inline constexpr const char* kSettingsFileName = "passvlt.conf";
inline constexpr int kDefaultIdleLockMinutes = 5;

struct TVaultSettings {
  int ClipboardSeconds = 10;  // 0: cleared only on lock and exit
  bool IdleLock = false;
  int IdleLockMinutes = kDefaultIdleLockMinutes;

  // Missing file or keys keep the defaults; values out of range are limited.
  static TVaultSettings Load(const std::string& folder);
  // Raises when the file cannot be written.
  void Save(const std::string& folder) const;
};

}  // namespace passvlt
