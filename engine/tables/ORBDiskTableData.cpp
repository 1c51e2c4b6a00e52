// Tables in a database file: their files, the table list, transactions and
// the multi-user protocol around the shared table operations.
#include "tables/ORBDiskTableData.h"

#include <algorithm>

#include "orb/ORBExcept.h"
#include "storage/ORBDiskPageManager.h"
#include "storage/ORBFileFormat.h"
#include "storage/ORBFreeSpace.h"
#include "tables/ORBDatabaseData.h"

namespace orb {

// tableID_ stays -1 and no file is open until CreateTable or OpenTable runs; db_ is a reference,
// so the database must outlive the table.
TORBDiskTableData::TORBDiskTableData(TORBDiskDatabaseData& db, std::string name)
    : TORBTableData(std::move(name)), db_(db) {}

// Runs this class's DropManagers, so the locks, metadata and state files and the record managers
// are released even if the last cursor was never closed.
TORBDiskTableData::~TORBDiskTableData() { DropManagers(); }

// Pages, index pages and new object IDs all come from the database, so every table of one file
// shares one page manager and one ID counter.
TORBDiskPageManager& TORBDiskTableData::Pm() { return db_.PageManager(); }
TORBPageManager& TORBDiskTableData::IndexPages() { return db_.PageManager(); }
int32_t TORBDiskTableData::NewObjectID() { return db_.NextObjectID(); }

TORBDiskRecordManager& TORBDiskTableData::DiskRecords() {
  // Throws 20135 when no managers exist: before CreateManagers has run in CreateTable or
  // OpenTable, or after DropManagers.
  if (!disk_) throw EORBException("Nil pointer occured", 20135);
  return *disk_;
}

// ---- multi-user -------------------------------------------------------------

void TORBDiskTableData::EnterOperation(int32_t session) {
  // In single-user mode nothing is locked and depth_ is untouched; in multi-user mode depth_
  // counts nesting, and only the outermost call (depth going from 0 to 1) takes locks and catches
  // up.
  if (!db_.MultiUser() || depth_++ > 0) return;
  try {
    // The reading lock first: waiting for it must not hold the whole database.
    if (TORBDatabaseTableLockManager* locks = db_.Locks(); locks && locksFile_) {
      if (!locks->LockTable(session, lkRead, *locksFile_, true, ReadLockDelayMs, ReadLockTries))
        throw EORBException("Table is locked", 20214);
      // The session is kept because LeaveOperation receives none and must unlock under the session
      // that locked.
      readLock_ = true;
      lockSession_ = session;
    }
    // Taken after the reading lock and held until the outermost LeaveOperation, so CatchUp reads
    // the page manager and the state file under it.
    dbLock_ = std::make_unique<TORBDatabaseLock>(Pm(), 20215);
    CatchUp(session);
  } catch (...) {
    // LeaveOperation undoes the depth increment and releases only what was taken (dbLock_ may be
    // empty, readLock_ false), so a failed entry leaves depth_ as it was.
    LeaveOperation();
    throw;
  }
}

void TORBDiskTableData::LeaveOperation() {
  // Only the call that brings depth_ back to 0 releases anything: the database lock first, the
  // reading lock last, the reverse of EnterOperation.
  if (!db_.MultiUser() || --depth_ > 0) return;
  dbLock_.reset();
  if (readLock_ && db_.Locks() && locksFile_) {
    try {
      db_.Locks()->UnlockTable(lockSession_, lkRead, false, true, *locksFile_);
    } catch (...) {
      // Releasing cannot report; the lock byte goes with the connection.
    }
  }
  // Cleared even when unlocking threw, so the next outermost operation locks afresh.
  readLock_ = false;
}

// Only another process's commits make the cache and the counts stale; this
// process's own commits (of any table, inside or outside an operation) keep both.
void TORBDiskTableData::CatchUp(int32_t session) {
  // The page manager syncs with the file first, so its foreign-change count includes every commit
  // other processes have made so far.
  Pm().CatchUpWithFile();
  if (Pm().ForeignChanges() == seenForeignChanges_) return;
  ReloadState(session);
  // Recorded only after ReloadState returns, so a reload that throws is tried again by the next
  // operation.
  seenForeignChanges_ = Pm().ForeignChanges();
}

void TORBDiskTableData::ReloadState(int32_t session) {
  const std::vector<uint8_t> bytes = stateFile_->ReadAll(session, true);
  TORBTableState s;
  s.Load(bytes.data(), bytes.size());
  RestoreState(s);
  TouchAll();
  // Cursor bitmaps were built from the state before the reload, so each is reset.
  for (TORBTableCursor* cur : cursors_) cur->Bitmap.reset();
}

void TORBDiskTableData::DiscardChanges(int32_t session) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  // Only an open table has state to go back to (a table being created has none yet).
  if (!records_ || cursors_.empty()) return;
  ReloadState(session);
  // Temporary indexes may hold keys of what was just discarded.
  for (size_t i = 0; i < meta_.Indexes.Count(); ++i)
    if (meta_.Indexes[i].Temporary) meta_.Indexes[i].ChangeStamp = -1;
  RefreshSessionIndexes(session);
}

