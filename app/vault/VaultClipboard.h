// TClipboardGuard: a copied password leaves the clipboard after a delay, on
// lock and on exit, but only while the clipboard still holds our copy (what
// the user copied since is never touched).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "VaultPorts.h"

namespace passvlt {

inline constexpr int kDefaultClipboardSeconds = 10;

class TClipboardGuard {
 public:
  TClipboardGuard(TVaultUI& ui, TVaultPlatform& clock) : ui_(ui), clock_(clock) {}
  // Puts `secret` on the clipboard; it is cleared `seconds` later (0: only
  // on lock and exit).
  void Copy(const TSecret& secret, int seconds);
  // Clears when the delay has run out; true when nothing is left to wait for.
  bool Tick();
  // Lock and exit: clears at once (when still ours).
  void ClearNow();
  // Milliseconds until the clear is due (0 when due), nullopt when none is.
  std::optional<int64_t> MsLeft() const;
  bool Pending() const { return !digest_.empty(); }

 private:
  void ClearIfOurs();
  TVaultUI& ui_;
  TVaultPlatform& clock_;
  std::string digest_;  // of what we put there; never the text itself
  std::optional<int64_t> due_;
};

}  // namespace passvlt
