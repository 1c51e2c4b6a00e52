// Table data operations common to every store. A record operation checks
// what can refuse it first (constraints, key conflicts), then changes pages;
// any failure after that puts back every page the operation touched and the
// in-memory counts (the variant decides how), so no half-done record, index
// entry or BLOB survives.
#include "tables/ORBTableData.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "orb/ORBExcept.h"
#include "orb/ORBText.h"
#include "storage/ORBPageManager.h"
#include "storage/ORBTempEngine.h"
#include "tables/ORBIndexBuild.h"
#include "tables/ORBTypes.h"

namespace orb {

// Only the name is set here. Records() throws until a record store is attached, and CurrentState
// needs the managers that CreateSharedManagers makes.
TORBTableData::TORBTableData(std::string name) : name_(std::move(name)) {}

TORBTableData::~TORBTableData() = default;

// Operations call this bare, with the result unused, as their precondition check: without a store
// they fail with 20135 before touching anything.
TORBTableRecordStore& TORBTableData::Records() {
  if (!records_) throw EORBException("Nil pointer occured", 20135);
  return *records_;
}

// Both answer 0 without a store, so they can be called before the store exists. ChangeCounter is
// the stamp that bitmaps and temporary indexes are compared against to tell whether they are
// behind.
int64_t TORBTableData::RecordCount() const { return records_ ? records_->RecordCount() : 0; }
int32_t TORBTableData::ChangeCounter() const { return records_ ? records_->ChangeCounter() : 0; }

// Rebuilds the metadata from scratch: every field, index and constraint gets a fresh ObjectID, and
// indexes start with no root page (-1) and as stored, never temporary. Constraints given by name
// are then bound to those ids. Only primary, unique, not-null and check constraints are accepted;
// anything else throws 20129.
void TORBTableData::DefineTable(const TORBFieldDefs& fields, const TORBIndexDefs& indexes,
                                const TORBConstraintDefs& constraints) {
  meta_ = TORBTableMetaData{};
  meta_.Fields.Assign(fields);
  for (size_t i = 0; i < meta_.Fields.Count(); ++i) meta_.Fields[i].ObjectID = NewObjectID();
  // Offsets are computed once the field list is final; NewRecord and ReadRecords size their
  // buffers from the resulting MemoryRecordSize.
  meta_.Fields.ComputeOffsets();
  meta_.Indexes.Assign(indexes);
  for (size_t i = 0; i < meta_.Indexes.Count(); ++i) {
    meta_.Indexes[i].ObjectID = NewObjectID();
    meta_.Indexes[i].RootPageNo = -1;
    meta_.Indexes[i].Temporary = false;
  }
  // Unnamed constraints get their names first: the list refuses two of one name.
  TORBConstraintDefs named;
  for (const TORBConstraintDef& c : constraints.Items()) named.Add(c);
  NameConstraints(named, name_);
  meta_.Constraints.Assign(named);
  for (size_t i = 0; i < meta_.Constraints.Count(); ++i) {
    const uint8_t t = meta_.Constraints[i].ConstraintType;
    if (t != ctPrimary && t != ctUnique && t != ctNotNull && t != ctCheck)
      throw EORBException("Not implemented yet", 20129);
    meta_.Constraints[i].ObjectID = NewObjectID();
    // References by name are bound to the ids just given out.
    TORBConstraintDef& con = meta_.Constraints[i];
    // Not-null and check constraints name a field, and an unknown field throws 30343. Primary and
    // unique constraints name an index (20018 if unknown) plus columns; a column whose name
    // matches no field keeps the ID it came with.
    if (t == ctNotNull || t == ctCheck) {
      const int f = meta_.Fields.IndexOfName(con.Object.Name);
      if (f < 0) throw EORBException::Fmt(30343, "Field '%s' not found", con.Object.Name);
      con.Object.ID = meta_.Fields[static_cast<size_t>(f)].ObjectID;
    } else {
      const int x = meta_.Indexes.IndexOfName(con.Object.Name);
      if (x < 0) throw EORBException("Index not found", 20018);
      con.Object.ID = meta_.Indexes[static_cast<size_t>(x)].ObjectID;
      for (TORBConstraintRef& col : con.Columns) {
        const int f = meta_.Fields.IndexOfName(col.Name);
        if (f >= 0) col.ID = meta_.Fields[static_cast<size_t>(f)].ObjectID;
      }
    }
  }
  // A unique or primary index brings its constraint.
  for (size_t i = 0; i < meta_.Indexes.Count(); ++i) {
    const TORBIndexDef& ix = meta_.Indexes[i];
    if (!ix.Unique && !ix.Primary) continue;
    bool covered = false;
    for (const TORBConstraintDef& c : meta_.Constraints.Items()) covered |= c.Object.ID == ix.ObjectID;
    if (covered) continue;
    TORBConstraintDef c;
    c.Name = IndexConstraintName(ix);
    c.ObjectID = NewObjectID();
    c.ConstraintType = ix.Primary ? ctPrimary : ctUnique;
    c.Object = {ix.Name, ix.ObjectID};
    for (const TORBIndexColumn& col : ix.Columns) {
      const int f = meta_.Fields.IndexOfName(col.FieldName);
      c.Columns.push_back({col.FieldName, f >= 0 ? meta_.Fields[static_cast<size_t>(f)].ObjectID : -1});
    }
    meta_.Constraints.Add(c);
  }
  // Runs again over the whole list so the constraints added by the loop above go through the same
  // naming as the declared ones.
  NameConstraints(meta_.Constraints, name_);
}

// BLOB managers exist only when at least one field uses BLOB storage; otherwise blobs_ and
// blobIndex_ stay null and every BLOB method below throws. A saved BlobState, when present,
// restores the BLOB index root. Index objects are made before the field manager.
void TORBTableData::CreateSharedManagers() {
  hasBlobs_ = false;
  for (const TORBFieldDef& f : meta_.Fields.Items()) hasBlobs_ |= IsBlobStorage(f.BaseFieldType);
  if (hasBlobs_) {
    blobIndex_ = std::make_unique<TORBBTreeBlobPageIndex>(BlobPages());
    blobs_ = std::make_unique<TORBDiskBlobManager>(BlobPages(), meta_.Fields, *blobIndex_);
    if (!meta_.BlobState.empty()) blobs_->ReadIndexRoot(meta_.BlobState);
  }
  MakeIndexObjects();
  fieldManager_ = std::make_unique<TORBFieldManager>(meta_.Fields);
}

// The index objects go first: they were built over the page managers (including tempPages_) that
// are reset below.
void TORBTableData::DropManagers() {
  indexes_.clear();
  // Temporary index definitions go with their pages.
  for (size_t i = meta_.Indexes.Count(); i-- > 0;)
    if (meta_.Indexes[i].Temporary) meta_.Indexes.Delete(i);
  tempPages_.reset();
  blobs_.reset();
  blobIndex_.reset();
  fieldManager_.reset();
  records_.reset();
}

// Snapshot taken before a change and handed back to RestoreState on failure: the autoinc last
// values plus whatever the record store writes into the state. Both fieldManager_ and records_
// must exist.
TORBTableState TORBTableData::CurrentState() const {
  TORBTableState s;
  s.AutoincLast = fieldManager_->LastValues();
  records_->WriteState(s);
  return s;
}

// The autoinc list is fitted to the current field count. Example: a state saved with 3 values for
// a table of 5 fields gets two zeros appended, and a longer list is cut to 5.
void TORBTableData::RestoreState(const TORBTableState& s) {
  records_->ReadState(s);
  fieldManager_->LastValues() = s.AutoincLast;
  fieldManager_->LastValues().resize(meta_.Fields.Count(), 0);
}

// Called on every rollback path (Atomically, ChangeSchema, EmptyTable), on the record store and
// each tree the undone change could have altered.
void TORBTableData::TouchAll() {
  records_->Touch();
  if (blobIndex_) blobIndex_->Tree().Touch();
  for (auto& ix : indexes_) ix->Tree().Touch();
}

void TORBTableData::CheckNotInTransaction(const TORBTableCursor& cursor, const char* operation) const {
  // Refuses only when both the cursor is in a transaction and this store variant is
  // Transactional().
  if (cursor.InTransaction && Transactional())
    throw EORBException::Fmt(20256, "Cannot perform '%s' operation on a database in transaction", operation);
}

// The four change steps run as Start, then Complete or Abandon, then Close only on success. The
// temporary store's savepoint brackets the variant's own Begin/Finish/Undo/End hooks.
void TORBTableData::StartChange(int32_t session, bool inTransaction) {
  if (tempPages_) tempPages_->BeginSavepoint(session);
  BeginChange(session, inTransaction);
}

// Temporary index pages are applied only after the variant's FinishChange succeeded, so a failure
// in FinishChange still finds them under the savepoint.
void TORBTableData::CompleteChange(int32_t session, bool inTransaction, bool schema) {
  FinishChange(session, inTransaction, schema);
  // Temporary indexes are outside transactions: their pages take effect at once.
  if (tempPages_) tempPages_->ApplyChanges(session);
}

void TORBTableData::AbandonChange(int32_t session, bool inTransaction) {
  // The temporary store's rollback is applied at once, matching CompleteChange. The savepoint is
  // released only by CloseChange, which the failure paths shown here do not call.
  if (tempPages_) {
    tempPages_->RollbackSavepoint(session);
    tempPages_->ApplyChanges(session);
  }
  UndoChange(session, inTransaction);
}

void TORBTableData::CloseChange(int32_t session) {
  EndChange(session);
  if (tempPages_) tempPages_->ReleaseSavepoint(session);
}

template <class F, class U>
void TORBTableData::Atomically(TORBTableCursor& c, const TORBTableState& before, F&& change, U&& undoRecords) {
  StartChange(c.Session, c.InTransaction);
  try {
    change();
    CompleteChange(c.Session, c.InTransaction, false);
  } catch (...) {
    AbandonChange(c.Session, c.InTransaction);
    try {
      undoRecords();
    } catch (...) {
      // The first failure is the one to report.
    }
    RestoreState(before);
    TouchAll();
    throw;
  }
  CloseChange(c.Session);
  // Temporary indexes were kept in step with this change.
  for (size_t i = 0; i < meta_.Indexes.Count(); ++i)
    if (meta_.Indexes[i].Temporary) meta_.Indexes[i].ChangeStamp = ChangeCounter();
}

template <class F>
void TORBTableData::ChangeSchema(int32_t session, F&& change) {
  const TORBTableMetaData saved = meta_;
  StartChange(session, false);
  try {
    change();
    CompleteChange(session, false, true);
  } catch (...) {
    AbandonChange(session, false);
    meta_ = saved;
    MakeIndexObjects();
    TouchAll();
    throw;
  }
  CloseChange(session);
}

TORBPageManager& TORBTableData::PagesOf(const TORBIndexDef& def) {
  if (!def.Temporary) return IndexPages();
  // Temporary indexes never reach the table's own store.
  if (!tempPages_) tempPages_ = std::make_unique<TORBTemporaryPageManager>(false);
  return *tempPages_;
}

// Keeps indexes_[i] paired with meta_.Indexes[i]; every change to the index definitions below is
// followed by a call to this. The records store pointer may be null here.
void TORBTableData::MakeIndexObjects() {
  indexes_.clear();
  for (size_t i = 0; i < meta_.Indexes.Count(); ++i)
    indexes_.push_back(
        std::make_unique<TORBBTreeRecordIndex>(PagesOf(meta_.Indexes[i]), meta_.Indexes[i], meta_.Fields, records_.get()));
}

void TORBTableData::AttachCursor(TORBTableCursor& cursor) {
  // Only the pointer is kept: the cursor must be detached before it is destroyed. It starts
  // unpositioned (an empty id, read as no position wherever PageNo < 0 is tested) with a fresh
  // default record.
  cursors_.push_back(&cursor);
  cursor.Record = NewRecord();
  cursor.Bof = cursor.Eof = true;
  cursor.Current = {};
}

// Answers false for a cursor that was never attached. Otherwise it releases the BLOB descriptors
// its buffer holds and, when no other cursor shares its session, drops that session's temporary
// indexes.
bool TORBTableData::DetachCursor(TORBTableCursor& cursor) {
  auto it = std::find(cursors_.begin(), cursors_.end(), &cursor);
  if (it == cursors_.end()) return false;
  if (blobs_ && !cursor.Record.empty()) blobs_->ReleaseDescriptors(cursor.Record.data(), true);
  cursors_.erase(it);
  // A session's temporary indexes go with its last cursor.
  bool sessionLeft = false;
  for (TORBTableCursor* cur : cursors_) sessionLeft |= cur->Session == cursor.Session;
  if (!sessionLeft) DropTempIndexes(cursor.Session, false);
  return true;
}

std::vector<uint8_t> TORBTableData::NewRecord() const {
  // Each field is marked null and BLOB fields cleared before defaults are applied. Before
  // CreateSharedManagers there is no field manager, so the record stays all-null.
  std::vector<uint8_t> r(static_cast<size_t>(meta_.Fields.MemoryRecordSize()), 0);
  for (size_t i = 0; i < meta_.Fields.Count(); ++i) SetFieldNull(r.data(), i, true);
  ClearBlobFields(meta_.Fields, r.data());
  if (fieldManager_) fieldManager_->ApplyDefaultValues(r.data());
  return r;
}

std::vector<uint8_t> TORBTableData::StoredCurrent(TORBTableCursor& c) {
  // Reads the bytes as stored, not the cursor's buffer, which may already hold edited values;
  // throws 20145 naming the page and slot.
  std::vector<uint8_t> stored;
  if (!Records().ReadIndexedRecord(c.Session, c.Current, stored))
    throw EORBException::Fmt(20145, "Record not found. PageNo=%d, SlotNo=%d", c.Current.PageNo, c.Current.Slot);
  return stored;
}

void TORBTableData::CheckConstraintsFor(TORBTableCursor& c, const uint8_t* old, TORBRecordID self) {
  // For primary and unique constraints the callback looks up the index whose ObjectID the
  // constraint names and asks it for a key conflict, passing the old bytes (null on insert) and
  // the record's own id so an update does not conflict with itself. It answers false when no index
  // matches.
  CheckConstraints(meta_.Constraints, meta_.Fields, c.Record.data(), true, [&](const TORBConstraintDef& con) {
    for (size_t i = 0; i < meta_.Indexes.Count(); ++i)
      if (meta_.Indexes[i].ObjectID == con.Object.ID)
        return indexes_[i]->KeyConflicts(c.Session, old, c.Record.data(), self);
    return false;
  });
}

// ---- record changes ---------------------------------------------------------

void TORBTableData::InsertRecord(TORBTableCursor& c) {
  // The mutex is recursive because public methods call each other under it, e.g. DeleteRecord
  // calls GetRecord and SetRecNo calls CursorRecordCount.
  std::lock_guard<std::recursive_mutex> g(lock_);
  OperationScope op(*this, c.Session);
  Records();
  // The snapshot is taken before autoinc values are drawn, so a refused constraint check gives the
  // sequence values back through RestoreState.
  const TORBTableState before = CurrentState();
  // Autoinc values are filled in before the constraint check, so unique keys that include an
  // autoinc field are checked with their real values.
  fieldManager_->SetAutoincValues(c.Sequences, c.Record.data());
  try {
    CheckConstraintsFor(c, nullptr, {});
  } catch (...) {
    RestoreState(before);
    throw;
  }
  // The bitmap is patched after the change only if it was current before it; a stale or inactive
  // one will be rebuilt whole by RefreshBitmap anyway.
  const bool tracked = c.Bitmap && c.Bitmap->Active && !c.Bitmap->IsStale(ChangeCounter());
  TORBRecordID id;
  bool inserted = false;
  Atomically(
      c, before,
      [&] {
        // BLOBs are written on the cursor's buffer before the record is stored, so the stored
        // record carries their references.
        if (blobs_) blobs_->WriteRecordBlobs(c.Session, c.Record.data());
        if (!records_->InsertRecord(c.Session, c.Record.data(), id))
          throw EORBException::Fmt(20163, "Error adding record: %s", records_->LastError());
        inserted = true;
        for (size_t i = 0; i < indexes_.size(); ++i) {
          if (BeforeIndexInsert) BeforeIndexInsert(i);
          // While a bulk index build is running for index i, its key goes to the builder instead
          // of the tree. The builders are spilled once the held keys pass their memory budget.
          if (i < builders_.size() && builders_[i]) AddToIndexBuild(i, c.Record.data(), id);
          else indexes_[i]->InsertKey(c.Session, c.Record.data(), id);
          ++meta_.Indexes[i].ChangeStamp;
        }
        if (!builders_.empty()) SpillIndexBuildIfOver();
      },
      [&] {
        // inserted is set only after the store accepted the record, so a failure in
        // WriteRecordBlobs or InsertRecord itself has nothing to delete.
        if (inserted) records_->DeleteRecord(c.Session, id);
      });
  // On success the cursor stands on the new record; its buffer already holds the bytes written.
  c.Current = id;
  c.Bof = c.Eof = false;
  TrackChange(c, tracked, id, true);
}

void TORBTableData::UpdateRecord(TORBTableCursor& c) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  OperationScope op(*this, c.Session);
  // Refused (31166) when the variant reports its records as not changeable; the message names
  // temporary tables.
  if (!RecordsChangeable()) throw EORBException("Records of a temporary table cannot be changed", 31166);
  std::vector<uint8_t> old = StoredCurrent(c);
  // Checked against the stored bytes with the record's own id, before any state is captured;
  // nothing has changed yet if this throws.
  CheckConstraintsFor(c, old.data(), c.Current);
  const TORBTableState before = CurrentState();
  const bool tracked = c.Bitmap && c.Bitmap->Active && !c.Bitmap->IsStale(ChangeCounter());
  bool updated = false;
  Atomically(
      c, before,
      [&] {
        // Every index gets UpdateKey with final argument 1 before the record is written and with 0
        // after it. A refusal in the first pass leaves the record itself unwritten.
        for (auto& ix : indexes_) ix->UpdateKey(c.Session, old.data(), c.Record.data(), c.Current, 1);
        if (blobs_) {
          // References already stored for the old bytes are carried over into the new record
          // before its BLOBs are written.
          blobs_->AdoptStoredRefs(c.Session, c.Record.data(), old.data());
          blobs_->WriteRecordBlobs(c.Session, c.Record.data());
        }
        if (!records_->UpdateRecord(c.Session, c.Record.data(), c.Current))
          throw EORBException("Record not found", 20146);
        updated = true;
        for (size_t i = 0; i < indexes_.size(); ++i) {
          indexes_[i]->UpdateKey(c.Session, old.data(), c.Record.data(), c.Current, 0);
          ++meta_.Indexes[i].ChangeStamp;
        }
      },
      [&] {
        // The old bytes are written back only if the store accepted the new ones.
        if (updated) records_->UpdateRecord(c.Session, old.data(), c.Current);
      });
  TrackChange(c, tracked, c.Current, true);
}