// ---- changes ----------------------------------------------------------------

void TORBDiskTableData::BeginChange(int32_t session, bool inTransaction) {
  // Outside a transaction no savepoint is needed: FinishChange commits the session and UndoChange
  // rolls all of it back.
  if (inTransaction) Pm().BeginSavepoint(session);
}

void TORBDiskTableData::FinishChange(int32_t session, bool inTransaction, bool schema) {
  // A schema change writes the metadata, which also carries the record and blob index roots; any
  // other change writes only the state file.
  if (schema) SaveMetaData(session);
  else SaveState(session);
  if (!inTransaction) db_.Commit(session);
}

void TORBDiskTableData::UndoChange(int32_t session, bool inTransaction) {
  // Inside a transaction only the work since BeginChange's savepoint is undone, and earlier
  // changes of the transaction stay.
  if (inTransaction) Pm().RollbackSavepoint(session);
  else db_.Rollback(session);
}

void TORBDiskTableData::EndChange(int32_t session) { Pm().ReleaseSavepoint(session); }

// ---- files and managers -----------------------------------------------------

void TORBDiskTableData::CreateManagers() {
  // Offsets must be computed before InitLayout reads the memory and stored record sizes.
  meta_.Fields.ComputeOffsets();
  auto records = std::make_unique<TORBDiskRecordManager>(Pm(), meta_.Fields, tableID_);
  records->InitLayout(meta_.Fields.MemoryRecordSize(), meta_.Fields.RecordSize(),
                      static_cast<int32_t>(meta_.Fields.Count()));
  records->SetIndexRoot(meta_.RecordIndexRoot);
  // disk_ aliases the object records_ owns; DropManagers clears it once the base class has
  // released records_.
  disk_ = records.get();
  records_ = std::move(records);
  CreateSharedManagers();
}

void TORBDiskTableData::DropManagers() {
  locksFile_.reset();
  TORBTableData::DropManagers();
  disk_ = nullptr;
  metaFile_.reset();
  stateFile_.reset();
}

void TORBDiskTableData::LoadMetaData(int32_t session) {
  const std::vector<uint8_t> bytes = metaFile_->ReadAll(session, true);
  // Reset to defaults first, so nothing from an earlier load survives in fields the bytes leave
  // unset.
  meta_ = TORBTableMetaData{};
  meta_.Load(bytes.data(), bytes.size());
}

void TORBDiskTableData::SaveMetaData(int32_t session) {
  // The live record and blob index roots are copied into the metadata before it is serialized, so
  // the saved file names the current roots; disk_ must be set.
  meta_.RecordIndexRoot = disk_->IndexRoot();
  meta_.BlobState = blobs_ ? blobs_->WriteIndexRoot() : std::vector<uint8_t>{};
  const std::vector<uint8_t> bytes = meta_.Save();
  metaFile_->WriteFile(session, bytes.data(), static_cast<int32_t>(bytes.size()));
}

void TORBDiskTableData::SaveState(int32_t session) {
  const std::vector<uint8_t> bytes = CurrentState().Save();
  stateFile_->WriteFile(session, bytes.data(), static_cast<int32_t>(bytes.size()));
}

// ---- table lifecycle --------------------------------------------------------

