// The vault folder's lock over an open-file-description byte lock.
#include "VaultLock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

namespace passvlt {

namespace {

// Locks byte 0 for writing without waiting; an open-file-description lock belongs to this open of
// the file, so a second open in this same process conflicts just as another process does.
bool TryLock(int fd) {
  struct flock f {};
  f.l_type = F_WRLCK;
  f.l_whence = SEEK_SET;
  f.l_start = 0;
  f.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &f) == 0;
}

}  // namespace

std::unique_ptr<TVaultLock> TVaultLock::Take(const std::string& folder, int64_t waitMs) {
  const std::string path = (std::filesystem::path(folder) / kVaultLockFileName).string();
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // When no lock file can be opened, the result is a lock with fd -1 that holds and closes
  // nothing.
  if (fd < 0) return std::unique_ptr<TVaultLock>(new TVaultLock(-1));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    if (TryLock(fd)) return std::unique_ptr<TVaultLock>(new TVaultLock(fd));
    // Errors other than busy or interrupted end the wait at once and keep the descriptor without
    // the lock.
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return std::unique_ptr<TVaultLock>(new TVaultLock(fd));
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  close(fd);
  return nullptr;
}

TVaultLock::~TVaultLock() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace passvlt
