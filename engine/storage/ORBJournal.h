// TORBJournal: the rollback journal that makes a commit atomic. A commit's
// writes and size changes are held in memory (reads see them); at its end
// the before-images of every range it changes, with a hash of each range's
// new bytes, go to "<database>-journal" in one write and one flush, then the
// database is written and flushed. A journal found at open is played back
// unless every range already holds its new bytes (the commit had finished).
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "storage/ORBEnv.h"

namespace orb {

class TORBDatabaseFile;

// Told about every write, size change and read of a database file; a commit
// in progress takes the writes and size changes and shows them to reads.
class TORBWriteGuard {
 public:
  virtual ~TORBWriteGuard() = default;
  virtual void BeforeWrite(int64_t position, int64_t count) = 0;
  virtual void BeforeResize(int64_t newSize) = 0;
  // Whether the guard keeps the write (or size change) itself.
  virtual bool TakeWrite(const void*, int64_t, int64_t) { return false; }
  virtual bool TakeResize(int64_t) { return false; }
  // While writes are kept: the size the file will have, and a read of
  // [position, position+count) of which the file gave `done` bytes, completed
  // with the kept bytes; answers whether all `count` bytes are there.
  virtual bool Holding() const { return false; }
  virtual int64_t HeldSize() const { return -1; }
  virtual bool CompleteRead(void*, int64_t, int64_t, size_t) { return false; }
};

class TORBJournal : public TORBWriteGuard {
 public:
  explicit TORBJournal(TORBDatabaseFile& db);
  ~TORBJournal() override;

  static std::string PathFor(const std::string& databaseFile) { return databaseFile + "-journal"; }

  // Whether durability (journal and flushes) is on; off only for benchmarks.
  bool Durable = true;
  // Set while no other process can open the file for writing: a finished
  // commit's journal is then left valid (it proves itself stale) until the
  // next write outside a commit, saving a flush per commit.
  bool Exclusive = false;

  bool Active() const { return active_; }
  // Starts a commit: from here writes and size changes are held in memory.
  void Begin();
  // Journals the held changes (one flush), writes them and flushes the
  // database: the commit point.
  void Commit();
  // Drops the held changes and, when the database was already touched, plays
  // the journal back. Answers false (the journal stays) when that fails.
  bool Rollback();
  // The file is being closed: a journal that is no longer needed goes.
  void Close();

  void BeforeWrite(int64_t position, int64_t count) override;
  void BeforeResize(int64_t newSize) override;
  bool TakeWrite(const void* data, int64_t position, int64_t count) override;
  bool TakeResize(int64_t newSize) override;
  bool Holding() const override { return holding_; }
  int64_t HeldSize() const override { return heldSize_; }
  bool CompleteRead(void* buffer, int64_t position, int64_t count, size_t done) override;

  // A journal beside `databaseFile` that must be played back: plays it into
  // `db` (open for writing) and deletes it. Answers whether there was one to
  // play back. A torn or invalid journal, or one whose commit had finished,
  // is deleted: the database needs nothing from it.
  static bool Recover(TORBDatabaseFile& db, TORBEnv* env);
  // Whether a journal beside the file must still be played back.
  static bool IsHot(const std::string& databaseFile, TORBEnv* env);

 private:
  void OpenJournal();
  void WriteJournal();
  void WriteDatabase();
  void Invalidate();
  void Fail(const char* what, int err);
  void DropHeld();

  TORBDatabaseFile& db_;
  TORBEnv* env_;
  std::string path_;
  int fd_ = -1;
  bool active_ = false;
  bool holding_ = false;
  bool dbTouched_ = false;       // the database has writes not flushed yet
  bool journalTouched_ = false;  // this commit wrote the journal
  bool staleValid_ = false;  // a finished commit's journal on disk still has a valid header
  int64_t originalSize_ = 0;
  int64_t heldSize_ = -1;
  std::map<int64_t, std::vector<uint8_t>> held_;  // start -> bytes; ranges never overlap
};

// Puts `source` (a finished file) in place of `target` without a moment in
// which neither exists: flush the source, drop any journal of the target,
// rename over it, flush the folder. Raises EORBException on failure, with the
// target untouched unless the rename itself happened.
void ReplaceFile(const std::string& source, const std::string& target, TORBEnv* env = nullptr);

}  // namespace orb
