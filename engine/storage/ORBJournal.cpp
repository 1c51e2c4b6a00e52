// Rollback journal: before-images of every range a commit changes.
//
// Layout: a 48-byte header {magic "ORBJRNL2", int64 original size, uint64
// nonce, int64 new size, 12 zero bytes, uint32 CRC of the first 44 bytes},
// then records {int64 offset, uint32 length, uint32 before length, uint64
// hash of the range's new bytes, uint32 flags, uint32 CRC of nonce + the
// first 28 bytes + before-image, before-image}. Flag 1 marks a range the
// commit cuts off the file. The whole journal is flushed before the database
// is touched, so a database that holds every range's new bytes at the new
// size had its commit finish; otherwise the before-images are played back.
// Journals of the first layout ("ORBJRNL1": 32-byte header, records {int64
// offset, uint32 length, uint32 CRC, data}) are still played back.
#include "storage/ORBJournal.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "orb/ORBExcept.h"
#include "orb/ORBUtils.h"
#include "storage/ORBDatabaseFile.h"
#include "storage/ORBFileFormat.h"

namespace orb {

namespace {

constexpr char kMagic1[8] = {'O', 'R', 'B', 'J', 'R', 'N', 'L', '1'};
constexpr char kMagic2[8] = {'O', 'R', 'B', 'J', 'R', 'N', 'L', '2'};
constexpr size_t kHeader1 = 32, kHeader2 = 48;
constexpr size_t kRecord1 = 16, kRecord2 = 32;
constexpr uint32_t kFlagRemoved = 1;
constexpr int64_t kPiece = 1 << 20;  // largest record and largest single write
constexpr int32_t kErrJournal = 31070;

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

uint32_t Record1Crc(uint64_t nonce, int64_t offset, uint32_t length, const uint8_t* data) {
  uint8_t head[20];
  PutLE(head, nonce);
  PutLE(head + 8, offset);
  PutLE(head + 16, length);
  return CRC32(data, length, CRC32(head, sizeof head));
}

uint32_t Record2Crc(uint64_t nonce, const uint8_t* head, const uint8_t* before, uint32_t beforeLength) {
  uint8_t n[8];
  PutLE(n, nonce);
  return CRC32(before, beforeLength, CRC32(head, 28, CRC32(n, 8)));
}

inline uint64_t Rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// A 64-bit hash of a range's new bytes: a torn or unwritten range matches it
// by chance once in 2^64.
uint64_t Hash64(const uint8_t* p, size_t len) {
  constexpr uint64_t k1 = 0x87c37b91114253d5ull, k2 = 0x4cf5ad432745937full;
  uint64_t h = 0x9e3779b97f4a7c15ull ^ (len * k2);
  size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    h ^= Rotl(w * k1, 31) * k2;
    h = Rotl(h, 27) * 5 + 0x52dce729;
  }
  uint64_t tail = 0;
  for (size_t s = 0; i < len; ++i, s += 8) tail |= static_cast<uint64_t>(p[i]) << s;
  h ^= Rotl(tail * k1, 31) * k2;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 33);
}

struct Record {
  int64_t offset = 0;
  uint32_t length = 0, beforeLength = 0, flags = 0;
  uint64_t afterHash = 0;
  int64_t dataPos = 0;  // where the before-image sits in the journal
};

// A journal as read back: its valid header and the unbroken run of valid
// records after it.
struct Parsed {
  int version = 0;  // 0: no valid header
  int64_t originalSize = 0, newSize = 0;
  std::vector<Record> records;
};

bool ReadExact(TORBEnv* env, int fd, void* buf, size_t count, int64_t pos) {
  size_t got = 0;
  return env->PRead(fd, buf, count, pos, &got) == 0 && got == count;
}

// Appends the records from `pos` on while they are whole and valid:
// `decode` reads a record's head into `rec` (false: not a record), `valid`
// checks it with its before-image.
template <class Decode, class Valid>
void ReadRecords(TORBEnv* env, int fd, int64_t pos, size_t headSize, Parsed& p, Decode decode, Valid valid) {
  std::vector<uint8_t> data;
  uint8_t head[kRecord2];
  for (;;) {
    Record rec;
    if (!ReadExact(env, fd, head, headSize, pos) || !decode(head, rec)) return;
    data.resize(rec.beforeLength);
    if (rec.beforeLength && !ReadExact(env, fd, data.data(), rec.beforeLength, pos + static_cast<int64_t>(headSize)))
      return;
    if (!valid(head, data.data(), rec)) return;
    rec.dataPos = pos + static_cast<int64_t>(headSize);
    p.records.push_back(rec);
    pos = rec.dataPos + rec.beforeLength;
  }
}