void TORBDiskTableData::CreateTable(int32_t session, const TORBFieldDefs& fields, const TORBIndexDefs& indexes,
                                   const TORBConstraintDefs& constraints) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  // An empty field list (20128) and a name already in the table list (30395) are refused before
  // anything is written.
  if (fields.Count() == 0) throw EORBException("Error creating table - no fields were specified", 20128);
  if (db_.TableExists(name_)) throw EORBException::Fmt(30395, "Cannot create table. Table '%s' already exists", name_);
  try {
    // The ID is assigned before DefineTable and CreateManagers, which passes it to the record
    // manager.
    tableID_ = db_.NextObjectID();
    DefineTable(fields, indexes, constraints);
    metaFile_ = std::make_unique<TORBInternalDBTransactedAccessFile>(Pm(), ptTableMetaData);
    stateFile_ = std::make_unique<TORBInternalDBTransactedAccessFile>(Pm(), ptTableMostUpdated);
    metaFile_->Create(session);
    stateFile_->Create(session);
    // Created with one slot per session slot; only its start page is kept, in entry_, and the
    // object itself goes away at the end of the try.
    TORBTableLocksFile locks(Pm());
    locks.Create(db_.System().Sessions.SlotCount());
    CreateManagers();
    disk_->CreatePageIndex(session);
    if (blobs_) blobs_->CreateIndex(session);
    for (auto& ix : indexes_) ix->Create(session);
    fieldManager_->ResetAutoinc();
    // State and metadata are saved after every index exists, so they hold the new roots and the
    // reset autoincrement.
    SaveState(session);
    SaveMetaData(session);
    entry_ = {name_, tableID_, metaFile_->StartPageNo, stateFile_->StartPageNo, locks.StartPageNo()};
    db_.System().TableList.Load();
    db_.System().TableList.Add(entry_);
    db_.System().TableList.Save();
    // One commit makes the files, indexes and list entry appear together; on any exception the
    // rollback discards all of them.
    db_.Commit(session);
  } catch (...) {
    db_.Rollback(session);
    DropManagers();
    throw;
  }
  // CreateTable leaves the table closed; it must be opened with OpenTable afterwards.
  DropManagers();
}

bool TORBDiskTableData::LockTable(int32_t session, int kind, int tries, int delayMs) {
  TORBDatabaseTableLockManager* locks = db_.Locks();
  // Without a lock manager or an open locks file, locking always succeeds.
  if (!locks || !locksFile_) return true;
  return locks->LockTable(session, kind, *locksFile_, true, delayMs, tries);
}

void TORBDiskTableData::UnlockTable(int32_t session, int kind) {
  if (TORBDatabaseTableLockManager* locks = db_.Locks(); locks && locksFile_)
    locks->UnlockTable(session, kind, false, true, *locksFile_);
}

bool TORBDiskTableData::LockRecord(int32_t session, TORBRecordID id, int tries, int delayMs) {
  TORBDatabaseTableLockManager* locks = db_.Locks();
  if (!locks || !locksFile_) return true;
  return locks->LockRecord(session, *locksFile_, delayMs, tries, TORBRecordKey{id.PageNo, id.Slot});
}

void TORBDiskTableData::UnlockRecord(int32_t session, TORBRecordID id) {
  if (TORBDatabaseTableLockManager* locks = db_.Locks(); locks && locksFile_)
    locks->UnlockRecord(session, *locksFile_, TORBRecordKey{id.PageNo, id.Slot});
}

void TORBDiskTableData::OpenTable(TORBTableCursor& cursor) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  // An exclusive open is refused (20242) when any cursor of this process already has the table.
  if (!cursors_.empty() && cursor.Exclusive)
    throw EORBException::Fmt(20242,
                             "Cannot access table '%s' in exclusive mode. Probably the table is open by another cursors",
                             name_);
  // Only the first cursor reads the list entry, files and state; later cursors share what it
  // loaded.
  if (cursors_.empty()) {
    db_.System().TableList.Load();
    entry_ = db_.System().TableList.Find(name_);
    name_ = entry_.Name;
    tableID_ = entry_.TableID;
    try {
      metaFile_ = std::make_unique<TORBInternalDBTransactedAccessFile>(Pm(), ptTableMetaData);
      stateFile_ = std::make_unique<TORBInternalDBTransactedAccessFile>(Pm(), ptTableMostUpdated);
      metaFile_->Open(entry_.MetaDataPageNo);
      stateFile_->Open(entry_.HeaderDataPageNo);
      LoadMetaData(cursor.Session);
      CreateManagers();
      const std::vector<uint8_t> state = stateFile_->ReadAll(cursor.Session, true);
      TORBTableState s;
      s.Load(state.data(), state.size());
      RestoreState(s);
      // Multi-user: read without the database lock, so the first operation catches up.
      seenForeignChanges_ = -1;
      // A repairing open checks the page index and, when the check throws, rebuilds it from the
      // pages the free space map marks as used, then saves and commits.
      if (cursor.RepairOpen) {
        try {
          disk_->CheckPageIndex(cursor.Session);
        } catch (const EORBException&) {
          disk_->RepairPageIndex(cursor.Session, [&](int32_t page) { return Pm().FreeSpace().IsPageUsed(page); });
          SaveMetaData(cursor.Session);
          SaveState(cursor.Session);
          db_.Commit(cursor.Session);
        }
      }
    } catch (...) {
      DropManagers();
      throw;
    }
  }
  if (TORBDatabaseTableLockManager* locks = db_.Locks()) {
    // Between processes: a shared open lock, or the exclusive one.
    if (!cursor.SessionAssigned) cursor.Session = db_.Session();
    // The locks file is opened once per open table and kept until DropManagers.
    if (!locksFile_) {
      locksFile_ = std::make_unique<TORBTableLocksFile>(Pm());
      locksFile_->Open(entry_.LocksPageNo);
    }
    const int kind = cursor.Exclusive ? lkExclusive : lkOpen;
    if (!locks->LockTable(cursor.Session, kind, *locksFile_, false, OpenLockDelayMs, OpenLockTries)) {
      // If the first cursor fails to lock, the managers it made are dropped so the table stays
      // closed; cursors already attached are untouched.
      if (cursors_.empty()) DropManagers();
      if (cursor.Exclusive)
        throw EORBException::Fmt(
            20208, "Cannot access table '%s' in exclusive mode. Probably the table is open by another user", name_);
      throw EORBException::Fmt(20209, "Cannot open table '%s'. Table is locked", name_);
    }
  }
  AttachCursor(cursor);
}