void TORBTableData::DeleteRecord(TORBTableCursor& c) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  OperationScope op(*this, c.Session);
  if (!RecordsChangeable()) throw EORBException("Records of a temporary table cannot be changed", 31166);
  std::vector<uint8_t> old = StoredCurrent(c);
  // Where the cursor stands afterwards: the next record, else the prior one.
  const TORBRecordID self = c.Current;
  // The probe is a bare cursor on the same session and index with no filter, so it finds the
  // neighbour in unfiltered order; filtering is dealt with after the delete.
  TORBTableCursor probe;
  probe.Session = c.Session;
  probe.ActiveIndex = c.ActiveIndex;
  probe.Current = self;
  probe.Record = old;
  TORBRecordID neighbour;
  // Next is tried first, then prior. Each attempt restarts from the deleted record's id and bytes,
  // since the index locates the cursor by them.
  if (GetRecord(probe, nmNext) == grFound) {
    neighbour = probe.Current;
  } else {
    probe.Current = self;
    probe.Record = old;
    if (GetRecord(probe, nmPrior) == grFound) neighbour = probe.Current;
  }
  // The probe's read may have opened BLOB descriptors; only its bytes are kept, so they are
  // released here.
  if (blobs_ && !probe.Record.empty()) blobs_->ReleaseDescriptors(probe.Record.data(), true);
  // The neighbour's bytes do not change with this delete: keep them rather than read them again.
  std::vector<uint8_t> neighbourRecord = neighbour.PageNo >= 0 ? std::move(probe.Record) : std::vector<uint8_t>{};
  const TORBTableState before = CurrentState();
  const bool tracked = c.Bitmap && c.Bitmap->Active && !c.Bitmap->IsStale(ChangeCounter());
  // The record goes last, so a failure before it leaves it where it was.
  Atomically(
      c, before,
      [&] {
        if (blobs_) {
          // The cursor's own descriptors are released before the stored BLOBs of the record are
          // freed.
          blobs_->ReleaseDescriptors(c.Record.data(), true);
          blobs_->DeleteRecordBlobs(c.Session, old.data());
        }
        for (size_t i = 0; i < indexes_.size(); ++i) {
          indexes_[i]->DeleteKey(c.Session, old.data(), self);
          ++meta_.Indexes[i].ChangeStamp;
        }
        if (!records_->DeleteRecord(c.Session, self)) throw EORBException("Record not found", 20146);
      },
      [] {});
  TrackChange(c, tracked, self, false);
  // Example: deleting the last record of an index walk moves the cursor to the prior one. If a
  // filter hides that neighbour, the cursor steps next and then prior; when both fail it ends
  // unpositioned with Bof set.
  if (neighbour.PageNo >= 0) {
    c.Record = std::move(neighbourRecord);
    c.Current = neighbour;
    c.Bof = c.Eof = false;
    // A filtered cursor stands on the nearest record it sees.
    if (c.Filter && !Visible(c, neighbour) && GetRecord(c, nmNext) != grFound && GetRecord(c, nmPrior) != grFound) {
      c.Record = NewRecord();
      c.Current = {};
      c.Bof = true;
    }
  } else {
    // Only possible when the deleted record was the cursor's only reachable one; the cursor ends
    // unpositioned on a fresh record.
    c.Record = NewRecord();
    c.Current = {};
    c.Bof = true;
  }
}

