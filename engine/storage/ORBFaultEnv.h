// TORBFaultEnv: an OS layer for tests that fails, or ends the process at,
// the Nth mutating call (write, flush, size change, delete, rename), or cuts
// the power there: whatever was not flushed yet is lost.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "storage/ORBEnv.h"

namespace orb {

class TORBFaultEnv : public TORBEnv {
 public:
  enum class Mode {
    Off,
    FailOnce,     // the Nth call fails with EIO-like ENOSPC, later ones work
    FailFromNow,  // the Nth call and every later one fail
    Crash,        // the process ends before the Nth call does anything
    TornCrash,    // a write at N writes its first half, then the process ends
    // The power goes before the Nth call: every write and size change not
    // flushed by a sync of its file since it was made, and every file
    // created, deleted or renamed without a flush of its folder, is undone;
    // then the process ends.
    PowerLoss,
    // As PowerLoss, but each file (and each folder's entries) keeps a
    // pseudo-random first part of its unflushed changes, in the order made:
    // the disk wrote some of them before the power went.
    PowerLossPartial,
  };
  static constexpr int kCrashExitCode = 86;

  void Arm(Mode mode, int64_t target) {
    mode_ = mode;
    target_ = target;
    calls_ = 0;
    failing_ = false;
    undo_.clear();
  }
  int64_t Calls() const { return calls_; }

  int Open(const std::string& path, int flags, int mode, int* fd) override;
  int Close(int fd) override;
  int PWrite(int fd, const void* buf, size_t count, int64_t pos) override;
  int Truncate(int fd, int64_t size) override;
  int Allocate(int fd, int64_t offset, int64_t len) override;
  int Sync(int fd) override;
  int Unlink(const std::string& path) override;
  int Rename(const std::string& from, const std::string& to) override;
  int SyncDir(const std::string& dir) override;

 private:
  // 0 to go ahead, else the error to return (or the process ends).
  int Hit(const void* buf = nullptr, size_t count = 0, int fd = -1, int64_t pos = 0);
  bool Tracking() const { return mode_ == Mode::PowerLoss || mode_ == Mode::PowerLossPartial; }
  // Keeps what undoes a change of `fd`'s file from `pos` on (count bytes, or
  // to the end for a size change).
  void Remember(int fd, int64_t pos, int64_t count);
  [[noreturn]] void CutPower();
  // The file's bytes as they are (false when it does not exist).
  bool ReadWhole(const std::string& path, std::vector<uint8_t>* out);

  struct Undo {
    enum Kind { Bytes, Created, Deleted, Renamed } kind = Bytes;
    std::string path;   // Renamed: the new name
    std::string from;   // Renamed: the old name
    bool replaced = false;  // Renamed: a file of the new name was there
    int64_t pos = 0, oldSize = 0;
    std::vector<uint8_t> old;  // Bytes: the bytes at pos before; Deleted, Renamed: the whole file replaced
  };

  Mode mode_ = Mode::Off;
  int64_t target_ = -1;
  int64_t calls_ = 0;
  bool failing_ = false;
  std::map<int, std::string> paths_;  // open descriptors
  std::vector<Undo> undo_;            // unflushed changes, oldest first
};

}  // namespace orb
