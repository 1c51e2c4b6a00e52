// The cursor over in-process tables: buffer exchange with the table layer,
// restrictions (range, filter, callback), bookmarks, BLOB streams, and the
// change operations with their result codes and multi-user locks.
#include "access/ORBCursor.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "access/ORBExpressionFilter.h"
#include "access/ORBSession.h"
#include "orb/ORBExcept.h"
#include "storage/ORBStreams.h"
#include "storage/ORBTableLocks.h"
#include "tables/ORBDatabaseData.h"
#include "tables/ORBDiskRecordManager.h"
#include "tables/ORBProcessTableData.h"
#include "tables/ORBTableRules.h"

namespace orb {

namespace {

// Sleeps only for a positive count; zero or a negative delay returns at once, so the retry loops
// can pass their delay constants straight through.
void SleepMs(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Builds one flag per entry of `fields`, on when any name in `marked` is SameName to it. The
// result is parallel to `fields`, whatever order or duplicates `marked` has. For example, fields
// {"Service","CAT"} with marked {"CAT"} gives {false,true}.
std::vector<bool> Flags(const std::vector<std::string>& fields, const std::vector<std::string>& marked) {
  std::vector<bool> out;
  for (const std::string& f : fields) {
    bool on = false;
    for (const std::string& m : marked) on |= SameName(f, m);
    out.push_back(on);
  }
  return out;
}

}  // namespace

// ---- TORBCursor: buffer layout and field values -----------------------------

TORBRecordID TORBCursor::BookmarkOf(const uint8_t* buffer, int32_t dataSize) {
  // The bookmark sits right after the record's dataSize bytes. It is a little-endian int32 page
  // number at dataSize, then a uint16 slot at dataSize+4. For dataSize 120, the page is bytes
  // 120..123 and the slot is 124..125.
  TORBRecordID id;
  id.PageNo = GetLE<int32_t>(buffer + dataSize);
  id.Slot = GetLE<uint16_t>(buffer + dataSize + 4);
  return id;
}

// Writes the same layout BookmarkOf reads, plus a one-byte flag at dataSize+6. For dataSize 120
// the flag lands at byte 126.
void TORBCursor::SetBookmark(uint8_t* buffer, int32_t dataSize, TORBRecordID id, uint8_t flag) {
  PutLE<int32_t>(buffer + dataSize, id.PageNo);
  PutLE<uint16_t>(buffer + dataSize + 4, id.Slot);
  buffer[dataSize + 6] = flag;
}

// HasProjection keeps InitFieldDefs from replacing this mapping with the identity one when the
// table is opened or its fields are reloaded. `tableFieldNos[v]` is the table field shown as
// visible field v.
void TORBCursor::SetProjection(const TORBFieldDefs& visible, const std::vector<int>& tableFieldNos) {
  visibleFields_.Assign(visible);
  visibleToTable_ = tableFieldNos;
  HasProjection = true;
}

// Any number outside the projection throws 32010 instead of indexing past the mapping.
int TORBCursor::TableFieldNo(int visibleNo) const {
  if (visibleNo < 0 || static_cast<size_t>(visibleNo) >= visibleToTable_.size())
    throw EORBException::Fmt(32010, "Invalid field number - FieldNo = %d, FieldCount = %d", visibleNo,
                             visibleToTable_.size());
  return visibleToTable_[static_cast<size_t>(visibleNo)];
}

// A visible number is first mapped through the projection. The mapped number is then checked
// against the table fields, since a projection may name a table field the table no longer has.
const TORBFieldDef& TORBCursor::FieldAt(int fieldNo, bool visible) const {
  const int n = visible ? TableFieldNo(fieldNo) : fieldNo;
  if (n < 0 || static_cast<size_t>(n) >= tableFields_.Count())
    throw EORBException::Fmt(32011, "Invalid field number - FieldNo = %d, FieldCount = %d", n, tableFields_.Count());
  return tableFields_[static_cast<size_t>(n)];
}

// FieldAt is called only for its range checks, which throw on a bad number; the value is read by
// table field number from the owner's buffer.
TORBVariant TORBCursor::GetFieldValue(int fieldNo, bool visible) const {
  if (!RecordBuffer) throw EORBException("Pointer is nil", 32012);
  FieldAt(fieldNo, visible);
  return ReadFieldValue(tableFields_, static_cast<size_t>(visible ? TableFieldNo(fieldNo) : fieldNo), RecordBuffer);
}

// Non-null values are cast to the field's base type; a cast that leaves another type throws 32015.
// BLOB fields are refused here and go through streams or SetBlobValue.
void TORBCursor::SetFieldValue(int fieldNo, bool visible, const TORBVariant& value) {
  if (!RecordBuffer) throw EORBException("Pointer is nil", 32013);
  const TORBFieldDef& f = FieldAt(fieldNo, visible);
  const size_t n = static_cast<size_t>(visible ? TableFieldNo(fieldNo) : fieldNo);
  if (IsBlobStorage(f.BaseFieldType))
    throw EORBException::Fmt(32014, "Field '%s' holds a BLOB value; write it as a stream", f.Name);
  if (value.IsNull()) {
    SetFieldNull(RecordBuffer, n, true);
    return;
  }
  TORBVariant v = value;
  if (v.DataType() != f.BaseFieldType) {
    v.CastTo(f.BaseFieldType);
    if (v.DataType() != f.BaseFieldType)
      throw EORBException::Fmt(32015, "Cannot convert value to the type of field '%s'", f.Name);
  }
  // The field's whole memory area is zeroed before writing, so no bytes of an earlier value
  // remain. The null bit is then set exactly when WriteToBuffer reports it wrote nothing.
  uint8_t* p = RecordBuffer + f.MemoryOffset;
  std::memset(p, 0, static_cast<size_t>(f.MemoryDataSize));
  SetFieldNull(RecordBuffer, n, !v.WriteToBuffer(p, f.MemoryDataSize));
}

// ---- TORBLocalCursor --------------------------------------------------------

// Every table access holds the database's lock, then the table's; a session's
// transaction state is read at each entry.
class TORBLocalCursor::Access {
 public:
  // db_ is declared before table_, so the database lock is taken first and released last. Each
  // Access keeps that order, and SyncSession runs only once both are held.
  explicit Access(TORBLocalCursor& c)
      : db_(c.Database().EnterAccess(c.session_.SessionNumber())), table_(c.Table().Lock()) {
    c.SyncSession();
  }

 private:
  std::unique_lock<std::recursive_mutex> db_, table_;
};

// What the cursor shows: inside the range of the active index, accepted by
// the filter text and by the owner's callback.
class TORBLocalCursor::Restriction : public TORBRecordFilter {
 public:
  // One object serves as the table's filter for the range, the filter expression and the callback
  // together. It is rebuilt only when ApplyRestriction runs.
  explicit Restriction(TORBLocalCursor& c) : c_(c) {}

  // Snapshots the active index and builds the full keys of the range bounds from the stored bound
  // record images. With no active index both keys stay empty, so a range set without an index
  // restricts nothing.
  void Prepare() {
    startKey_.clear();
    endKey_.clear();
    index_ = c_.tc_.ActiveIndex;
    if (index_ < 0) return;
    const TORBRecordKeyRef& ref = c_.Table().Index(static_cast<size_t>(index_)).KeyRef();
    if (c_.hasRangeStart_) startKey_ = ref.FullKey(c_.rangeStart_.data());
    if (c_.hasRangeEnd_) endKey_ = ref.FullKey(c_.rangeEnd_.data());
  }