// ---- navigation -------------------------------------------------------------

int TORBTableData::NavigatePhysical(TORBTableCursor& c, int mode, bool fromFirst, bool fromLast) {
  TORBNavigation n;
  n.Mode = mode;
  n.FromFirst = fromFirst;
  n.FromLast = fromLast;
  n.Current = c.Current;
  const int r = records_->GetRecord(c.Session, n);
  if (r == grFound) c.Current = n.Current;
  return r;
}

// Index order passes the record bytes along with the id, because the index finds the cursor's
// entry by its key. The cursor's cache is handed over too.
int TORBTableData::NavigateUnfiltered(TORBTableCursor& c, int mode, bool fromFirst, bool fromLast) {
  if (c.ActiveIndex < 0) return NavigatePhysical(c, mode, fromFirst, fromLast);
  TORBRecordID id = c.Current;
  const int r = indexes_[static_cast<size_t>(c.ActiveIndex)]->Navigate(c.Session, mode, fromFirst, fromLast, id,
                                                                       c.Record.data(), &c.Cache);
  if (r == grFound) c.Current = id;
  return r;
}

// The bitmap is refreshed first so the walk sees the current filter result.
int TORBTableData::NavigateFiltered(TORBTableCursor& c, int mode, bool fromFirst, bool fromLast) {
  RefreshBitmap(c);
  const int direction = mode == nmNext ? 1 : -1;
  if (c.ActiveIndex < 0) {
    // The start is one past the edge: -1 when going forward from the first record, Size() when
    // going back from the last, else the current record's own ordinal. Example: Size() 200 and
    // nmPrior from last searches down from bit 199.
    const int64_t from = fromFirst ? -1 : fromLast ? c.Bitmap->Bits().Size() : c.Bitmap->Ordinal(c.Current);
    const int64_t bit = c.Bitmap->FindNext(from, direction);
    // No set bit left means EOF going forward and BOF going back.
    if (bit < 0) return direction > 0 ? grEOF : grBOF;
    c.Current = c.Bitmap->IdOf(bit);
    return grFound;
  }
  // Index order: walk the index, stepping over records the bitmap leaves out.
  const TORBRecordID start = c.Current;
  const std::vector<uint8_t> startRecord = c.Record;
  int r = NavigateUnfiltered(c, mode, fromFirst, fromLast);
  while (r == grFound && !c.Bitmap->Get(c.Bitmap->Ordinal(c.Current))) {
    if (!records_->ReadIndexedRecord(c.Session, c.Current, c.Record)) break;
    r = NavigateUnfiltered(c, mode, false, false);
  }
  // When no visible record lies that way, the cursor goes back to where it started, both id and
  // bytes, so a failed step never leaves it on a hidden record.
  if (r != grFound) {
    c.Current = start;
    c.Record = startRecord;
  }
  return r;
}

// Without a filter every record counts as visible; with one the answer comes from the refreshed
// bitmap.
bool TORBTableData::Visible(TORBTableCursor& c, TORBRecordID id) {
  if (!c.Filter) return true;
  RefreshBitmap(c);
  return c.Bitmap->Get(c.Bitmap->Ordinal(id));
}