Parsed Parse(TORBEnv* env, int fd) {
  Parsed p;
  uint8_t head[kHeader2];
  if (!ReadExact(env, fd, head, kHeader1, 0)) return p;
  if (std::memcmp(head, kMagic1, 8) == 0) {
    if (CRC32(head, 28) != GetLE<uint32_t>(head + 28)) return p;
    p.originalSize = GetLE<int64_t>(head + 8);
    if (p.originalSize < 0) return p;
    p.version = 1;
    const uint64_t nonce = GetLE<uint64_t>(head + 16);
    ReadRecords(
        env, fd, kHeader1, kRecord1, p,
        [&](const uint8_t* r, Record& rec) {
          rec.offset = GetLE<int64_t>(r);
          rec.length = rec.beforeLength = GetLE<uint32_t>(r + 8);
          return rec.offset >= 0 && rec.length > 0 && rec.length <= kPiece && rec.offset + rec.length <= p.originalSize;
        },
        [&](const uint8_t* r, const uint8_t* data, const Record& rec) {
          return Record1Crc(nonce, rec.offset, rec.length, data) == GetLE<uint32_t>(r + 12);
        });
    return p;
  }
  if (std::memcmp(head, kMagic2, 8) != 0 || !ReadExact(env, fd, head, kHeader2, 0) ||
      CRC32(head, 44) != GetLE<uint32_t>(head + 44))
    return p;
  p.originalSize = GetLE<int64_t>(head + 8);
  p.newSize = GetLE<int64_t>(head + 24);
  if (p.originalSize < 0 || p.newSize < 0) return p;
  p.version = 2;
  const uint64_t nonce = GetLE<uint64_t>(head + 16);
  ReadRecords(
      env, fd, kHeader2, kRecord2, p,
      [&](const uint8_t* r, Record& rec) {
        rec.offset = GetLE<int64_t>(r);
        rec.length = GetLE<uint32_t>(r + 8);
        rec.beforeLength = GetLE<uint32_t>(r + 12);
        rec.afterHash = GetLE<uint64_t>(r + 16);
        rec.flags = GetLE<uint32_t>(r + 24);
        return rec.offset >= 0 && rec.length > 0 && rec.length <= kPiece && rec.beforeLength <= rec.length &&
               (rec.beforeLength == 0 || rec.offset + rec.beforeLength <= p.originalSize);
      },
      [&](const uint8_t* r, const uint8_t* data, const Record& rec) {
        return Record2Crc(nonce, r, data, rec.beforeLength) == GetLE<uint32_t>(r + 28);
      });
  return p;
}

// Whether the database already holds the journaled commit's new state: the
// new size and every range's new bytes. Journals of the first layout carry
// no new bytes and always need playing back.
template <class ReadDb>
bool Finished(const Parsed& p, int64_t dbSize, ReadDb readDb) {
  if (p.version != 2) return false;
  if (p.records.empty()) return true;  // only a header reached the disk: the database was never touched
  if (dbSize != p.newSize) return false;
  std::vector<uint8_t> buf;
  for (const Record& r : p.records) {
    if (r.flags & kFlagRemoved) continue;
    buf.resize(r.length);
    if (!readDb(buf.data(), r.offset, r.length) || Hash64(buf.data(), r.length) != r.afterHash) return false;
  }
  return true;
}