  // Tests the table-side copy of the record (tc_.Record), not the owner's buffer. A record must
  // pass the range, then the expression, then the callback; the first failure rejects it.
  bool Accepts() override {
    const uint8_t* record = c_.tc_.Record.data();
    if (index_ >= 0 && (!startKey_.empty() || !endKey_.empty())) {
      const TORBRecordKeyRef& ref = c_.Table().Index(static_cast<size_t>(index_)).KeyRef();
      // Resize also returns key_.data(), so either way the record's full key is built into key_,
      // which the two comparisons below read.
      ref.BuildFullKey(record, key_.data() == nullptr || key_.size() != ref.FullKeySize() ? Resize(ref) : key_.data());
      if (!startKey_.empty()) {
        // An exclusive start rejects a key equal to the bound over the compared columns; an
        // inclusive one keeps it.
        const int cmp = ref.CompareFull(key_.data(), startKey_.data(), Columns(c_.rangeStartFields_));
        if (cmp < 0 || (cmp == 0 && c_.rangeStartExclusive_)) return false;
      }
      if (!endKey_.empty()) {
        const int cmp = ref.CompareFull(key_.data(), endKey_.data(), Columns(c_.rangeEndFields_));
        if (cmp > 0 || (cmp == 0 && c_.rangeEndExclusive_)) return false;
      }
    }
    if (c_.filterExpr_ && !c_.filterExpr_->Accepts()) return false;
    if (c_.callback_ && !c_.callback_(record)) return false;
    return true;
  }

  // Hands the planner the expression's index conditions plus the range's bounds on the first index
  // column. Accepts still checks the full multi-column range on every record.
  std::vector<TORBFieldCondition> IndexConditions() const override {
    std::vector<TORBFieldCondition> out;
    if (c_.filterExpr_) out = c_.filterExpr_->IndexConditions();
    // A range bounds the first index column: the planner may serve it.
    if (index_ >= 0 && (c_.hasRangeStart_ || c_.hasRangeEnd_)) {
      const TORBIndexDef& def = c_.Table().Indexes()[static_cast<size_t>(index_)];
      const int field = c_.tableFields_.IndexOfName(def.Columns[0].FieldName);
      if (field >= 0) {
        const auto bound = [&](const std::vector<uint8_t>& key, int kind) {
          // The bound's value is read from the saved bound record image at that field's slot. A
          // null bound value adds no condition.
          TORBVariant v = ReadFieldValue(c_.tableFields_, static_cast<size_t>(field), key.data());
          if (!v.IsNull()) out.push_back({field, kind, v, def.Columns[0].CaseInsensitive});
        };
        // On a descending first column the directions swap. For example, a range start of 50
        // becomes "<= 50" and a range end becomes ">=".
        if (c_.hasRangeStart_) bound(c_.rangeStart_, def.Columns[0].Descending ? ckLessOrEqual : ckGreaterOrEqual);
        if (c_.hasRangeEnd_) bound(c_.rangeEnd_, def.Columns[0].Descending ? ckGreaterOrEqual : ckLessOrEqual);
      }
    }
    return out;
  }

 private:
  // Passes -1 to CompareFull for a field count of zero or less, and the count itself otherwise.
  static int Columns(int fieldCount) { return fieldCount > 0 ? fieldCount : -1; }
  uint8_t* Resize(const TORBRecordKeyRef& ref) {
    key_.assign(ref.FullKeySize(), 0);
    return key_.data();
  }