void TORBTableData::RefreshBitmap(TORBTableCursor& c) {
  if (!c.Filter) return;
  // Rebuilt only when missing, inactive or stamped with a different ChangeCounter, so repeated
  // navigation on an unchanged table reuses one bitmap.
  if (c.Bitmap && c.Bitmap->Active && !c.Bitmap->IsStale(ChangeCounter())) return;
  auto bitmap = std::make_unique<TORBRecordBitmap>(records_->RecordsPerPage());
  bitmap->Start(records_->OrdinalLimit(c.Session), ChangeCounter());
  // The filter reads the cursor's buffer: lend it, then put it back.
  const std::vector<uint8_t> saved = c.Record;
  const TORBRecordID savedId = c.Current;
  // The filter's Accepts() takes no arguments: it judges whatever record the cursor's buffer and
  // Current hold. So each candidate is loaded into c.Record and c.Current before asking.
  const auto consider = [&](TORBRecordID id) {
    c.Current = id;
    if (c.Filter->Accepts()) bitmap->SetRecord(id);
  };
  try {
    bool scan = true;
    // Candidates answers either "scan" (every record is considered) or a list of ids from an index
    // range. An empty list without scan means no record can pass, and the bitmap stays empty.
    const std::vector<TORBRecordID> ids = Candidates(c, *c.Filter, &scan);
    if (scan) {
      ScanRecords(c.Session, c.Record, [&](TORBRecordID id) {
        consider(id);
        return true;
      });
    } else {
      for (const TORBRecordID& id : ids)
        if (records_->ReadIndexedRecord(c.Session, id, c.Record)) consider(id);
    }
  } catch (...) {
    c.Record = saved;
    c.Current = savedId;
    throw;
  }
  c.Record = saved;
  c.Current = savedId;
  // The new bitmap replaces the old one only after the whole pass succeeded.
  c.Bitmap = std::move(bitmap);
}

// Called after a change with the cursor's buffer holding the changed record. Kept or
// still-accepted records are set and deleted or rejected ones cleared, and the bitmap is restamped
// so the change does not make it stale.
void TORBTableData::TrackChange(TORBTableCursor& c, bool wasCurrent, TORBRecordID id, bool present) {
  if (!wasCurrent || !c.Bitmap) return;
  if (present && c.Filter->Accepts()) c.Bitmap->SetRecord(id);
  else c.Bitmap->ClearRecord(id);
  c.Bitmap->ChangeCounter = ChangeCounter();
}

int TORBTableData::GetRecord(TORBTableCursor& c, int mode) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  std::optional<OperationScope> op;
  try {
    // An OperationScope that refuses with 20214 is reported as no record; any other refusal is
    // thrown.
    op.emplace(*this, c.Session);
  } catch (const EORBException& e) {
    // Navigation reports a table it cannot read now as no record found.
    if (e.NativeErrorCode() == 20214) return grNotFound;
    throw;
  }
  Records();
  // An empty table answers EOF at once, leaving the cursor's flags as they were.
  if (records_->RecordCount() == 0) return grEOF;
  // Re-reads the current record, only if the cursor is positioned and the record is visible to its
  // filter.
  if (mode == nmCurrent)
    return c.Current.PageNo >= 0 && Visible(c, c.Current) &&
                   records_->ReadIndexedRecord(c.Session, c.Current, c.Record)
               ? grFound
               : grNotFound;
  // An unpositioned cursor stepping next starts from the first record and stepping prior starts
  // from the last; in every other case the walk continues from Current.
  const bool fromFirst = c.Current.PageNo < 0 && mode == nmNext;
  const bool fromLast = c.Current.PageNo < 0 && mode == nmPrior;
  const int r = c.Filter ? NavigateFiltered(c, mode, fromFirst, fromLast) : NavigateUnfiltered(c, mode, fromFirst, fromLast);
  if (r == grFound) {
    // Navigation only moves the id: the buffer's old descriptors are released and the record is
    // read again, so the buffer holds exactly the found record.
    if (blobs_) blobs_->ReleaseDescriptors(c.Record.data(), true);
    if (!records_->ReadIndexedRecord(c.Session, c.Current, c.Record))
      throw EORBException::Fmt(20145, "Record not found. PageNo=%d, SlotNo=%d", c.Current.PageNo, c.Current.Slot);
    c.Bof = c.Eof = false;
  } else if (r == grEOF) {
    c.Eof = true;
  } else if (r == grBOF) {
    c.Bof = true;
  }
  return r;
}

size_t TORBTableData::ReadRecords(TORBTableCursor& c, std::vector<uint8_t>& out, size_t max) {
  out.clear();
  // Batch reads serve only unfiltered physical order; SIZE_MAX tells the caller to navigate one
  // record at a time instead.
  if (c.Filter || c.ActiveIndex >= 0) return SIZE_MAX;
  std::lock_guard<std::recursive_mutex> g(lock_);
  std::optional<OperationScope> op;
  try {
    op.emplace(*this, c.Session);
  } catch (const EORBException& e) {
    if (e.NativeErrorCode() == 20214) return 0;  // as GetRecord: nothing to read now
    throw;
  }
  Records();
  const size_t size = static_cast<size_t>(meta_.Fields.MemoryRecordSize());
  TORBNavigation n;
  n.Mode = nmNext;
  n.FromFirst = c.Current.PageNo < 0;
  n.Current = c.Current;
  size_t k = 0;
  // Sized once before the loop, so the Buffer pointers into out stay valid while records are read
  // into it back to back. Example: max 100, record size 64, 37 records left gives out 2368 bytes,
  // returns 37 and leaves the cursor on the 37th.
  out.resize(max * size);
  for (; k < max; ++k) {
    n.Buffer = out.data() + k * size;
    if (records_->GetRecord(c.Session, n) != grFound) break;
    n.FromFirst = false;
  }
  out.resize(k * size);
  if (k > 0) {
    c.Current = n.Current;
    c.Bof = c.Eof = false;
  } else {
    // Nothing read: the cursor keeps its position and only Eof is set.
    c.Eof = true;
  }
  return k;
}

void TORBTableData::SetFilter(TORBTableCursor& c, TORBRecordFilter* filter) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  // The filter is only referenced, not owned. Dropping the bitmap forces a rebuild with it on
  // first use, and the cursor is unpositioned.
  c.Filter = filter;
  c.Bitmap.reset();
  c.Current = {};
  c.Bof = c.Eof = true;
}

int64_t TORBTableData::CursorRecordCount(TORBTableCursor& c) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  OperationScope op(*this, c.Session);
  // Without a filter this is the table's count; with one it is the number of set bits, after a
  // refresh.
  if (!c.Filter) return RecordCount();
  RefreshBitmap(c);
  return c.Bitmap->RecordCount();
}