// Plays a journal back into `db` unless its commit had finished (`force`:
// always), then deletes it. Answers whether anything was played back.
bool Play(TORBDatabaseFile& db, TORBEnv* env, bool force) {
  const std::string path = TORBJournal::PathFor(db.FileName);
  int fd;
  int r = env->Open(path, O_RDONLY, 0, &fd);
  if (r == ENOENT) return false;
  if (r)
    throw EORBException::Fmt(kErrJournal, "Cannot open journal file '%s'. ErrorCode:%d. ErrorMessage: %s", path, r,
                             OSErrorText(r));
  TORBWriteGuard* guard = db.WriteGuard;
  db.WriteGuard = nullptr;  // playback is neither journaled nor held
  bool played = false;
  try {
    const Parsed p = Parse(env, fd);
    const bool finished = !force && Finished(p, db.GetSize(), [&](void* b, int64_t pos, uint32_t n) {
      return db.ReadBuffer(b, pos, n);
    });
    if (p.version != 0 && !finished && !(p.version == 2 && p.records.empty())) {
      std::vector<uint8_t> data;
      for (const Record& rec : p.records) {
        if (!rec.beforeLength) continue;
        data.resize(rec.beforeLength);
        if (!ReadExact(env, fd, data.data(), rec.beforeLength, rec.dataPos))
          throw EORBException::Fmt(kErrJournal, "Cannot read journal file '%s'", path);
        db.WriteBuffer(data.data(), kErrJournal, rec.offset, rec.beforeLength);
      }
      db.SetSize(p.originalSize);
      db.FlushFileBuffers();
      played = true;
    }
  } catch (...) {
    db.WriteGuard = guard;
    env->Close(fd);
    throw;
  }
  db.WriteGuard = guard;
  env->Close(fd);
  r = env->Unlink(path);
  if (r && r != ENOENT)
    throw EORBException::Fmt(kErrJournal, "Cannot delete journal file '%s'. ErrorCode:%d. ErrorMessage: %s", path, r,
                             OSErrorText(r));
  // Durably gone before anything else writes the file: a finished commit's
  // journal would no longer match it.
  if ((r = env->SyncDir(DirOf(path))))
    throw EORBException::Fmt(kErrJournal, "Cannot flush the folder of journal file '%s'. ErrorCode:%d", path, r);
  return played;
}

}  // namespace

TORBJournal::TORBJournal(TORBDatabaseFile& db) : db_(db), env_(db.Env()) {}

TORBJournal::~TORBJournal() {
  if (fd_ >= 0) env_->Close(fd_);
}

void TORBJournal::Fail(const char* what, int err) {
  throw EORBException::Fmt(kErrJournal, "Cannot %s journal file '%s'. ErrorCode:%d. ErrorMessage: %s", what, path_, err,
                           OSErrorText(err));
}

void TORBJournal::Begin() {
  DropHeld();
  active_ = Durable;
  if (!active_) return;
  // Writes made since the last commit (allocation) reach the disk first: the
  // journal's before-images must be of what a power loss would leave.
  if (dbTouched_) db_.FlushFileBuffers();
  dbTouched_ = journalTouched_ = false;
  path_ = PathFor(db_.FileName);
  originalSize_ = heldSize_ = db_.GetSize();
  holding_ = true;
}

void TORBJournal::DropHeld() {
  held_.clear();
  holding_ = false;
  heldSize_ = -1;
}

bool TORBJournal::TakeWrite(const void* data, int64_t position, int64_t count) {
  if (!holding_) return false;
  if (count <= 0) return true;
  const int64_t end = position + count;
  // Merged with the held ranges it overlaps; ranges that only touch stay
  // apart (a large commit appends page after page) and are joined on writing.
  int64_t start = position, stop = end;
  auto it = held_.upper_bound(position);
  if (it != held_.begin() && std::prev(it)->first + static_cast<int64_t>(std::prev(it)->second.size()) > position)
    --it;
  auto first = it;
  for (; it != held_.end() && it->first < end; ++it) {
    start = std::min(start, it->first);
    stop = std::max(stop, it->first + static_cast<int64_t>(it->second.size()));
  }
  if (first == it && start == position && stop == end) {
    held_.emplace(position, std::vector<uint8_t>(static_cast<const uint8_t*>(data),
                                                 static_cast<const uint8_t*>(data) + count));
  } else if (std::next(first) == it && first->first == start &&
             first->first + static_cast<int64_t>(first->second.size()) == stop) {
    std::memcpy(first->second.data() + (position - start), data, static_cast<size_t>(count));  // inside one range
  } else {
    std::vector<uint8_t> merged(static_cast<size_t>(stop - start));
    for (auto k = first; k != it; ++k) std::memcpy(merged.data() + (k->first - start), k->second.data(), k->second.size());
    std::memcpy(merged.data() + (position - start), data, static_cast<size_t>(count));
    held_.erase(first, it);
    held_.emplace(start, std::move(merged));
  }
  heldSize_ = std::max(heldSize_, end);
  return true;
}

bool TORBJournal::TakeResize(int64_t newSize) {
  if (!holding_) return false;
  heldSize_ = newSize;
  auto it = held_.lower_bound(newSize);
  held_.erase(it, held_.end());
  if (!held_.empty()) {
    auto& [start, bytes] = *held_.rbegin();
    if (start + static_cast<int64_t>(bytes.size()) > newSize) bytes.resize(static_cast<size_t>(newSize - start));
  }
  return true;
}

