// Fault injection for crash, power-loss and failure tests.
#include "storage/ORBFaultEnv.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

namespace orb {

namespace {

// Returns the folder part of a path: "a/b/c" gives "a/b", "/x" gives "/", and a bare "x" gives
// ".". The result is compared as a string with the argument of SyncDir, so both must spell the
// folder the same way.
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// Counts each mutating call while armed, and only the call whose zero-based index equals target_
// triggers the mode. Example: after Arm(FailOnce, 2), calls 0 and 1 go ahead, call 2 returns
// ENOSPC, and call 3 goes ahead again.
int TORBFaultEnv::Hit(const void* buf, size_t count, int fd, int64_t pos) {
  // Off does not count calls, so Calls() stays 0.
  if (mode_ == Mode::Off) return 0;
  // Once FailFromNow has fired, every later call fails here without being counted.
  if (failing_) return ENOSPC;
  // Post-increment: the index of this call is compared before the count moves on.
  if (calls_++ != target_) return 0;
  switch (mode_) {
    case Mode::FailOnce:
      return ENOSPC;
    case Mode::FailFromNow:
      failing_ = true;
      return ENOSPC;
    case Mode::TornCrash:
      // The half is written through the base class, so it is neither counted nor remembered.
      // Example: a 4096-byte write puts its first 2048 bytes at pos. A write of 0 or 1 byte writes
      // nothing before the exit.
      if (buf && count > 1) TORBEnv::PWrite(fd, buf, count / 2, pos);
      // _exit skips destructors and stdio flushing, so nothing else the process holds reaches the
      // disk after this point.
      _exit(kCrashExitCode);
    case Mode::Crash:
      _exit(kCrashExitCode);
    case Mode::PowerLoss:
    case Mode::PowerLossPartial:
      // CutPower is [[noreturn]]; the process ends inside it.
      CutPower();
    case Mode::Off:
      break;
  }
  return 0;
}

// Reads through the base class so the snapshot is not counted. The buffer is sized from FileSize
// and then cut to what PRead delivered. Returns false only when the open fails, so a short read
// still gives true.
bool TORBFaultEnv::ReadWhole(const std::string& path, std::vector<uint8_t>* out) {
  int fd;
  if (TORBEnv::Open(path, O_RDONLY, 0, &fd) != 0) return false;
  int64_t size = 0;
  TORBEnv::FileSize(fd, &size);
  // If FileSize fails, size stays 0 and the result is empty.
  out->resize(static_cast<size_t>(size));
  size_t done = 0;
  TORBEnv::PRead(fd, out->data(), out->size(), 0, &done);
  out->resize(done);
  TORBEnv::Close(fd);
  return true;
}

// Records only in the power-loss modes, and only for descriptors that were opened through this
// layer.
void TORBFaultEnv::Remember(int fd, int64_t pos, int64_t count) {
  if (!Tracking()) return;
  auto it = paths_.find(fd);
  if (it == paths_.end()) return;
  Undo u;
  u.path = it->second;
  u.pos = pos;
  // A nonzero result from FileSize is a failure, and then no undo is kept for this change.
  if (TORBEnv::FileSize(fd, &u.oldSize)) return;
  // A negative count (a size change) saves from pos to the old end; otherwise only the part that
  // overlaps existing bytes. Example: with oldSize 100, a 50-byte write at 80 saves 20 bytes. A
  // write at 120 saves none, but oldSize 100 lets CutPower cut the file back.
  const int64_t end = count < 0 ? u.oldSize : std::min(u.oldSize, pos + count);
  if (end > pos) {
    u.old.resize(static_cast<size_t>(end - pos));
    size_t done = 0;
    TORBEnv::PRead(fd, u.old.data(), u.old.size(), pos, &done);
    u.old.resize(done);
  }
  // Appended in call order, which keeps undo_ oldest first.
  undo_.push_back(std::move(u));
}

void TORBFaultEnv::CutPower() {
  // Which changes survive: none, or per file (and per folder for its
  // entries) the first `keep` in the order made.
  std::map<std::string, size_t> total, keep, seen;
  // Byte changes are grouped by file path. Create, delete and rename are grouped by folder under a
  // "dir:" prefix, so a file and a folder with the same string never share a count.
  for (const Undo& u : undo_) ++total[u.kind == Undo::Bytes ? u.path : "dir:" + DirOf(u.path)];
  // Seeded from target_, so the same armed target gives the same kept counts on every run.
  std::mt19937 rng(static_cast<uint32_t>(target_ * 7919 + 17));
  // With n unflushed changes in a group, keep lies in 0..n. Example: n = 3 gives rng() % 4, so the
  // first 0, 1, 2 or all 3 survive. PowerLoss keeps none.
  for (auto& [key, n] : total) keep[key] = mode_ == Mode::PowerLossPartial ? rng() % (n + 1) : 0;
  std::vector<bool> lost(undo_.size());
  for (size_t i = 0; i < undo_.size(); ++i) {
    const std::string key = undo_[i].kind == Undo::Bytes ? undo_[i].path : "dir:" + DirOf(undo_[i].path);
    // The first keep[key] changes of each group, in the order made, survive. Example: with keep 1
    // of 3, index 0 stays and the next two are lost.
    lost[i] = seen[key]++ >= keep[key];
  }
  // Undoing newest first lets each older snapshot restore exactly the state that came before it.
  for (size_t i = undo_.size(); i-- > 0;) {
    if (!lost[i]) continue;
    const Undo& u = undo_[i];
    if (u.kind == Undo::Created) {
      ::unlink(u.path.c_str());
      continue;
    }
    if (u.kind == Undo::Renamed) {
      // The old name comes back, and with it the file the rename replaced.
      if (::rename(u.path.c_str(), u.from.c_str()) == 0 && u.replaced) {
        // By now the renamed file is back under its old name, so this creates the target name
        // afresh from the bytes it held before the rename.
        const int fd = ::open(u.path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
          TORBEnv::PWrite(fd, u.old.data(), u.old.size(), 0);
          ::close(fd);
        }
      }
      continue;
    }
    // A file whose deletion stays is not brought back by undoing older writes.
    const int fd = ::open(u.path.c_str(), u.kind == Undo::Deleted ? O_RDWR | O_CREAT : O_RDWR, 0644);
    // Changes to a file that cannot be opened are skipped without a trace.
    if (fd < 0) continue;
    if (u.kind == Undo::Deleted) {
      // Truncating first drops anything a kept later change put under that name before the saved
      // content is written back.
      if (::ftruncate(fd, 0) == 0) TORBEnv::PWrite(fd, u.old.data(), u.old.size(), 0);
    } else {
      // The old bytes go back at pos, and then the old length is restored. That removes bytes
      // appended past the old end, or brings back the length of a truncated file whose tail the
      // saved bytes already refill.
      if (!u.old.empty()) TORBEnv::PWrite(fd, u.old.data(), u.old.size(), u.pos);
      int64_t size = 0;
      if (TORBEnv::FileSize(fd, &size) == 0 && size != u.oldSize) (void)::ftruncate(fd, u.oldSize);
    }
    ::close(fd);
  }
  // Exits with the same code as Crash and TornCrash, so the harness sees a power cut as a crash.
  _exit(kCrashExitCode);
}

int TORBFaultEnv::Open(const std::string& path, int flags, int mode, int* fd) {
  bool existed = true;
  // existed starts true, so the creation check runs only for O_CREAT in the power-loss modes. Open
  // itself is never counted by Hit.
  if (Tracking() && (flags & O_CREAT)) TORBEnv::Stat(path, &existed, nullptr, nullptr);
  int r = TORBEnv::Open(path, flags, mode, fd);
  if (r) return r;
  // Every descriptor is mapped to its path, so Remember and Sync can find the file later.
  paths_[*fd] = path;
  if (!existed) {
    Undo u;
    u.kind = Undo::Created;
    u.path = path;
    undo_.push_back(std::move(u));
  }
  return 0;
}
int TORBFaultEnv::Close(int fd) {
  // The mapping is dropped before the close, so a descriptor number reused by a later Open gets a
  // fresh entry.
  paths_.erase(fd);
  return TORBEnv::Close(fd);
}
int TORBFaultEnv::PWrite(int fd, const void* buf, size_t count, int64_t pos) {
  // Hit runs before the snapshot, so a failing or crashing call leaves no undo entry. The snapshot
  // is taken before the real write changes the bytes.
  if (int r = Hit(buf, count, fd, pos)) return r;
  Remember(fd, pos, static_cast<int64_t>(count));
  return TORBEnv::PWrite(fd, buf, count, pos);
}
int TORBFaultEnv::Truncate(int fd, int64_t size) {
  if (int r = Hit()) return r;
  // Growing the file saves no bytes, but the saved oldSize lets a power cut shrink it back.
  Remember(fd, size, -1);
  return TORBEnv::Truncate(fd, size);
}
int TORBFaultEnv::Allocate(int fd, int64_t offset, int64_t len) {
  if (int r = Hit()) return r;
  // Count 0 saves no bytes, only the old size, so space added by Allocate is cut off again.
  Remember(fd, offset, 0);
  return TORBEnv::Allocate(fd, offset, len);
}
int TORBFaultEnv::Sync(int fd) {
  // A sync at the target fails or ends the process before anything is flushed.
  if (int r = Hit()) return r;
  const int r = TORBEnv::Sync(fd);
  // After a successful flush, every pending byte change under that path is dropped, whichever
  // descriptor made it. Entry changes stay until their folder is synced.
  if (r == 0 && Tracking()) {
    auto it = paths_.find(fd);
    if (it != paths_.end())
      undo_.erase(std::remove_if(undo_.begin(), undo_.end(),
                                 [&](const Undo& u) { return u.kind == Undo::Bytes && u.path == it->second; }),
                  undo_.end());
  }
  return r;
}
int TORBFaultEnv::Unlink(const std::string& path) {
  if (int r = Hit()) return r;
  if (Tracking()) {
    Undo u;
    u.kind = Undo::Deleted;
    u.path = path;
    // The whole file is captured before the unlink runs. A file that cannot be opened is not
    // recorded.
    if (ReadWhole(path, &u.old)) undo_.push_back(std::move(u));
  }
  return TORBEnv::Unlink(path);
}
int TORBFaultEnv::Rename(const std::string& from, const std::string& to) {
  if (int r = Hit()) return r;
  Undo u;
  if (Tracking()) {
    u.kind = Undo::Renamed;
    u.path = to;
    u.from = from;
    // replaced tells CutPower whether a file of the new name must be recreated when the rename is
    // undone.
    u.replaced = ReadWhole(to, &u.old);
  }
  const int r = TORBEnv::Rename(from, to);
  // Recorded only after the rename succeeded.
  if (r == 0 && Tracking()) undo_.push_back(std::move(u));
  return r;
}
int TORBFaultEnv::SyncDir(const std::string& dir) {
  if (int r = Hit()) return r;
  const int r = TORBEnv::SyncDir(dir);
  // Drops create, delete and rename entries whose DirOf string equals dir exactly. Byte changes
  // are left for Sync.
  if (r == 0 && Tracking())
    undo_.erase(std::remove_if(undo_.begin(), undo_.end(),
                               [&](const Undo& u) { return u.kind != Undo::Bytes && DirOf(u.path) == dir; }),
                undo_.end());
  return r;
}

}  // namespace orb