// Picks the cheapest index range for the filter's index conditions, costed in pages, against
// scanning.
std::vector<TORBRecordID> TORBTableData::Candidates(TORBTableCursor& c, const TORBRecordFilter& filter, bool* scan,
                                                    int* indexUsed) {
  *scan = true;
  if (indexUsed) *indexUsed = -1;
  const std::vector<TORBFieldCondition> conditions = filter.IndexConditions();
  if (conditions.empty()) return {};
  const double pageData = IndexPages().PageDataSize, recordSize = records_->RecordSize();
  const int64_t count = records_->RecordCount();
  // A scan reads half the table on average before it can stop.
  double bestCost = std::ceil(static_cast<double>(count) / 2) * (c.ActiveIndex < 0 ? recordSize / pageData : 1.0);
  struct Range {
    int Index = -1, LowKind = 0, HighKind = 0;
    std::vector<uint8_t> Low, High;
  } best;
  // A descending first column reverses the order, so "less" conditions bound the high end of the
  // key range there and the kinds are swapped.
  const auto mirror = [](int kind) {
    switch (kind) {
      case ckLess: return static_cast<int>(ckGreater);
      case ckGreater: return static_cast<int>(ckLess);
      case ckLessOrEqual: return static_cast<int>(ckGreaterOrEqual);
      case ckGreaterOrEqual: return static_cast<int>(ckLessOrEqual);
      default: return kind;
    }
  };
  for (size_t i = 0; i < indexes_.size(); ++i) {
    const TORBIndexDef& def = meta_.Indexes[i];
    // Another session's temporary index may not be up to date for this one.
    if (def.Columns.empty() || (def.Temporary && def.OwnerSessionID != c.Session)) continue;
    const TORBIndexColumn& first = def.Columns[0];
    // Only the index's first column is matched against conditions; a condition on a later column
    // does not narrow the range.
    const int fieldNo = meta_.Fields.IndexOfName(first.FieldName);
    const TORBRecordKeyRef& keys = indexes_[i]->KeyRef();
    Range r;
    r.Index = static_cast<int>(i);
    for (const TORBFieldCondition& cond : conditions) {
      // A range must hold every answer: a case-sensitive order cannot serve
      // a case-insensitive condition.
      if (cond.FieldNo != fieldNo || (cond.CaseInsensitive && !first.CaseInsensitive)) continue;
      std::vector<uint8_t> key;
      try {
        key = keys.FullKeyFromValues({cond.Value});
      } catch (const EORBException&) {
        continue;
      }
      const int kind = first.Descending ? mirror(cond.Kind) : cond.Kind;
      const bool exclusive = kind == ckLess || kind == ckGreater;
      // Bounds only tighten. Example: x >= 5 then x > 7 moves Low to 7 with kind greater. x > 5
      // after x >= 5 replaces it too: equal keys are taken when the new bound is exclusive. An
      // equality sets both bounds inclusively.
      if (kind == ckEqual || kind == ckGreater || kind == ckGreaterOrEqual) {
        const int cmp = r.LowKind ? keys.CompareFull(key.data(), r.Low.data(), 1) : 1;
        if (cmp > 0 || (cmp == 0 && exclusive)) {
          r.Low = key;
          r.LowKind = kind == ckEqual ? static_cast<int>(ckGreaterOrEqual) : kind;
        }
      }
      if (kind == ckEqual || kind == ckLess || kind == ckLessOrEqual) {
        const int cmp = r.HighKind ? keys.CompareFull(key.data(), r.High.data(), 1) : -1;
        if (cmp < 0 || (cmp == 0 && exclusive)) {
          r.High = key;
          r.HighKind = kind == ckEqual ? static_cast<int>(ckLessOrEqual) : kind;
        }
      }
    }
    if (!r.LowKind && !r.HighKind) continue;
    // Example: x > 7 and x < 3 give Low 7 above High 3. No record can answer, so the caller is
    // told not to scan and gets no ids.
    if (r.LowKind && r.HighKind) {
      const int cmp = keys.CompareFull(r.Low.data(), r.High.data(), 1);
      if (cmp > 0 || (cmp == 0 && (r.LowKind == ckGreater || r.HighKind == ckLess))) {
        *scan = false;  // the conditions exclude each other
        if (indexUsed) *indexUsed = r.Index;
        return {};
      }
    }
    const int64_t estimate = indexes_[i]->EstimateRange(c.Session, r.LowKind, r.LowKind ? r.Low.data() : nullptr,
                                                        r.HighKind, r.HighKind ? r.High.data() : nullptr, 1, count);
    const double entryPages = estimate * (keys.KeySize() + 6.0) / pageData;
    // Cost is the range's index-entry pages plus one record read per entry. An index other than
    // the cursor's active one pays the entry pages a second time.
    double cost = entryPages + estimate * recordSize / pageData;
    if (static_cast<int>(i) != c.ActiveIndex) cost += entryPages;
    if (cost < bestCost) {
      bestCost = cost;
      best = std::move(r);
    }
  }
  if (best.Index < 0) return {};
  *scan = false;
  if (indexUsed) *indexUsed = best.Index;
  TORBBTreeRecordIndex& ix = *indexes_[static_cast<size_t>(best.Index)];
  std::vector<TORBRecordID> ids;
  // The chosen range is walked from its low bound, or from the tree's first entry, in index order.
  // The ids come back in that order.
  TORBKeyPath p = best.LowKind ? ix.FindKey(c.Session, best.LowKind, best.Low.data(), 1, -1, true) : ix.Tree().First(c.Session);
  std::vector<uint8_t> record;
  for (bool more = TORBBTree::AtEntry(p); more; more = ix.Tree().Next(c.Session, p)) {
    const TORBRecordID id = ix.RecordIDAtPath(c.Session, p);
    // The high bound is tested on each record's full key, read from the store; the walk stops at
    // the first key beyond it, or at one equal to it for "less".
    if (best.HighKind) {
      if (!records_->ReadIndexedRecord(c.Session, id, record)) throw EORBException("Cannot retreive record for index", 20253);
      const int cmp = ix.KeyRef().CompareFull(ix.KeyRef().FullKey(record.data()).data(), best.High.data(), 1);
      if (cmp > 0 || (cmp == 0 && best.HighKind == ckLess)) break;
    }
    ids.push_back(id);
  }
  return ids;
}

// Positions the cursor on the first visible record accepted by condition, in store order on a scan
// or index order on a range. On no match the cursor keeps its record and id.
bool TORBTableData::Locate(TORBTableCursor& c, TORBRecordFilter& condition) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  OperationScope op(*this, c.Session);
  Records();
  RefreshBitmap(c);  // before the scan below borrows the cursor's buffer
  const std::vector<uint8_t> saved = c.Record;
  const TORBRecordID savedId = c.Current;
  bool scan = true;
  const std::vector<TORBRecordID> ids = Candidates(c, condition, &scan);
  const auto accept = [&](TORBRecordID id) {
    c.Current = id;
    return condition.Accepts() && Visible(c, id);
  };
  if (scan) {
    bool found = false;
    // The scan stops at the first accepted record; ScanRecords has just loaded it into the
    // cursor's buffer, so the cursor ends on it.
    ScanRecords(c.Session, c.Record, [&](TORBRecordID id) { return !(found = accept(id)); });
    if (found) {
      c.Bof = c.Eof = false;
      return true;
    }
  } else {
    for (const TORBRecordID& id : ids)
      if (records_->ReadIndexedRecord(c.Session, id, c.Record) && accept(id)) {
        c.Bof = c.Eof = false;
        return true;
      }
  }
  c.Record = saved;
  c.Current = savedId;
  return false;
}

bool TORBTableData::ReadStoredRecord(TORBTableCursor& c, TORBRecordID id, std::vector<uint8_t>& out) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  OperationScope op(*this, c.Session);
  Records();
  // An unpositioned id (PageNo < 0) answers false without reading.
  return id.PageNo >= 0 && records_->ReadIndexedRecord(c.Session, id, out);
}

// fn returns 0 to go on, a negative number to stop, or n > 0 to skip every remaining entry sharing
// the current key's first n columns.
void TORBTableData::ScanIndex(TORBTableCursor& c, size_t i,
                              const std::function<int(const uint8_t*, TORBRecordID)>& fn,
                              const std::function<bool(const uint8_t*, const uint8_t*, int)>& wholeLeaf,
                              const uint8_t* start) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  OperationScope op(*this, c.Session);
  Records();
  if (records_->RecordCount() == 0) return;
  TORBBTreeRecordIndex& ix = *indexes_.at(i);
  std::vector<uint8_t> past(ix.KeyRef().FullKeySize());
  TORBKeyPath from = start ? ix.FindKey(c.Session, ckGreaterOrEqual, start, 1, -1, true) : ix.Tree().First(c.Session);
  while (TORBBTree::AtEntry(from)) {
    int skip = 0;
    ix.Tree().ForEachEntryFrom(c.Session, from, [&](const uint8_t* key, const uint8_t* payload) {
      skip = fn(key, ReadRecordID(payload));
      // The key's first n columns are turned into a full-key prefix in past; if that fails, the
      // entry is treated as a plain 0 and the walk goes on.
      if (skip > 0 && !ix.KeyRef().StoredToFull(key, static_cast<size_t>(skip), past.data())) skip = 0;
      return skip == 0;
    }, wholeLeaf);
    if (skip <= 0) return;
    // Example: a two-column key ("x", 3) with fn answering 1 resumes at the first entry whose
    // first column is greater than "x". The loop ends when the tree runs out or fn stops.
    from = ix.FindKey(c.Session, ckGreater, past.data(), skip, -1, true);
  }
}

// Clearing Current makes GetRecord start from the first record (from the last for Last). Both
// flags are set when none is found.
void TORBTableData::First(TORBTableCursor& c) {
  c.Current = {};
  if (GetRecord(c, nmNext) != grFound) c.Bof = c.Eof = true;
}

void TORBTableData::Last(TORBTableCursor& c) {
  c.Current = {};
  if (GetRecord(c, nmPrior) != grFound) c.Bof = c.Eof = true;
}