  TORBLocalCursor& c_;
  int index_ = -1;
  std::vector<uint8_t> startKey_, endKey_, key_;
};

struct TORBLocalCursor::OpenStream {
  // Stored 0-based, while OpenBlob and CloseBlob take 1-based field numbers and subtract one.
  int FieldNo = 0;  // 0-based table field
  int Mode = bomRead;
  std::unique_ptr<TORBBlobValueStream> Stream;
};

TORBLocalCursor::TORBLocalCursor(TORBLocalSession& session, std::string tableName) : session_(session) {
  TableName = std::move(tableName);
}

// CloseTable marks the cursor closed before asking the table to forget it, so an exception from
// the table still leaves the cursor closed.
TORBLocalCursor::~TORBLocalCursor() {
  try {
    CloseTable();
  } catch (...) {
    // Closing cannot report here; the table forgets the cursor either way.
  }
}

TORBDatabaseData& TORBLocalCursor::Database() const {
  // db_ is set by OpenTable; before that, the session's database is used.
  if (db_) return *db_;
  return session_.Data();
}

TORBTableData& TORBLocalCursor::Table() const {
  // Every table operation that goes through Table() throws 32020 while the cursor is not open.
  if (!table_) throw EORBException("Nil pointer occured", 32020);
  return *table_;
}

void TORBLocalCursor::SyncSession() {
  // Written only on change: other threads' table calls read the open
  // cursors' sessions, and some callers sync before taking the table lock.
  const auto set = [](auto& field, auto value) {
    if (field != value) field = value;
  };
  set(tc_.Session, session_.SessionNumber());
  set(tc_.SessionAssigned, true);
  set(tc_.InTransaction, session_.InTransaction());
  set(tc_.Exclusive, Exclusive);
}

// Only disk tables of a multi-user database take table and record locks. Process tables and
// single-user files skip every lock in Edit, Post, Delete and OpenBlob.
bool TORBLocalCursor::MultiUserDisk() const { return table_ && table_->IsDiskTable() && Database().MultiUser(); }

// Hands the owner's buffer to the table, for inserts, updates and BLOB streams. Because the
// table's copy no longer matches the stored record, stale_ makes the next move reload it.
void TORBLocalCursor::BufferToTable() {
  if (!RecordBuffer) throw EORBException("Pointer is nil", 32021);
  tc_.Record.assign(RecordBuffer, RecordBuffer + dataSize_);
  stale_ = true;
  keepCopy_ = false;
}

// After the record's bytes, the bookmark of the table's current position and the given flag are
// written past dataSize_.
void TORBLocalCursor::TableToBuffer(uint8_t flag) {
  if (!RecordBuffer) throw EORBException("Pointer is nil", 32022);
  std::memcpy(RecordBuffer, tc_.Record.data(), static_cast<size_t>(dataSize_));
  SetBookmark(RecordBuffer, dataSize_, tc_.Current, flag);
}

void TORBLocalCursor::CheckFieldNo(int fieldNo) const {
  // Checks table field numbers, not visible ones; callers map through TableFieldNo first where
  // needed.
  if (fieldNo < 0 || static_cast<size_t>(fieldNo) >= tableFields_.Count())
    throw EORBException::Fmt(32023, "Invalid field number - FieldNo = %d, FieldCount = %d", fieldNo,
                             tableFields_.Count());
}

// ---- open and close -----------------------------------------------------------

void TORBLocalCursor::InitFieldDefs() {
  // The record image starts with the null bitmap, so firstValueOffset_ is its size;
  // InitRecordBuffer fills those bytes. A table with no fields gets a dataSize_ of 0.
  TORBTableData& t = Table();
  tableFields_.Assign(t.Fields());
  tableFields_.ComputeOffsets();
  dataSize_ = tableFields_.Count() == 0 ? 0 : tableFields_.MemoryRecordSize();
  firstValueOffset_ = tableFields_.NullBitmapSize();
  // Without a projection every table field is visible under its own number. For example, three
  // fields map to {0,1,2}.
  if (!HasProjection) {
    visibleFields_.Assign(tableFields_);
    visibleToTable_.clear();
    for (size_t i = 0; i < tableFields_.Count(); ++i) visibleToTable_.push_back(static_cast<int>(i));
  }
  constraints_.Assign(t.Constraints());
}

void TORBLocalCursor::OpenTable(const TORBFieldDefs& fields, const TORBIndexDefs& indexes,
                                const TORBConstraintDefs& constraints) {
  // Opening an open cursor does nothing, even with other definitions.
  if (isOpen_) return;
  TORBDatabaseData& db = session_.Data();
  std::unique_lock<std::recursive_mutex> g = db.EnterAccess(session_.SessionNumber());
  SyncSession();
  TORBTableData* t = nullptr;
  // In a process database a missing table is created here when AutoCreate allows. In a disk
  // database it must already exist.
  if (auto* process = dynamic_cast<TORBProcessDatabaseData*>(&db)) {
    TORBProcessTableData& pt = process->GetTableData(TableName);
    if (!pt.Exists()) {
      if (!AutoCreate) throw EORBException::Fmt(32024, "Table not found, table name = %s", TableName);
      pt.CreateTable(tc_.Session, fields, indexes, constraints);
    }
    t = &pt;
  } else {
    if (!db.TableExists(TableName)) throw EORBException::Fmt(32025, "Table not found, table name = %s", TableName);
    t = &db.GetTableData(TableName);
  }
  tc_.RepairOpen = RepairOpen;
  // RepairOpen must reach tc_ before the table opens it.
  t->OpenTable(tc_);
  db_ = &db;
  table_ = t;
  // If setting up the field and index copies throws, the table forgets this cursor and table_ is
  // cleared. isOpen_, set last, stays false, so the cursor remains closed.
  try {
    if (db.ReadOnly()) ReadOnly = true;
    InitFieldDefs();
    indexes_.Assign(t->Indexes());
    // A freshly opened cursor has no active index and stands before the first record.
    tc_.ActiveIndex = -1;
    indexName_.clear();
    indexID_ = -1;
    tc_.Current = {};
    tc_.Bof = true;
    tc_.Eof = false;
    isOpen_ = true;
  } catch (...) {
    t->CloseTable(tc_);
    table_ = nullptr;
    throw;
  }
}

void TORBLocalCursor::CloseTable() {
  // Open streams are dropped and held edit locks released before the table lets go of the cursor.
  // The table's filter is cleared before restriction_ is freed, so the table never holds a pointer
  // to a destroyed filter.
  if (!isOpen_) return;
  std::unique_lock<std::recursive_mutex> g = Database().EnterAccess(session_.SessionNumber());
  openBlobs_.clear();
  if (editLocked_) ReleaseEditLocks(editRecord_, true);
  table_->SetFilter(tc_, nullptr);
  restriction_.reset();
  filterExpr_.reset();
  callback_ = nullptr;
  hasRangeStart_ = hasRangeEnd_ = false;
  TORBTableData* t = table_;
  table_ = nullptr;
  isOpen_ = false;
  t->CloseTable(tc_);
  // Visible fields survive a close when a projection was set, so a later open keeps the
  // projection.
  if (!HasProjection) visibleFields_.Clear();
  tableFields_.Clear();
  indexes_.Clear();
  constraints_.Clear();
}

bool TORBLocalCursor::LockTable(int kind, int attempts, int delayMs) {
  SyncSession();
  return Table().LockTable(tc_.Session, kind, attempts, delayMs);
}

void TORBLocalCursor::UnlockTable(int kind) {
  SyncSession();
  Table().UnlockTable(tc_.Session, kind);
}

// ---- table-level commands ---------------------------------------------------------

std::unique_ptr<TORBTableCursor> TORBLocalCursor::ShortLived() {
  // Stands in for this cursor's table view in commands on a table it has not opened, carrying the
  // session number and its transaction state.
  auto c = std::make_unique<TORBTableCursor>();
  c->Session = session_.SessionNumber();
  c->SessionAssigned = true;
  c->InTransaction = session_.InTransaction();
  return c;
}

void TORBLocalCursor::CreateTable(const TORBFieldDefs& fields, const TORBIndexDefs& indexes,
                                  const TORBConstraintDefs& constraints) {
  TORBDatabaseData& db = session_.Data();
  std::unique_lock<std::recursive_mutex> g = db.EnterAccess(session_.SessionNumber());
  // The cursor closes its own view first. An existing table of the same name is deleted and then
  // created anew.
  CloseTable();
  if (db.ReadOnly()) throw EORBException("Cannot create table. Database is read-only", 32026);
  if (db.TableExists(TableName)) DeleteTable();
  db.GetTableData(TableName).CreateTable(session_.SessionNumber(), fields, indexes, constraints);
}

void TORBLocalCursor::DeleteTable() {
  TORBDatabaseData& db = session_.Data();
  std::unique_lock<std::recursive_mutex> g = db.EnterAccess(session_.SessionNumber());
  if (!db.TableExists(TableName)) throw EORBException::Fmt(32027, "Table '%s' not found", TableName);
  // This cursor is closed before the delete, so it never holds the table while it goes away.
  CloseTable();
  auto c = ShortLived();
  db.GetTableData(TableName).DeleteTable(*c, false);
}

void TORBLocalCursor::EmptyTable() {
  TORBDatabaseData& db = session_.Data();
  std::unique_lock<std::recursive_mutex> g = db.EnterAccess(session_.SessionNumber());
  if (!db.TableExists(TableName)) throw EORBException::Fmt(32028, "Table '%s' not found", TableName);
  // An open cursor empties through its own view and is then placed before the first record.
  if (isOpen_) {
    Access a(*this);
    table_->EmptyTable(tc_);
    tc_.Current = {};
    tc_.Bof = true;
    return;
  }
  // Otherwise a short-lived view opens the table; it is closed on both success and failure.
  auto c = ShortLived();
  TORBTableData& t = db.GetTableData(TableName);
  t.OpenTable(*c);
  try {
    t.EmptyTable(*c);
  } catch (...) {
    t.CloseTable(*c);
    throw;
  }
  t.CloseTable(*c);
}

void TORBLocalCursor::RenameTable(const std::string& newName) {
  TORBDatabaseData& db = session_.Data();
  std::unique_lock<std::recursive_mutex> g = db.EnterAccess(session_.SessionNumber());
  if (!db.TableExists(TableName)) throw EORBException::Fmt(32029, "Table '%s' not found", TableName);
  // Only the exact same name is refused. A name that SameName counts as this one skips the exists
  // check, which would otherwise find the table itself.
  if (newName == TableName) throw EORBException::Fmt(32030, "Cannot rename table '%s' into itself", TableName);
  if (!SameName(newName, TableName) && db.TableExists(newName))
    throw EORBException::Fmt(32031, "Table %s already exists", newName);
  CloseTable();
  auto c = ShortLived();
  db.GetTableData(TableName).RenameTable(newName, *c);
  // TableName follows only after the table has been renamed.
  TableName = newName;
}

void TORBLocalCursor::RenameField(const std::string& oldName, const std::string& newName) {
  Access a(*this);
  if (tableFields_.IndexOfName(oldName) < 0) throw EORBException::Fmt(32032, "Field '%s' not found", oldName);
  if (!SameName(oldName, newName) && tableFields_.IndexOfName(newName) >= 0)
    throw EORBException::Fmt(32033, "Cannot rename field '%s'. Field '%s' already exists", oldName, newName);
  // After the rename, the field and index copies are reloaded so names seen by the cursor match
  // the table.
  table_->RenameField(tc_.Session, oldName, newName);
  InitFieldDefs();
  indexes_.Assign(table_->Indexes());
}

const TORBIndexDefs& TORBLocalCursor::GetIndexDefs() {
  // While open the copy is refreshed from the table; when closed, the last copy is returned.
  if (table_) indexes_.Assign(table_->Indexes());
  return indexes_;
}

void TORBLocalCursor::AddIndex(const TORBIndexDef& def) {
  Access a(*this);
  if (table_->Indexes().IndexOfName(def.Name) >= 0)
    throw EORBException::Fmt(32034, "Cannot create index '%s'. Index already exists", def.Name);
  // The active index is remembered by name and selected again afterwards, because the new index
  // can shift index numbers; SetIndex looks the name up anew.
  const std::string active = indexName_;
  table_->AddIndex(def, tc_);
  indexes_.Assign(table_->Indexes());
  constraints_.Assign(table_->Constraints());
  SetIndex(active);
}

void TORBLocalCursor::DeleteIndex(const std::string& name) {
  Access a(*this);
  const int i = table_->Indexes().IndexOfName(name);
  if (i < 0) throw EORBException::Fmt(32035, "Cannot delete index '%s'. Index not found", name);
  // Deleting the active index leaves the cursor with no index.
  const std::string active = SameName(indexName_, name) ? std::string() : indexName_;
  table_->DeleteIndex(table_->Indexes()[static_cast<size_t>(i)].ObjectID, tc_);
  indexes_.Assign(table_->Indexes());
  constraints_.Assign(table_->Constraints());
  SetIndex(active);
}

void TORBLocalCursor::DeleteAllIndexes() {
  Access a(*this);
  // Drops the index selection first, then rescans after each delete, since the list changes. Each
  // pass deletes one non-temporary index (the last one found) until none remain; temporary indexes
  // stay.
  SetIndex("");
  for (;;) {
    int32_t id = -1;
    for (const TORBIndexDef& d : table_->Indexes().Items())
      if (!d.Temporary) id = d.ObjectID;
    if (id < 0) break;
    table_->DeleteIndex(id, tc_);
  }
  indexes_.Assign(table_->Indexes());
  constraints_.Assign(table_->Constraints());
}

std::string TORBLocalCursor::CreateTemporaryIndex(const std::vector<std::string>& fields,
                                                  const std::vector<std::string>& descending,
                                                  const std::vector<std::string>& caseInsensitive) {
  Access a(*this);
  std::vector<std::string> names;
  for (const std::string& f : fields) {
    // Names of visible fields stand for their table fields.
    const int v = visibleFields_.IndexOfName(f);
    names.push_back(v >= 0 ? tableFields_[static_cast<size_t>(TableFieldNo(v))].Name : f);
  }
  // Direction and case flags are matched against the caller's names, not the translated ones.
  // Whether the index was new is not reported; the caller gets its name either way.
  const auto [pos, made] = table_->GetTempIndex(tc_, names, Flags(fields, descending), Flags(fields, caseInsensitive));
  (void)made;
  indexes_.Assign(table_->Indexes());
  return table_->Indexes()[static_cast<size_t>(pos)].Name;
}

bool TORBLocalCursor::FindIndexForFields(const std::vector<std::string>& fields,
                                         const std::vector<std::string>& descending,
                                         const std::vector<std::string>& caseInsensitive) {
  Access a(*this);
  std::vector<std::string> dirs, cases;
  const std::vector<bool> desc = Flags(fields, descending), ci = Flags(fields, caseInsensitive);
  // Each field becomes "DESC"/"ASC" and "NO_CASE"/"CASE" for the lookup. Field names here are not
  // translated from visible names.
  for (size_t i = 0; i < fields.size(); ++i) {
    dirs.push_back(desc[i] ? "DESC" : "ASC");
    cases.push_back(ci[i] ? "NO_CASE" : "CASE");
  }
  const int32_t id = table_->Indexes().FindIndexByFields(fields, dirs, cases, tableFields_, tc_.Session);
  if (id < 0) return false;
  const int i = table_->Indexes().IndexOfObjectID(id);
  // An index counts only when it has exactly as many columns as fields given. For example, a
  // three-column index matching two fields as a prefix gives false.
  return i >= 0 && table_->Indexes()[static_cast<size_t>(i)].Columns.size() == fields.size();
}

// ---- records ----------------------------------------------------------------------

void TORBLocalCursor::CopyFieldValue(int fieldNo, bool byVisibleNo, TORBCursor& source, int sourceFieldNo) {
  auto* src = dynamic_cast<TORBLocalCursor*>(&source);
  if (!src || !RecordBuffer || !src->RecordBuffer) throw EORBException("Pointer is nil", 32036);
  const int to = byVisibleNo ? TableFieldNo(fieldNo) : fieldNo;
  const int from = byVisibleNo ? src->TableFieldNo(sourceFieldNo) : sourceFieldNo;
  CheckFieldNo(to);
  src->CheckFieldNo(from);
  const TORBFieldDef& tf = tableFields_[static_cast<size_t>(to)];
  const TORBFieldDef& sf = src->tableFields_[static_cast<size_t>(from)];
  // A null non-BLOB source nulls the target. A null BLOB source falls through, since BLOB nulls
  // are handled by the branch below.
  if (FieldIsNull(src->RecordBuffer, static_cast<size_t>(from)) && !IsBlobStorage(sf.BaseFieldType)) {
    SetFieldNull(RecordBuffer, static_cast<size_t>(to), true);
    return;
  }
  if (IsBlobStorage(tf.BaseFieldType) || IsBlobStorage(sf.BaseFieldType)) {
    // A null BLOB source gives the target an empty BLOB value when it is a BLOB field, and null
    // otherwise.
    if (IsBlobStorage(sf.BaseFieldType) && FieldIsNull(src->RecordBuffer, static_cast<size_t>(from))) {
      if (IsBlobStorage(tf.BaseFieldType)) SetBlobValue(to, {});
      else SetFieldNull(RecordBuffer, static_cast<size_t>(to), true);
      return;
    }
    std::vector<uint8_t> bytes;
    // BLOB bytes go to a text target as a string, and a non-BLOB source reaches a BLOB target as
    // the bytes of its string form.
    if (IsBlobStorage(sf.BaseFieldType)) {
      bytes = src->GetBlobValue(from);
    } else {
      const TORBVariant v = src->GetFieldValue(from, false);
      const std::string s = v.AsString();
      bytes.assign(s.begin(), s.end());
    }
    if (IsBlobStorage(tf.BaseFieldType)) {
      SetBlobValue(to, bytes);
    } else {
      TORBVariant v;
      v.SetString(std::string(bytes.begin(), bytes.end()));
      SetFieldValue(to, false, v);
    }
    return;
  }
  // Fields of the same type and size are copied byte for byte and marked not null; other pairs
  // convert through a variant.
  if (tf.BaseFieldType == sf.BaseFieldType && tf.MemoryDataSize == sf.MemoryDataSize) {
    std::memcpy(RecordBuffer + tf.MemoryOffset, src->RecordBuffer + sf.MemoryOffset,
                static_cast<size_t>(tf.MemoryDataSize));
    SetFieldNull(RecordBuffer, static_cast<size_t>(to), false);
    return;
  }
  SetFieldValue(to, false, src->GetFieldValue(from, false));
}

void TORBLocalCursor::InitRecordBuffer(uint8_t* buffer, bool applyDefaults) {
  TORBTableData& t = Table();
  // The whole buffer, bookmark area included, starts zeroed.
  std::memset(buffer, 0, static_cast<size_t>(RecordBufferSize()));
  // With defaults, a non-temporary table's blank record is copied in, cut to dataSize_. Otherwise
  // every null bit is set (0xFF) and the BLOB fields are cleared, so all fields start null.
  if (applyDefaults && !t.IsTemporary()) {
    std::lock_guard<std::recursive_mutex> g(t.Lock());
    const std::vector<uint8_t> blank = t.NewRecord();
    std::memcpy(buffer, blank.data(), std::min(blank.size(), static_cast<size_t>(dataSize_)));
  } else {
    std::memset(buffer, 0xFF, static_cast<size_t>(firstValueOffset_));
    ClearBlobFields(tableFields_, buffer);
  }
}

void TORBLocalCursor::ReleaseRecordBuffer(uint8_t* buffer) {
  if (table_ && buffer) table_->ReleaseBlobs(buffer, true);
}

int64_t TORBLocalCursor::GetRecordCount() {
  Access a(*this);
  // A restricted cursor counts only the records its restriction accepts; otherwise the table's own
  // count is used.
  return IsRestricted() ? table_->CursorRecordCount(tc_) : table_->RecordCount();
}

void TORBLocalCursor::RefreshStaleKey() {
  // keepCopy_ only lasts for one read: it is cleared on every call, whether or not it is used.
  const bool keep = keepCopy_;
  keepCopy_ = false;
  // Nothing is done when the copy is current or when there is no current record (page number below
  // 0).
  if (!stale_ || tc_.Current.PageNo < 0) return;
  // The copy is trusted only when GotoBookmark returned to the record already held, the table's
  // change counter matches the one read at that time, and no other process can write the file.
  if (keep && copyStamp_ == table_->ChangeCounter() && !MultiUserDisk()) {
    stale_ = false;
    return;
  }
  // Index positions are found by the current record's key: the table's copy
  // must be the stored record, whatever the owner did with its buffer or
  // whichever record was read last.
  std::vector<uint8_t> stored;
  // If the stored record cannot be read, the copy stays marked stale and the table's move works
  // from it as it is.
  if (!table_->ReadStoredRecord(tc_, tc_.Current, stored)) return;
  tc_.Record = std::move(stored);
  stale_ = false;
}

int TORBLocalCursor::GetRecord(int mode) {
  Access a(*this);
  // Reading the current record again does not reload the stored copy; only moves do.
  if (mode != nmCurrent) RefreshStaleKey();
  int r = table_->GetRecord(tc_, mode);
  if (r == grFound) {
    stale_ = false;
    // The change counter noted here is what RefreshStaleKey compares against before keeping the
    // copy.
    copyStamp_ = table_->ChangeCounter();
    TableToBuffer();
  }
  // Running off an end is named after the direction (an empty table has both ends at once).
  if (mode == nmPrior && r == grEOF) r = grBOF;
  if (mode == nmNext && r == grBOF) r = grEOF;
  return r;
}

size_t TORBLocalCursor::ReadRecords(std::vector<uint8_t>& out, size_t max) {
  Access a(*this);
  return table_->ReadRecords(tc_, out, max);
}

void TORBLocalCursor::SetRecNo(int64_t recNo) {
  Access a(*this);
  table_->SetRecNo(tc_, recNo);
}

int64_t TORBLocalCursor::GetRecNo() {
  Access a(*this);
  // With no current record the answer is -1, without asking the table.
  if (tc_.Current.PageNo < 0) return -1;
  RefreshStaleKey();
  return table_->GetRecNo(tc_);
}

void TORBLocalCursor::First() {
  // Only the position changes, with no table access or lock; the next GetRecord moves from before
  // the first or after the last record.
  tc_.Current = {};
  tc_.Bof = true;
  tc_.Eof = false;
}

void TORBLocalCursor::Last() {
  tc_.Current = {};
  tc_.Bof = false;
  tc_.Eof = true;
}

// ---- changes ---------------------------------------------------------------------

bool TORBLocalCursor::LockRecordWithin(TORBRecordID id) {
  const auto start = std::chrono::steady_clock::now();
  // Each try asks once without waiting, with sleeps in between. The loop ends at RecordTries tries
  // or once RecordTotalMs has passed. For example, with 5 tries it sleeps at most 4 times.
  for (int attempt = 0; attempt < TORBCursorRetry::RecordTries; ++attempt) {
    if (table_->LockRecord(tc_.Session, id, 1, 0)) return true;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (attempt + 1 >= TORBCursorRetry::RecordTries || waited.count() >= TORBCursorRetry::RecordTotalMs) break;
    SleepMs(TORBCursorRetry::RecordDelayMs);
  }
  return false;
}

void TORBLocalCursor::ReleaseEditLocks(TORBRecordID id, bool tableLock) {
  // The table lock is released only when asked, using the kind Edit recorded for it.
  table_->UnlockRecord(tc_.Session, id);
  if (tableLock) table_->UnlockTable(tc_.Session, editTableKind_);
  editLocked_ = false;
}

void TORBLocalCursor::Edit() {
  LastErrorCode = crcOK;
  LastErrorText.clear();
  // Temporary tables cannot be edited; the code is reported and nothing is locked.
  if (Table().IsTemporary()) {
    LastErrorCode = crcTemporaryUpdate;
    return;
  }
  SyncSession();
  // The record to lock is the one whose bookmark sits in the owner's buffer.
  const TORBRecordID id = BookmarkOf(RecordBuffer, dataSize_);
  // Single-user: nothing to lock; staleness shows at Post.
  if (!MultiUserDisk()) return;
  // Locks are taken outside the table section: waiting inside it would keep
  // the holder from finishing.
  const int kind = tc_.InTransaction ? lkModify : lkRecordLocks;
  if (!table_->LockTable(tc_.Session, kind, TORBCursorRetry::EditTableTries, TORBCursorRetry::EditTableDelayMs)) {
    LastErrorCode = crcTableLocked;
    return;
  }
  if (!LockRecordWithin(id)) {
    table_->UnlockTable(tc_.Session, kind);
    LastErrorCode = crcRecordLocked;
    return;
  }
  editLocked_ = true;
  editTableKind_ = kind;
  editRecord_ = id;
  // The stored record is reread after locking and compared with the buffer. A missing record (or a
  // read that throws) reports deleted, and a difference reports modified.
  std::vector<uint8_t> stored;
  bool found = false;
  try {
    Access a(*this);
    found = table_->ReadStoredRecord(tc_, id, stored);
  } catch (const EORBException&) {
    found = false;
  }
  if (!found) LastErrorCode = crcDeletedOnUpdate;
  else if (!RecordBuffersEqual(tableFields_, stored.data(), RecordBuffer, static_cast<size_t>(dataSize_)))
    LastErrorCode = crcModifiedOnUpdate;
  // On either failure both locks are released. On success they stay held until Post, Cancel or
  // CloseTable releases them.
  if (LastErrorCode != crcOK) ReleaseEditLocks(id, true);
}

void TORBLocalCursor::Post(bool isInsert) {
  LastErrorCode = crcOK;
  LastErrorText.clear();
  TORBTableData& t = Table();
  SyncSession();
  const bool multi = MultiUserDisk();
  // Posting takes the table for modify inside a transaction and for commit outside one, retrying
  // PostTableTries times with PostSleepMs between.
  const int kind = tc_.InTransaction ? lkModify : lkCommit;
  bool tableLocked = false;
  if (multi) {
    for (int attempt = 0; attempt < TORBCursorRetry::PostTableTries && !tableLocked; ++attempt) {
      tableLocked = t.LockTable(tc_.Session, kind, 1, 0);
      if (!tableLocked && attempt + 1 < TORBCursorRetry::PostTableTries) SleepMs(TORBCursorRetry::PostSleepMs);
    }
    if (!tableLocked) LastErrorCode = crcTableLocked;
  }
  if (LastErrorCode == crcOK) {
    try {
      Access a(*this);
      if (isInsert) {
        try {
          BufferToTable();
          // Written, non-read BLOB streams are stored into the table's copy before the insert, so
          // the new record carries their values. Writable streams are then dropped.
          for (auto& s : openBlobs_)
            if (s->Mode != bomRead && s->Stream->Written()) t.StoreBlobStream(tc_, *s->Stream);
          FreeBlobs(true);
          t.InsertRecord(tc_);
          stale_ = false;
          // The buffer receives the new record's bookmark with the inserted flag.
          TableToBuffer(bfInserted);
        } catch (const EORBException& e) {
          LastErrorCode = crcException;
          LastErrorText = e.Message();
        }
      } else if (t.IsTemporary()) {
        LastErrorCode = crcTemporaryUpdate;
      } else {
        // An update is checked against OldRecordBuffer, the values before editing, when it is
        // given; without it there is no modified check.
        const TORBRecordID id = BookmarkOf(RecordBuffer, dataSize_);
        std::vector<uint8_t> stored;
        if (!t.ReadStoredRecord(tc_, id, stored)) {
          LastErrorCode = crcDeletedOnUpdate;
        } else if (OldRecordBuffer &&
                   !RecordBuffersEqual(tableFields_, stored.data(), OldRecordBuffer, static_cast<size_t>(dataSize_))) {
          LastErrorCode = crcModifiedOnUpdate;
        } else {
          try {
            BufferToTable();
            for (auto& s : openBlobs_)
              if (s->Mode != bomRead && s->Stream->Written()) t.StoreBlobStream(tc_, *s->Stream);
            FreeBlobs(true);
            tc_.Current = id;
            t.UpdateRecord(tc_);
            stale_ = false;
            TableToBuffer(bfCurrent);
          } catch (const EORBException& e) {
            LastErrorCode = crcException;
            LastErrorText = e.Message();
            // When the write throws, the table's copy goes back to the stored record so later
            // moves use its real key.
            tc_.Record = stored;
            stale_ = false;
          }
        }
      }
    } catch (const EORBException& e) {
      // Failures before the write, such as taking the locks or reading the stored record, report
      // add or update failed.
      LastErrorCode = isInsert ? crcAddFailed : crcUpdateFailed;
      LastErrorText = e.Message();
    }
  }
  if (multi) {
    // Edit locks are released unless the write itself threw, in which case they stay held.
    if (!isInsert && editLocked_ && LastErrorCode != crcException) ReleaseEditLocks(editRecord_, true);
    if (tableLocked) t.UnlockTable(tc_.Session, kind);
  }
}

void TORBLocalCursor::Delete() {
  LastErrorCode = crcOK;
  LastErrorText.clear();
  TORBTableData& t = Table();
  SyncSession();
  // Temporary tables refuse deletes, with no locks taken.
  if (t.IsTemporary()) {
    LastErrorCode = crcTemporaryDelete;
    return;
  }
  const TORBRecordID id = BookmarkOf(RecordBuffer, dataSize_);
  const bool multi = MultiUserDisk();
  const int kind = tc_.InTransaction ? lkModify : lkCommit;
  bool tableLocked = false, recordLocked = false;
  // Multi-user deletes take the table lock with retries, then the record lock. Failing either
  // reports locked, and a table lock already taken is released.
  if (multi) {
    for (int attempt = 0; attempt < TORBCursorRetry::DeleteTableTries && !tableLocked; ++attempt) {
      tableLocked = t.LockTable(tc_.Session, kind, 1, 0);
      if (!tableLocked && attempt + 1 < TORBCursorRetry::DeleteTableTries) SleepMs(TORBCursorRetry::DeleteSleepMs);
    }
    if (!tableLocked) {
      LastErrorCode = crcTableLocked;
      return;
    }
    recordLocked = LockRecordWithin(id);
    if (!recordLocked) {
      t.UnlockTable(tc_.Session, kind);
      LastErrorCode = crcRecordLocked;
      return;
    }
  }
  try {
    Access a(*this);
    std::vector<uint8_t> stored;
    if (!t.ReadStoredRecord(tc_, id, stored)) {
      LastErrorCode = crcDeletedOnDelete;
    } else if (!RecordBuffersEqual(tableFields_, stored.data(), RecordBuffer, static_cast<size_t>(dataSize_))) {
      LastErrorCode = crcModifiedOnDelete;
    } else {
      // The table deletes by the current position and the stored record's keys, so both are set
      // from the bookmark first.
      tc_.Current = id;
      tc_.Record = std::move(stored);
      t.DeleteRecord(tc_);
      stale_ = false;
    }
  } catch (const EORBException& e) {
    LastErrorCode = crcDeleteFailed;
    LastErrorText = e.Message();
  }
  if (recordLocked) t.UnlockRecord(tc_.Session, id);
  if (tableLocked) t.UnlockTable(tc_.Session, kind);
}

void TORBLocalCursor::Cancel(bool wasInsert) {
  LastErrorCode = crcOK;
  LastErrorText.clear();
  if (!table_) return;
  std::unique_lock<std::recursive_mutex> g = Database().EnterAccess(session_.SessionNumber());
  // Writable streams are dropped, and BLOB values written into the buffer but never posted are
  // released.
  FreeBlobs(true);
  // Values written and never posted go with the buffer's descriptors.
  if (RecordBuffer) table_->ReleaseBlobs(RecordBuffer, true);
  // Edit locks exist only for an edit, so a cancelled insert leaves them alone.
  if (!wasInsert && editLocked_) ReleaseEditLocks(editRecord_, true);
}

// ---- restrictions -----------------------------------------------------------------

bool TORBLocalCursor::IsRestricted() const {
  return filterExpr_ || callback_ || hasRangeStart_ || hasRangeEnd_;
}

void TORBLocalCursor::ApplyRestriction() {
  // With nothing left to restrict, the filter object is dropped and the table reads unfiltered.
  if (!IsRestricted()) {
    restriction_.reset();
    table_->SetFilter(tc_, nullptr);
    return;
  }
  // The filter object is reused; Prepare rereads the index and range bounds each time.
  if (!restriction_) restriction_ = std::make_unique<Restriction>(*this);
  restriction_->Prepare();
  table_->SetFilter(tc_, restriction_.get());
}

void TORBLocalCursor::SetFilter(const std::string& text, bool caseInsensitive, bool partialCompare) {
  Access a(*this);
  // The old filter goes first. If the new text fails to parse, the cursor is left unfiltered by
  // expression, not with the previous filter, and the error is rethrown.
  filterExpr_.reset();
  try {
    filterExpr_ = std::make_unique<TORBExpressionFilter>(*table_, tc_, text, caseInsensitive, partialCompare);
  } catch (...) {
    ApplyRestriction();
    throw;
  }
  ApplyRestriction();
}

void TORBLocalCursor::SetFilterCondition(TORBExprNodePtr condition) {
  Access a(*this);
  filterExpr_.reset();
  try {
    // Same rule as SetFilter: a condition that fails to build leaves no expression filter.
    filterExpr_ = std::make_unique<TORBExpressionFilter>(*table_, tc_, std::move(condition));
  } catch (...) {
    ApplyRestriction();
    throw;
  }
  ApplyRestriction();
}

void TORBLocalCursor::ClearFilter() {
  Access a(*this);
  filterExpr_.reset();
  ApplyRestriction();
}

void TORBLocalCursor::SetFilterCallback(std::function<bool(const uint8_t*)> callback) {
  Access a(*this);
  // An empty function turns the callback off, since IsRestricted tests it as a boolean.
  callback_ = std::move(callback);
  ApplyRestriction();
}

void TORBLocalCursor::SetRange(const uint8_t* start, const uint8_t* end, bool startExclusive, bool endExclusive,
                               int startFieldCount, int endFieldCount) {
  Access a(*this);
  // A null bound removes that side of the range. Each given bound is copied as dataSize_ bytes of
  // a record image, so the caller's buffer need not outlive the call.
  hasRangeStart_ = start != nullptr;
  hasRangeEnd_ = end != nullptr;
  if (start) rangeStart_.assign(start, start + dataSize_);
  if (end) rangeEnd_.assign(end, end + dataSize_);
  rangeStartExclusive_ = startExclusive;
  rangeEndExclusive_ = endExclusive;
  rangeStartFields_ = startFieldCount;
  rangeEndFields_ = endFieldCount;
  ApplyRestriction();
}

void TORBLocalCursor::ClearRange() {
  Access a(*this);
  // The bound images are kept, but no longer used once the flags are off.
  hasRangeStart_ = hasRangeEnd_ = false;
  ApplyRestriction();
}

// ---- searches ---------------------------------------------------------------------

bool TORBLocalCursor::Locate(const std::string& keyFields, const std::vector<TORBVariant>& keyValues,
                             bool caseInsensitive, bool partialKey) {
  Access a(*this);
  // On a match the table's position moves and the found record is copied into the owner's buffer;
  // on no match the buffer is untouched.
  TORBExpressionFilter condition(*table_, tc_, keyFields, keyValues, caseInsensitive, partialKey);
  if (!table_->Locate(tc_, condition)) return false;
  TableToBuffer();
  return true;
}

bool TORBLocalCursor::LocateField(const std::string& fieldName, int comparisonKind, const TORBVariant& value) {
  Access a(*this);
  TORBExpressionFilter condition(*table_, tc_, fieldName, comparisonKind, value);
  if (!table_->Locate(tc_, condition)) return false;
  TableToBuffer();
  return true;
}

bool TORBLocalCursor::FindKey(const uint8_t* keyBuffer, int comparisonKind) {
  Access a(*this);
  if (tc_.ActiveIndex < 0) throw EORBException("No index is active for a key search", 32038);
  const TORBIndexDef& def = table_->Indexes()[static_cast<size_t>(tc_.ActiveIndex)];
  // The number of key columns in use is read from the key buffer at dataSize_+2. Zero, negative,
  // or more than the index has means all columns. For example, a count of 5 on a 3-column index
  // uses 3.
  int count = GetLE<int32_t>(keyBuffer + dataSize_ + 2);
  if (count <= 0 || static_cast<size_t>(count) > def.Columns.size()) count = static_cast<int>(def.Columns.size());
  std::vector<TORBVariant> values;
  for (int i = 0; i < count; ++i) {
    const int f = tableFields_.IndexOfName(def.Columns[static_cast<size_t>(i)].FieldName);
    if (f < 0) throw EORBException::Fmt(32039, "Field '%s' not found", def.Columns[static_cast<size_t>(i)].FieldName);
    // Each key value is read from the key buffer by the table field of that index column.
    values.push_back(ReadFieldValue(tableFields_, static_cast<size_t>(f), keyBuffer));
  }
  if (!table_->FindRecordByCondition(tc_, comparisonKind, values)) return false;
  TableToBuffer();
  return true;
}

// ---- BLOBs -----------------------------------------------------------------------

TORBStream& TORBLocalCursor::OpenBlob(bool inInsert, bool inEdit, bool, int mode, int fieldNo) {
  const int field = fieldNo - 1;
  CheckFieldNo(field);
  const TORBFieldDef& f = tableFields_[static_cast<size_t>(field)];
  if (!IsBlobStorage(f.BaseFieldType))
    throw EORBException::Fmt(32040, "Field '%s' is not a BLOB field", f.Name);
  // Writers need insert or edit mode, and only one writer may be open per field; readers are not
  // limited.
  if (mode != bomRead) {
    if (!inInsert && !inEdit) throw EORBException("Dataset not in edit or insert mode", 32041);
    for (const auto& s : openBlobs_)
      if (s->FieldNo == field && s->Mode != bomRead)
        throw EORBException::Fmt(32042, "BLOB field already opened. FieldNo = %d, FieldName = %s", fieldNo, f.Name);
  }
  // A pure write (bomWrite) does not read the old value, so only other modes take a read lock in
  // multi-user files. The lock is held only while the stream opens.
  const bool lockRead = MultiUserDisk() && mode != bomWrite;
  SyncSession();
  if (lockRead &&
      !table_->LockTable(tc_.Session, lkRead, TORBCursorRetry::BlobTableTries, TORBCursorRetry::BlobTableDelayMs))
    throw EORBException("Table is locked", 32043);
  auto s = std::make_unique<OpenStream>();
  s->FieldNo = field;
  s->Mode = mode;
  try {
    Access a(*this);
    // The table opens the stream against the buffer's record, so the buffer's BLOB descriptor is
    // handed over first.
    BufferToTable();
    s->Stream = table_->OpenBlobStream(tc_, static_cast<size_t>(field), mode == bomWrite);
  } catch (...) {
    if (lockRead) table_->UnlockTable(tc_.Session, lkRead);
    throw;
  }
  if (lockRead) table_->UnlockTable(tc_.Session, lkRead);
  openBlobs_.push_back(std::move(s));
  // The stream is owned by openBlobs_; the returned reference lasts until CloseBlob, FreeBlobs,
  // Post, Cancel or CloseTable drops it.
  return *openBlobs_.back()->Stream;
}

void TORBLocalCursor::CloseBlob(int fieldNo) {
  const int field = fieldNo - 1;
  for (size_t i = 0; i < openBlobs_.size();) {
    OpenStream& s = *openBlobs_[i];
    if (s.FieldNo != field) {
      ++i;
      continue;
    }
    // A written writer is stored into the table's copy, and the updated record, with its new
    // descriptor, is copied back to the owner's buffer.
    if (s.Mode != bomRead && s.Stream->Written()) {
      Access a(*this);
      BufferToTable();
      table_->StoreBlobStream(tc_, *s.Stream);
      std::memcpy(RecordBuffer, tc_.Record.data(), static_cast<size_t>(dataSize_));
    }
    // Every stream on the field is closed; the index is not advanced after an erase.
    openBlobs_.erase(openBlobs_.begin() + static_cast<long>(i));
  }
}

void TORBLocalCursor::FreeBlobs(bool onlyWritable) {
  for (size_t i = 0; i < openBlobs_.size();) {
    // With onlyWritable, readers stay open; otherwise every stream is dropped.
    if (!onlyWritable || openBlobs_[i]->Mode != bomRead) openBlobs_.erase(openBlobs_.begin() + static_cast<long>(i));
    else ++i;
  }
}

void TORBLocalCursor::ScanIndex(int index, const std::function<int(const uint8_t*, TORBRecordID)>& fn,
                                const std::function<bool(const uint8_t*, const uint8_t*, int)>& wholeLeaf,
                                const uint8_t* from) {
  Access a(*this);
  table_->ScanIndex(tc_, static_cast<size_t>(index), fn, wholeLeaf, from);
}

const TORBRecordKeyRef& TORBLocalCursor::IndexKeys(int index) {
  Access a(*this);
  return table_->Index(static_cast<size_t>(index)).KeyRef();
}

// Reads into scratch_, so the table's current position and copy stay as they were. The buffer gets
// the record with its id and the current flag.
bool TORBLocalCursor::ReadRecordAt(TORBRecordID id) {
  if (!RecordBuffer) throw EORBException("Pointer is nil", 32022);
  Access a(*this);
  if (!table_->ReadStoredRecord(tc_, id, scratch_)) return false;
  std::memcpy(RecordBuffer, scratch_.data(), static_cast<size_t>(dataSize_));
  SetBookmark(RecordBuffer, dataSize_, id, bfCurrent);
  return true;
}

std::vector<uint8_t> TORBLocalCursor::GetBlobValue(int fieldNo) {
  CheckFieldNo(fieldNo);
  // A null BLOB reads as empty.
  if (FieldIsNull(RecordBuffer, static_cast<size_t>(fieldNo))) return {};
  Access a(*this);
  std::vector<uint8_t> plain;
  if (table_->ReadPlainBlobValue(tc_.Session, RecordBuffer, static_cast<size_t>(fieldNo), plain)) return plain;
  // Read through a scratch view, so the table's copy of the current record stays as it is.
  TORBTableCursor scratch;
  scratch.Session = tc_.Session;
  scratch.Record.assign(RecordBuffer, RecordBuffer + dataSize_);
  return table_->GetBlobValue(scratch, static_cast<size_t>(fieldNo));
}

void TORBLocalCursor::SetBlobValue(int fieldNo, const std::vector<uint8_t>& value) {
  CheckFieldNo(fieldNo);
  Access a(*this);
  TORBTableCursor scratch;
  scratch.Session = tc_.Session;
  scratch.Record.assign(RecordBuffer, RecordBuffer + dataSize_);
  // The table writes the value into the scratch record, and the updated record, with its new
  // descriptor, goes back to the buffer. The table's current copy is not touched.
  table_->SetBlobValue(scratch, static_cast<size_t>(fieldNo), value);
  std::memcpy(RecordBuffer, scratch.Record.data(), static_cast<size_t>(dataSize_));
}

int64_t TORBLocalCursor::GetLastAutoIncValue(int fieldNo) {
  CheckFieldNo(fieldNo);
  Access a(*this);
  return table_->GetLastAutoincValue(tc_, static_cast<size_t>(fieldNo), false);
}

void TORBLocalCursor::RaiseLastAutoIncValue(int fieldNo, int64_t value) {
  CheckFieldNo(fieldNo);
  Access a(*this);
  table_->RaiseLastAutoincValue(tc_, static_cast<size_t>(fieldNo), value);
}

// ---- statements ---------------------------------------------------------------------

void TORBLocalCursor::BeginStatement() {
  // Inside a transaction a statement simply joins it; only work outside one is committed or rolled
  // back as a statement.
  if (!session_.InTransaction()) statementPending_ = true;
}

void TORBLocalCursor::CommitStatement() {
  // The commit happens only when the session is still outside a transaction; pending is cleared
  // either way.
  if (statementPending_ && !session_.InTransaction()) {
    Access a(*this);
    db_->Commit(tc_.Session);
  }
  statementPending_ = false;
}

void TORBLocalCursor::RollbackStatement() {
  if (statementPending_ && !session_.InTransaction()) {
    Access a(*this);
    db_->Rollback(tc_.Session);
  }
  statementPending_ = false;
}

// ---- positions and bookmarks ----------------------------------------------------------

void TORBLocalCursor::SetIndex(const std::string& name) {
  Access a(*this);
  // An empty or unknown name leaves the cursor with no index and an empty name.
  const int i = name.empty() ? -1 : table_->IndexNumber(name);
  indexName_ = i < 0 ? std::string() : name;
  indexID_ = i < 0 ? -1 : table_->Indexes()[static_cast<size_t>(i)].ObjectID;
  // Reselecting the active index keeps its cache and position.
  if (i == tc_.ActiveIndex) return;
  tc_.ActiveIndex = i;
  tc_.Cache = {};
  // The range keys are built on the active index, so they are prepared anew while the position is
  // kept.
  if (hasRangeStart_ || hasRangeEnd_) {
    // A range belongs to the index it was set on; keep the position.
    const TORBCursorPosition p = SavePosition();
    ApplyRestriction();
    RestorePosition(p);
  }
}

TORBCursorPosition TORBLocalCursor::SavePosition() const { return {tc_.Bof, tc_.Eof, tc_.Current}; }

void TORBLocalCursor::RestorePosition(const TORBCursorPosition& p) {
  // The position is restored without reading, so the next move reloads the stored record.
  stale_ = true;
  keepCopy_ = false;
  tc_.Bof = p.IsBOF;
  tc_.Eof = p.IsEOF;
  tc_.Current = p.Id;
}

void TORBLocalCursor::GotoBookmark(TORBRecordID id) {
  // Back to the record the cursor stands on (a dataset syncs before each
  // step): the table's copy may still be the stored record; the next read
  // checks that nothing changed in the table since.
  keepCopy_ = !stale_ && !tc_.Bof && !tc_.Eof && id == tc_.Current;
  stale_ = true;
  tc_.Current = id;
  tc_.Bof = tc_.Eof = false;
}

bool TORBLocalCursor::BookmarkValid(TORBRecordID id) {
  Access a(*this);
  const TORBCursorPosition p = SavePosition();
  // Both the position and the table's copy are saved and put back, so testing a bookmark leaves
  // the cursor as it was.
  const std::vector<uint8_t> record = tc_.Record;
  GotoBookmark(id);
  bool ok = false;
  try {
    // A negative page number is invalid without a read, and a read that throws counts as invalid.
    ok = id.PageNo >= 0 && table_->GetRecord(tc_, nmCurrent) == grFound;
  } catch (const EORBException&) {
    ok = false;
  }
  RestorePosition(p);
  tc_.Record = record;
  return ok;
}

int TORBLocalCursor::CompareBookmarks(TORBRecordID a, TORBRecordID b) {
  Access g(*this);
  const TORBCursorPosition p = SavePosition();
  const std::vector<uint8_t> record = tc_.Record;
  // An unreadable bookmark numbers -1, so it sorts before every readable one. Two unreadable
  // bookmarks compare equal.
  const auto numberOf = [&](TORBRecordID id) -> int64_t {
    GotoBookmark(id);
    try {
      if (id.PageNo < 0 || table_->GetRecord(tc_, nmCurrent) != grFound) return -1;
      return table_->GetRecNo(tc_);
    } catch (const EORBException&) {
      return -1;
    }
  };
  const int64_t na = numberOf(a), nb = numberOf(b);
  RestorePosition(p);
  tc_.Record = record;
  // For example, record numbers 5 and -1 give 1, and equal numbers give 0.
  return na == nb ? 0 : na > nb ? 1 : -1;
}

std::vector<std::string> TORBLocalCursor::CheckTable() {
  Access a(*this);
  // Returns the table's own check results for this session.
  return table_->Check(tc_.Session);
}

}  // namespace orb