void TORBDiskTableData::CloseTable(TORBTableCursor& cursor) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  // Closing a cursor that is not attached does nothing, so a second close is harmless.
  if (std::find(cursors_.begin(), cursors_.end(), &cursor) == cursors_.end()) return;
  if (db_.Locks() && locksFile_)
    db_.Locks()->UnlockTable(cursor.Session, cursor.Exclusive ? lkExclusive : lkOpen, false, true, *locksFile_);
  DetachCursor(cursor);
  if (cursors_.empty()) DropManagers();
}

void TORBDiskTableData::DeleteTable(TORBTableCursor& c, bool force) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  // Any other attached cursor makes the delete fail with 20017 unless force is set.
  for (TORBTableCursor* cur : cursors_)
    if (cur != &c && !force)
      throw EORBException::Fmt(20017, "Cannot delete table '%s'. Table is open by another dataset", name_);
  CheckNotInTransaction(c, "DeleteTable");
  const bool wasOpen = std::find(cursors_.begin(), cursors_.end(), &c) != cursors_.end();
  // Opened if needed so its managers and files exist to be dropped.
  if (!wasOpen) OpenTable(c);
  try {
    DropTempIndexes(c.Session, true);
    for (auto& ix : indexes_) ix->Drop(c.Session);
    // Blobs are dropped while the records still exist, before EmptyAll clears them.
    if (blobs_) blobs_->DropAll(c.Session, Walk());
    disk_->EmptyAll(c.Session);
    disk_->PageIndex().Drop(c.Session);
    metaFile_->Delete(c.Session);
    stateFile_->Delete(c.Session);
    TORBTableLocksFile locks(Pm());
    locks.Open(entry_.LocksPageNo);
    locks.Delete();
    db_.System().TableList.Load();
    db_.System().TableList.Delete(name_);
    db_.System().TableList.Save();
    db_.Commit(c.Session);
  } catch (...) {
    db_.Rollback(c.Session);
    // cursors_ is cleared on both paths, so after any delete attempt the table is closed for every
    // cursor.
    cursors_.clear();
    DropManagers();
    throw;
  }
  cursors_.clear();
  DropManagers();
}

void TORBDiskTableData::RenameTable(const std::string& newName, TORBTableCursor& c) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  // Renaming requires c to be the only attached cursor, or none; otherwise 10150.
  for (TORBTableCursor* cur : cursors_)
    if (cur != &c) throw EORBException::Fmt(10150, "Cannot rename table '%s'. Table is open by another dataset", name_);
  CheckNotInTransaction(c, "RenameTable");
  try {
    db_.System().TableList.Load();
    db_.System().TableList.Rename(name_, newName);
    db_.System().TableList.Save();
    db_.Commit(c.Session);
  } catch (...) {
    db_.Rollback(c.Session);
    throw;
  }
  // name_ changes only after the commit, so a failed rename keeps the old name.
  name_ = newName;
}

}  // namespace orb