// Moves the cursor onto the first visible record at or after p that still matches. Answers false
// when the matching run or the tree ends first, leaving the cursor unchanged.
bool TORBTableData::SettleVisible(TORBTableCursor& c, TORBBTreeRecordIndex& ix, TORBKeyPath p,
                                  const std::function<bool(const uint8_t* record)>& stillMatches) {
  std::vector<uint8_t> record;
  // The entry the search found matches by construction; later ones are tested.
  for (bool more = TORBBTree::AtEntry(p), first = true; more; more = ix.Tree().Next(c.Session, p), first = false) {
    const TORBRecordID id = ix.RecordIDAtPath(c.Session, p);
    if (!records_->ReadIndexedRecord(c.Session, id, record)) throw EORBException("Cannot retreive record for index", 20253);
    // The first test of stillMatches comes before visibility, so an invisible entry that no longer
    // matches ends the run too.
    if (!first && !stillMatches(record.data())) return false;
    if (!Visible(c, id)) continue;
    // The record just read becomes the cursor's: no second read.
    if (blobs_) blobs_->ReleaseDescriptors(c.Record.data(), true);
    c.Record = std::move(record);
    c.Current = id;
    c.Bof = c.Eof = false;
    return true;
  }
  return false;
}

bool TORBTableData::FindKey(TORBTableCursor& c, const std::vector<TORBVariant>& values) {
  return FindRecordByCondition(c, ckEqual, values, false);
}

bool TORBTableData::FindRecordByCondition(TORBTableCursor& c, int kind, const std::vector<TORBVariant>& values,
                                          bool partial) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  OperationScope op(*this, c.Session);
  Records();
  // Works only in index order: without an active index it throws 20018, and kinds outside
  // ckEqual..ckGreaterOrEqual throw 10382.
  if (c.ActiveIndex < 0) throw EORBException("Index not found", 20018);
  if (kind < ckEqual || kind > ckGreaterOrEqual)
    throw EORBException::Fmt(10382, "Invalid condition number = %d, count = %d", kind, 5);
  TORBBTreeRecordIndex& ix = *indexes_[static_cast<size_t>(c.ActiveIndex)];
  const std::vector<uint8_t> key = ix.KeyRef().FullKeyFromValues(values);
  // The key covers as many leading columns as values were given. With partial, the last value is a
  // prefix measured in UTF-8 characters; -1 means whole values.
  const int columns = static_cast<int>(values.size());
  int partialChars = -1;
  // Example: values {"Sm"} with partial gives partialChars 2, so "Smith" and "Smyth" answer
  // ckEqual.
  if (partial && !values.empty() && !values.back().IsNull())
    partialChars = static_cast<int>(Utf8Length(values.back().AsString()));
  // Refreshed before searching because SettleVisible asks Visible for each entry it passes.
  RefreshBitmap(c);
  const TORBKeyPath p = ix.FindKey(c.Session, kind, key.data(), columns, partialChars, true);
  // Walking on in index order, a record still answers while its key compares
  // the asked way (for = and the two "less" kinds the run ends).
  return SettleVisible(c, ix, p, [&](const uint8_t* record) {
    if (kind == ckGreater || kind == ckGreaterOrEqual) return true;
    const int cmp = ix.KeyRef().CompareFull(ix.KeyRef().FullKey(record).data(), key.data(), columns, partialChars);
    return kind == ckEqual ? cmp == 0 : kind == ckLess ? cmp < 0 : cmp <= 0;
  });
}

// Answers the cursor's 1-based position among the records it sees, or -1 when unpositioned, at an
// edge or on an empty table.
int64_t TORBTableData::GetRecNo(TORBTableCursor& c) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  OperationScope op(*this, c.Session);
  if (c.Bof || c.Eof || RecordCount() == 0) return -1;
  if (c.Filter) {
    RefreshBitmap(c);
    // In index order with a filter there is no ordinal to count by: the tree is walked from the
    // start, counting visible entries until the cursor's id, so the cost grows with the position.
    if (c.ActiveIndex < 0) return c.Bitmap->RecNoOf(c.Bitmap->Ordinal(c.Current));
    // Index order: count the visible entries before the record.
    TORBBTreeRecordIndex& ix = *indexes_[static_cast<size_t>(c.ActiveIndex)];
    int64_t n = 0;
    TORBKeyPath p = ix.Tree().First(c.Session);
    for (bool more = TORBBTree::AtEntry(p); more; more = ix.Tree().Next(c.Session, p)) {
      const TORBRecordID id = ix.RecordIDAtPath(c.Session, p);
      if (!c.Bitmap->Get(c.Bitmap->Ordinal(id))) continue;
      ++n;
      if (id == c.Current) return n;
    }
    return -1;
  }
  if (c.ActiveIndex >= 0)
    return indexes_[static_cast<size_t>(c.ActiveIndex)]->RecNoOf(c.Session, c.Current, c.Record.data());
  return records_->RecNoByRecordID(c.Session, c.Current);
}

// The number is clamped into 1..visible: with 10 visible records, 0 goes to 1 and 25 goes to 10.
// Nothing moves when the cursor sees no records.
void TORBTableData::SetRecNo(TORBTableCursor& c, int64_t recNo) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  OperationScope op(*this, c.Session);
  const int64_t visible = CursorRecordCount(c);
  if (visible == 0) return;
  const int64_t n = std::clamp<int64_t>(recNo, 1, visible);
  // CursorRecordCount above refreshed the bitmap for a filtered cursor, so c.Bitmap is valid in
  // both filtered branches.
  if (c.Filter && c.ActiveIndex < 0) {
    c.Current = c.Bitmap->IdOf(c.Bitmap->BitOfRecNo(n));
  } else if (c.Filter) {
    TORBBTreeRecordIndex& ix = *indexes_[static_cast<size_t>(c.ActiveIndex)];
    int64_t k = 0;
    TORBKeyPath p = ix.Tree().First(c.Session);
    for (bool more = TORBBTree::AtEntry(p); more; more = ix.Tree().Next(c.Session, p)) {
      const TORBRecordID id = ix.RecordIDAtPath(c.Session, p);
      if (c.Bitmap->Get(c.Bitmap->Ordinal(id)) && ++k == n) {
        c.Current = id;
        break;
      }
    }
  } else {
    c.Current = c.ActiveIndex >= 0 ? indexes_[static_cast<size_t>(c.ActiveIndex)]->RecordIDAt(c.Session, n)
                                   : records_->RecordIDByRecNo(c.Session, n);
  }
  // Loads the bytes of the chosen record; the flags are cleared whatever GetRecord answered.
  GetRecord(c, nmCurrent);
  c.Bof = c.Eof = false;
}

int64_t TORBTableData::GetLastAutoincValue(const TORBTableCursor& c, size_t field, bool strict) const {
  if (!fieldManager_) throw EORBException("Nil pointer occured", 20138);
  return fieldManager_->GetLastAutoincValue(c.Sequences, field, strict);
}

int TORBTableData::IndexNumber(const std::string& name) const { return meta_.Indexes.IndexOfName(name); }

// Walks the store in its own order, loading each record into buffer before calling fn; fn
// returning false stops the walk.
void TORBTableData::ScanRecords(int32_t session, std::vector<uint8_t>& buffer,
                                const std::function<bool(TORBRecordID)>& fn) {
  buffer.resize(static_cast<size_t>(meta_.Fields.MemoryRecordSize()));
  TORBNavigation n;
  n.FromFirst = true;
  n.Buffer = buffer.data();
  while (records_->GetRecord(session, n) == grFound) {
    n.FromFirst = false;
    if (!fn(n.Current)) return;
  }
}

// The closure captures this, so it must not outlive the table data. A visitor answering true has
// its changed buffer written back over the record.
TORBRecordWalk TORBTableData::Walk() {
  return [this](int32_t session, const TORBRecordVisitor& visit) {
    std::vector<uint8_t> r;
    ScanRecords(session, r, [&](TORBRecordID id) {
      if (visit(r.data())) records_->UpdateRecord(session, r.data(), id);
      return true;
    });
  };
}

// ---- table-level changes ----------------------------------------------------

void TORBTableData::RaiseLastAutoincValue(TORBTableCursor& c, size_t field, int64_t value) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  OperationScope op(*this, c.Session);
  Records();
  std::vector<int64_t>& last = fieldManager_->LastValues();
  if (field >= last.size() || !IsAutoincDeclared(meta_.Fields[field].AdvancedFieldType) || value <= last[field]) return;
  const TORBTableState before = CurrentState();
  StartChange(c.Session, c.InTransaction);
  try {
    last[field] = value;
    CompleteChange(c.Session, c.InTransaction, false);
  } catch (...) {
    AbandonChange(c.Session, c.InTransaction);
    RestoreState(before);
    throw;
  }
  CloseChange(c.Session);
}