bool TORBJournal::CompleteRead(void* buffer, int64_t position, int64_t count, size_t done) {
  const int64_t end = position + count;
  if (end > heldSize_) return false;
  int64_t have = position + static_cast<int64_t>(done);  // the file gave [position, have)
  auto it = held_.upper_bound(position);
  if (it != held_.begin()) --it;
  for (; it != held_.end() && it->first < end; ++it) {
    const int64_t s = std::max(position, it->first);
    const int64_t e = std::min(end, it->first + static_cast<int64_t>(it->second.size()));
    if (s >= e) continue;
    std::memcpy(static_cast<uint8_t*>(buffer) + (s - position), it->second.data() + (s - it->first),
                static_cast<size_t>(e - s));
    if (s <= have) have = std::max(have, e);
  }
  return have >= end;
}

void TORBJournal::OpenJournal() {
  if (fd_ >= 0) return;
  int r = env_->Open(path_, O_RDWR, 0, &fd_);
  if (r == ENOENT) {
    r = env_->Open(path_, O_RDWR | O_CREAT | O_EXCL, 0644, &fd_);
    if (r) {
      fd_ = -1;
      Fail("create", r);
    }
    // The directory entry must be durable before the database is touched.
    if ((r = env_->SyncDir(DirOf(path_)))) Fail("flush the folder of", r);
    return;
  }
  if (r) {
    fd_ = -1;
    Fail("open", r);
  }
}

void TORBJournal::WriteJournal() {
  OpenJournal();
  journalTouched_ = true;
  uint64_t nonce;
  RandomBytes(&nonce, sizeof nonce);
  std::vector<uint8_t> out(kHeader2, 0);
  std::memcpy(out.data(), kMagic2, 8);
  PutLE(out.data() + 8, originalSize_);
  PutLE(out.data() + 16, nonce);
  PutLE(out.data() + 24, heldSize_);
  PutLE(out.data() + 44, CRC32(out.data(), 44));
  int64_t written = 0;
  auto flushOut = [&] {
    if (out.empty()) return;
    if (int r = env_->PWrite(fd_, out.data(), out.size(), written)) Fail("write", r);
    written += static_cast<int64_t>(out.size());
    out.clear();
  };
  // One record per piece; `after` is null for a range cut off the file.
  auto add = [&](int64_t offset, uint32_t length, const uint8_t* after) {
    const uint32_t beforeLength =
        offset < originalSize_ ? static_cast<uint32_t>(std::min<int64_t>(length, originalSize_ - offset)) : 0;
    const size_t at = out.size();
    out.resize(at + kRecord2 + beforeLength);
    uint8_t* head = out.data() + at;
    PutLE(head, offset);
    PutLE(head + 8, length);
    PutLE(head + 12, beforeLength);
    PutLE(head + 16, after ? Hash64(after, length) : uint64_t{0});
    PutLE(head + 24, after ? uint32_t{0} : kFlagRemoved);
    if (beforeLength) {
      // The file as it is, not as this commit holds it.
      holding_ = false;
      const bool ok = db_.ReadBuffer(head + kRecord2, offset, beforeLength);
      holding_ = true;
      if (!ok)
        throw EORBException::Fmt(kErrJournal, "Cannot read database range %d..%d for the journal", offset,
                                 offset + beforeLength);
    }
    PutLE(head + 28, Record2Crc(nonce, head, head + kRecord2, beforeLength));
    if (static_cast<int64_t>(out.size()) >= kPiece) flushOut();
  };
  for (const auto& [start, bytes] : held_)
    for (int64_t p = 0; p < static_cast<int64_t>(bytes.size()); p += kPiece)
      add(start + p, static_cast<uint32_t>(std::min<int64_t>(kPiece, static_cast<int64_t>(bytes.size()) - p)),
          bytes.data() + p);
  for (int64_t p = heldSize_; p < originalSize_; p += kPiece)
    add(p, static_cast<uint32_t>(std::min(kPiece, originalSize_ - p)), nullptr);
  flushOut();
  if (int r = env_->Sync(fd_)) Fail("flush", r);
}

void TORBJournal::WriteDatabase() {
  holding_ = false;
  dbTouched_ = true;
  // Adjacent ranges go out in one write.
  std::vector<uint8_t> run;
  int64_t runStart = -1;
  auto flushRun = [&] {
    if (!run.empty()) db_.WriteBuffer(run.data(), 10469, runStart, static_cast<uint32_t>(run.size()));
    run.clear();
  };
  for (const auto& [start, bytes] : held_) {
    if (runStart + static_cast<int64_t>(run.size()) != start ||
        static_cast<int64_t>(run.size() + bytes.size()) > kPiece) {
      flushRun();
      runStart = start;
    }
    if (run.empty() && static_cast<int64_t>(bytes.size()) > kPiece) {
      db_.WriteBuffer(bytes.data(), 10469, start, static_cast<uint32_t>(bytes.size()));
      runStart = -1;
      continue;
    }
    run.insert(run.end(), bytes.begin(), bytes.end());
  }
  flushRun();
  if (db_.GetSize() != heldSize_) db_.SetSize(heldSize_);
  db_.FlushFileBuffers();
  dbTouched_ = false;
}

