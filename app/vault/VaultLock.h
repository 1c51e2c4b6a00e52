// One PassVLT (window or command) at a time on a vault folder.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace passvlt {

// What the user is told when another PassVLT has the vault.
inline constexpr const char* kVaultInUseText = "The vault is open in another PassVLT window or command.";
// The lock's file in the vault folder.
inline constexpr const char* kVaultLockFileName = ".passvlt.lock";

// Held for as long as a ledger has the vault: an open-file-description lock
// on a file of the vault folder, so another process and another ledger of
// this process are kept out alike, and a killed holder lets go at once.
class TVaultLock {
 public:
  // The lock of `folder`, tried until `waitMs` have passed; null when another
  // holder kept it that long. A folder where no lock file can be made (read
  // only) gives a lock that holds nothing: the engine's exclusive open is
  // still there.
  static std::unique_ptr<TVaultLock> Take(const std::string& folder, int64_t waitMs);
  ~TVaultLock();
  TVaultLock(const TVaultLock&) = delete;
  TVaultLock& operator=(const TVaultLock&) = delete;

 private:
  explicit TVaultLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace passvlt