// Refused inside a transaction. Indexes are emptied, then BLOBs freed by walking the records, then
// records. Afterwards every attached cursor is unpositioned.
void TORBTableData::EmptyTable(TORBTableCursor& c) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  OperationScope op(*this, c.Session);
  Records();
  // Its commit would make the transaction's earlier changes durable.
  CheckNotInTransaction(c, "EmptyTable");
  const TORBTableState before = CurrentState();
  StartChange(c.Session, false);
  try {
    for (auto& ix : indexes_) ix->Empty(c.Session);
    if (blobs_) blobs_->FreeAll(c.Session, Walk());
    records_->EmptyAll(c.Session);  // last: a store outside pages cannot put records back
    CompleteChange(c.Session, false, false);
  } catch (...) {
    AbandonChange(c.Session, false);
    RestoreState(before);
    TouchAll();
    throw;
  }
  CloseChange(c.Session);
  // Temporary indexes were emptied with the rest, so they are level with the table's new counter.
  for (size_t i = 0; i < meta_.Indexes.Count(); ++i)
    if (meta_.Indexes[i].Temporary) meta_.Indexes[i].ChangeStamp = ChangeCounter();
  for (TORBTableCursor* cur : cursors_) {
    cur->Current = {};
    cur->Bof = cur->Eof = true;
  }
}

void TORBTableData::RenameField(int32_t session, const std::string& oldName, const std::string& newName) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  Records();
  TORBFieldDef* f = meta_.Fields.FindByName(oldName);
  if (!f) throw EORBException::Fmt(30343, "Field '%s' not found", oldName);
  // A clash with another field is refused unless SameName treats the two names as the same field.
  if (meta_.Fields.FindByName(newName) && !SameName(oldName, newName))
    throw EORBException::Fmt(30344, "Cannot rename field '%s'. Field '%s' already exists", oldName, newName);
  // f points into meta_.Fields; should the change fail, ChangeSchema restores meta_ from its copy,
  // the old name included.
  ChangeSchema(session, [&] {
    f->Name = newName;
    for (size_t i = 0; i < meta_.Indexes.Count(); ++i)
      for (TORBIndexColumn& col : meta_.Indexes[i].Columns)
        if (SameName(col.FieldName, oldName)) col.FieldName = newName;
  });
}

void TORBTableData::BuildIndex(int32_t session, TORBBTreeRecordIndex& index) {
  const bool unique = index.Def().Unique || index.Def().Primary;
  // Feeds Create every record in store order. For a unique or primary index, each record is
  // checked against the keys inserted so far; a duplicate throws 30320 and aborts the build.
  index.Create(session, [&](const std::function<void(const uint8_t*, TORBRecordID)>& insert) {
    std::vector<uint8_t> r;
    ScanRecords(session, r, [&](TORBRecordID id) {
      if (unique && index.KeyConflicts(session, nullptr, r.data(), id))
        throw EORBException::Fmt(30320, "Constraint unique '%s' violated. Duplicate found.", IndexConstraintName(index.Def()));
      insert(r.data(), id);
      return true;
    });
  });
}

void TORBTableData::AddIndex(const TORBIndexDef& def, TORBTableCursor& c) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  Records();
  CheckNotInTransaction(c, "AddIndex");
  // The new index is built inside the schema change, so a duplicate or a page failure takes the
  // definition, its constraint and its pages away again. It is appended last, hence
  // indexes_.back().
  ChangeSchema(c.Session, [&] {
    TORBIndexDef copy = def;
    copy.ObjectID = NewObjectID();
    copy.RootPageNo = -1;
    copy.Temporary = false;
    meta_.Indexes.Add(copy);
    TORBIndexDefs check;
    check.Assign(meta_.Indexes);  // refuses a repeated name
    if (copy.Unique || copy.Primary) {
      TORBConstraintDef con;
      con.Name = IndexConstraintName(copy);
      con.ObjectID = NewObjectID();
      con.ConstraintType = copy.Primary ? ctPrimary : ctUnique;
      con.Object = {copy.Name, copy.ObjectID};
      meta_.Constraints.Add(con);
    }
    MakeIndexObjects();
    BuildIndex(c.Session, *indexes_.back());
  });
}

void TORBTableData::DeleteIndex(int32_t objectID, TORBTableCursor& c) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  Records();
  const int i = meta_.Indexes.IndexOfObjectID(objectID);
  if (i < 0) throw EORBException::Fmt(10324, "Cannot find index by ID = %d", objectID);
  // A temporary index was never part of the stored schema, so no transaction check or schema
  // change is needed.
  if (meta_.Indexes[static_cast<size_t>(i)].Temporary) {
    // Never stored: its pages go back to the temporary store, nothing else changes.
    indexes_[static_cast<size_t>(i)]->Drop(c.Session);
    tempPages_->ApplyChanges(c.Session);
    meta_.Indexes.Delete(static_cast<size_t>(i));
    MakeIndexObjects();
  } else {
    CheckNotInTransaction(c, "DeleteIndex");
    ChangeSchema(c.Session, [&] {
      for (size_t k = meta_.Constraints.Count(); k-- > 0;)
        if (meta_.Constraints[k].Object.ID == objectID) meta_.Constraints.Delete(k);
      indexes_[static_cast<size_t>(i)]->Drop(c.Session);
      meta_.Indexes.Delete(static_cast<size_t>(i));
      MakeIndexObjects();
    });
  }
  // Cursor index numbers follow the shifted list. Example: deleting index 1 moves a cursor on 3 to
  // 2 and one on 1 to physical order (-1).
  for (TORBTableCursor* cur : cursors_)
    if (cur->ActiveIndex == i) cur->ActiveIndex = -1;
    else if (cur->ActiveIndex > i) --cur->ActiveIndex;
}

// ---- temporary indexes ------------------------------------------------------

std::pair<int, bool> TORBTableData::GetTempIndex(TORBTableCursor& c, const std::vector<std::string>& fields,
                                                 const std::vector<bool>& descending,
                                                 const std::vector<bool>& caseInsensitive) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  OperationScope op(*this, c.Session);
  Records();
  if (fields.empty()) throw EORBException("Index error: invalid params", 20078);
  std::vector<std::string> directions, cases;
  for (size_t k = 0; k < fields.size(); ++k) {
    directions.push_back(k < descending.size() && descending[k] ? "DESC" : "ASC");
    cases.push_back(k < caseInsensitive.size() && caseInsensitive[k] ? "NO_CASE" : "CASE");
  }
  const int32_t found = meta_.Indexes.FindIndexByFields(fields, directions, cases, meta_.Fields, c.Session);
  if (found >= 0) {
    RefreshSessionIndexes(c.Session);
    return {meta_.Indexes.IndexOfObjectID(found), false};
  }
  TORBIndexDef def;
  def.Name = TemporaryIndexName(meta_.Indexes);
  def.ObjectID = NewObjectID();
  def.Temporary = true;
  def.OwnerSessionID = c.Session;
  for (size_t k = 0; k < fields.size(); ++k) {
    // Each field is checked before the definition is added, so an unknown name leaves the metadata
    // unchanged.
    if (meta_.Fields.IndexOfName(fields[k]) < 0) throw EORBException::Fmt(30343, "Field '%s' not found", fields[k]);
    TORBIndexColumn col;
    col.FieldName = fields[k];
    col.Descending = directions[k] == "DESC";
    col.CaseInsensitive = cases[k] == "NO_CASE";
    def.Columns.push_back(col);
  }
  meta_.Indexes.Add(def);
  const size_t at = meta_.Indexes.Count() - 1;
  try {
    MakeIndexObjects();
    BuildIndex(c.Session, *indexes_[at]);
    // tempPages_ exists by now: MakeIndexObjects asked PagesOf for this temporary definition.
    tempPages_->ApplyChanges(c.Session);
  } catch (...) {
    if (tempPages_) tempPages_->CancelChanges(c.Session);
    meta_.Indexes.Delete(at);
    MakeIndexObjects();
    throw;
  }
  meta_.Indexes[at].ChangeStamp = ChangeCounter();
  return {static_cast<int>(at), true};
}

void TORBTableData::RefreshSessionIndexes(int32_t session) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  // Without a record store there is nothing to rebuild from.
  if (records_) SyncTempIndexes(session, false);
}