void TORBJournal::Commit() {
  if (!active_) return;
  if (!held_.empty() || heldSize_ != originalSize_) {
    WriteJournal();
    WriteDatabase();
  }
  active_ = false;
  DropHeld();
  if (!journalTouched_) return;
  staleValid_ = true;
  // Another process may write the file outside its commits without knowing
  // of this journal: it is made invalid now, unless no other can. Invalid,
  // it may go without a folder flush.
  if (!Exclusive) {
    Invalidate();
    env_->Close(fd_);
    fd_ = -1;
    env_->Unlink(path_);
  }
}

void TORBJournal::Invalidate() {
  if (!staleValid_) return;
  if (fd_ < 0) {
    int r = env_->Open(path_, O_RDWR, 0, &fd_);
    if (r == ENOENT) {
      fd_ = -1;
      staleValid_ = false;
      return;
    }
    if (r) {
      fd_ = -1;
      Fail("open", r);
    }
  }
  const uint8_t zero[kHeader2] = {};
  int r = env_->PWrite(fd_, zero, sizeof zero, 0);
  if (!r) r = env_->Sync(fd_);
  if (r) Fail("invalidate", r);
  staleValid_ = false;
}

bool TORBJournal::Rollback() {
  if (!active_) return true;
  active_ = false;
  DropHeld();
  if (!dbTouched_) {
    // The database was never touched: a journal written part-way only holds
    // what the file holds now, but must not outlive a write outside a commit.
    if (journalTouched_) staleValid_ = true;
    return true;
  }
  if (fd_ >= 0) {
    env_->Close(fd_);
    fd_ = -1;
  }
  staleValid_ = false;
  try {
    Play(db_, env_, true);
    return true;
  } catch (const EORBException&) {
    return false;
  }
}

void TORBJournal::Close() {
  try {
    Invalidate();
  } catch (const EORBException&) {
    // Left valid, it still proves itself stale to the next opener, which removes it.
  }
  if (fd_ >= 0) {
    env_->Close(fd_);
    fd_ = -1;
    if (!staleValid_) env_->Unlink(path_);
  }
  staleValid_ = false;
}

void TORBJournal::BeforeWrite(int64_t, int64_t) {
  if (active_) return;
  if (staleValid_) Invalidate();
  dbTouched_ = true;
}

void TORBJournal::BeforeResize(int64_t) { BeforeWrite(0, 0); }

bool TORBJournal::IsHot(const std::string& databaseFile, TORBEnv* env) {
  int fd;
  if (env->Open(PathFor(databaseFile), O_RDONLY, 0, &fd)) return false;
  const Parsed p = Parse(env, fd);
  env->Close(fd);
  if (p.version == 0) return false;
  int db;
  if (env->Open(databaseFile, O_RDONLY, 0, &db)) return true;
  int64_t size = -1;
  env->FileSize(db, &size);
  const bool finished =
      Finished(p, size, [&](void* b, int64_t pos, uint32_t n) { return ReadExact(env, db, b, n, pos); });
  env->Close(db);
  return !finished;
}

bool TORBJournal::Recover(TORBDatabaseFile& db, TORBEnv* env) { return Play(db, env, false); }

void ReplaceFile(const std::string& source, const std::string& target, TORBEnv* env) {
  if (!env) env = TORBEnv::Current();
  auto fail = [&](const char* what, int err) {
    throw EORBException::Fmt(31073, "Cannot replace '%s' with '%s': %s failed. ErrorCode:%d. ErrorMessage: %s", target,
                             source, what, err, OSErrorText(err));
  };
  int fd;
  int r = env->Open(source, O_RDONLY, 0, &fd);
  if (r) fail("open", r);
  r = env->Sync(fd);
  env->Close(fd);
  if (r) fail("flush", r);
  // A journal of the old file must never be played into the new one.
  r = env->Unlink(TORBJournal::PathFor(target));
  if (r && r != ENOENT) fail("journal delete", r);
  if ((r = env->SyncDir(DirOf(target)))) fail("folder flush", r);
  if ((r = env->Rename(source, target))) fail("rename", r);
  if ((r = env->SyncDir(DirOf(target)))) fail("folder flush", r);
}

}  // namespace orb