void TORBTableData::SyncTempIndexes(int32_t session, bool all) {
  for (size_t i = 0; i < meta_.Indexes.Count(); ++i) {
    TORBIndexDef& def = meta_.Indexes[i];
    // An index counts as behind when its stamp differs from ChangeCounter. With all, every
    // session's temporary indexes are checked, not only the given session's.
    if (!def.Temporary || (!all && def.OwnerSessionID != session) || def.ChangeStamp == ChangeCounter()) continue;
    // Behind the table (a rolled-back transaction, another process): fill it
    // again from the records; a failure leaves it as it was, still behind.
    const int32_t owner = def.OwnerSessionID;
    TORBBTreeRecordIndex& ix = *indexes_[i];
    // The rebuild runs under its own savepoint on the owner's session; on failure the savepoint is
    // rolled back and released and the stamp is not updated.
    tempPages_->BeginSavepoint(owner);
    try {
      ix.Empty(owner);
      std::vector<uint8_t> r;
      ScanRecords(owner, r, [&](TORBRecordID id) {
        ix.InsertKey(owner, r.data(), id);
        return true;
      });
      tempPages_->ApplyChanges(owner);
    } catch (...) {
      tempPages_->RollbackSavepoint(owner);
      tempPages_->ApplyChanges(owner);
      tempPages_->ReleaseSavepoint(owner);
      throw;
    }
    tempPages_->ReleaseSavepoint(owner);
    def.ChangeStamp = ChangeCounter();
  }
}

void TORBTableData::DropTempIndexes(int32_t session, bool all) {
  bool dropped = false;
  // Walks back to front and rebuilds indexes_ only at the end, so indexes_[i] still matches
  // meta_.Indexes[i] for every position the loop has yet to visit.
  for (size_t i = meta_.Indexes.Count(); i-- > 0;) {
    const TORBIndexDef& def = meta_.Indexes[i];
    if (!def.Temporary || (!all && def.OwnerSessionID != session)) continue;
    try {
      indexes_[i]->Drop(def.OwnerSessionID);
      tempPages_->ApplyChanges(def.OwnerSessionID);
    } catch (...) {
      // The temporary store goes with the table anyway.
    }
    meta_.Indexes.Delete(i);
    for (TORBTableCursor* cur : cursors_)
      if (cur->ActiveIndex == static_cast<int>(i)) cur->ActiveIndex = -1;
      else if (cur->ActiveIndex > static_cast<int>(i)) --cur->ActiveIndex;
    dropped = true;
  }
  if (dropped) MakeIndexObjects();
}

// ---- BLOBs and check --------------------------------------------------------

std::unique_ptr<TORBBlobValueStream> TORBTableData::OpenBlobStream(TORBTableCursor& c, size_t field, bool truncate) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!blobs_) throw EORBException("Nil pointer occured", 20131);
  OperationScope op(*this, c.Session);
  // The stream is opened on the cursor's buffer with the last argument the inverse of truncate.
  return blobs_->OpenBlobStream(c.Session, c.Record.data(), field, !truncate);
}

void TORBTableData::StoreBlobStream(TORBTableCursor& c, TORBBlobValueStream& stream) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!blobs_) throw EORBException("Nil pointer occured", 20132);
  blobs_->StoreBlobStream(c.Record.data(), stream);
}

void TORBTableData::ReleaseBlobs(uint8_t* record, bool force) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (blobs_ && record) blobs_->ReleaseDescriptors(record, force);
}

void TORBTableData::SetBlobValue(TORBTableCursor& c, size_t field, const std::vector<uint8_t>& value) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!blobs_) throw EORBException("Nil pointer occured", 20136);
  auto s = blobs_->OpenBlobStream(c.Session, c.Record.data(), field, false);
  // A value of zero bytes writes nothing and is still stored; a short write throws 20164.
  if (!value.empty() && s->Write(value.data(), static_cast<int64_t>(value.size())) != static_cast<int64_t>(value.size()))
    throw EORBException("Cannot write BLOB field value", 20164);
  blobs_->StoreBlobStream(c.Record.data(), *s);
}

std::vector<uint8_t> TORBTableData::GetBlobValue(TORBTableCursor& c, size_t field) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!blobs_) throw EORBException("Nil pointer occured", 20137);
  std::vector<uint8_t> plain;
  // A value the manager can answer directly is returned without opening a stream. Otherwise the
  // whole stream is read and its descriptor released with force false.
  if (blobs_->ReadPlainValue(c.Session, c.Record.data(), field, plain)) return plain;
  auto s = blobs_->OpenBlobStream(c.Session, c.Record.data(), field, true);
  std::vector<uint8_t> v(static_cast<size_t>(s->GetSize()));
  if (!v.empty()) s->Read(v.data(), static_cast<int64_t>(v.size()));
  blobs_->ReleaseDescriptor(c.Record.data(), field, false);
  return v;
}

bool TORBTableData::ReadPlainBlobValue(int32_t session, const uint8_t* record, size_t field,
                                      std::vector<uint8_t>& value) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!blobs_) throw EORBException("Nil pointer occured", 20137);
  return blobs_->ReadPlainValue(session, record, field, value);
}

// Collects problems instead of throwing. Each section is guarded on its own, so a damaged part is
// reported as "table: section: message" and the next section still runs. Only EORBException is
// caught.
std::vector<std::string> TORBTableData::Check(int32_t session) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  std::vector<std::string> problems;
  auto guard = [&](const std::string& what, const std::function<void()>& f) {
    try {
      f();
    } catch (const EORBException& e) {
      problems.push_back(name_ + ": " + what + ": " + e.what());
    }
  };
  Records();
  guard("record pages", [&] { records_->CheckPages(session); });
  for (size_t i = 0; i < indexes_.size(); ++i) {
    const TORBIndexDef& def = meta_.Indexes[i];
    // A temporary index that fell behind is rebuilt before use, not damaged.
    if (def.Temporary && def.ChangeStamp != ChangeCounter()) continue;
    guard("index " + def.Name, [&] { indexes_[i]->CheckIntegrity(session, records_->RecordCount()); });
  }
  std::map<int32_t, int64_t> sharedUse;  // bytes referenced per shared BLOB page
  guard("records", [&] {
    std::vector<uint8_t> r;
    int64_t seen = 0;
    ScanRecords(session, r, [&](TORBRecordID id) {
      // Counting as the scan goes catches a store whose pages hold more records than it counts,
      // before the walk ends.
      if (++seen > records_->RecordCount()) throw EORBException("More records than the table counts", 31160);
      for (size_t i = 0; i < indexes_.size(); ++i) {
        const TORBIndexDef& def = meta_.Indexes[i];
        if (def.Temporary && def.ChangeStamp != ChangeCounter()) continue;
        if (indexes_[i]->PathOf(session, r.data(), id).Empty())
          throw EORBException::Fmt(31161, "Record PageNo=%d SlotNo=%d has no entry in index '%s'", id.PageNo, id.Slot,
                                   def.Name);
      }
      if (!blobs_) return true;
      for (size_t f = 0; f < meta_.Fields.Count(); ++f) {
        if (!IsBlobStorage(meta_.Fields[f].BaseFieldType) || FieldIsNull(r.data(), f)) continue;
        const TORBBlobRef ref = BlobRefOf(r.data(), meta_.Fields[f]);
        if (!ref.IsStored()) continue;
        const TORBBlobData v = blobs_->ReadValue(session, ref);
        // Only references with a BlobID other than -1 are summed per page. The BLOB page pass
        // below compares these sums, so its results depend on this pass having reached every
        // record.
        if (ref.BlobID != -1) sharedUse[ref.PageNo] += static_cast<int64_t>(v.Bytes.size()) + 22;
      }
      return true;
    });
    if (seen != records_->RecordCount())
      throw EORBException::Fmt(31162, "The table counts %d records, its pages hold %d", records_->RecordCount(), seen);
  });
  if (blobIndex_)
    guard("BLOB pages", [&] {
      // Each page in the BLOB page index must be referenced by some record with exactly the byte
      // count the index records. Pages left over in sharedUse are missing from the index.
      blobIndex_->ForEach(session, [&](int32_t page, int32_t used) {
        auto it = sharedUse.find(page);
        if (it == sharedUse.end())
          throw EORBException::Fmt(31163, "BLOB page %d is referenced by no record", page);
        if (it->second != used)
          throw EORBException::Fmt(31164, "BLOB page %d: records reference %d bytes, the page index says %d", page,
                                   it->second, used);
        sharedUse.erase(it);
        return true;
      });
      if (!sharedUse.empty())
        throw EORBException::Fmt(31165, "BLOB page %d is not in the BLOB page index", sharedUse.begin()->first);
    });
  return problems;
}

}  // namespace orb
