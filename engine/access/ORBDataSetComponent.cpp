// TORBDataSet: the dataset base's record-buffer hooks over an engine cursor,
// the database it holds while open, filters and result codes as errors.
#include <cstring>

#include "access/ORBComponentTypes.h"
#include "access/ORBCursor.h"
#include "access/ORBSession.h"
#include "orb/ORBExcept.h"
#include "orb/ORBTable.h"
#include "orb/ORBUtils.h"
#include "tables/ORBTableRules.h"
#include "tables/ORBTypes.h"
#include "tables/ORBVariant.h"

namespace orb {

namespace {

// Bookmark byte layout: a little-endian int32 page number at offset 0, then a little-endian uint16
// slot at offset 4, six bytes in all.
constexpr size_t kBookmarkSize = 6;

// A bookmark shorter than six bytes, an empty one included, yields a value-initialized id instead
// of reading past its end.
TORBRecordID IdOf(const TBookmark& bm) {
  if (bm.size() < kBookmarkSize) return {};
  return {GetLE<int32_t>(bm.data()), GetLE<uint16_t>(bm.data() + 4)};
}

// Inverse of IdOf. Only the low 16 bits of the slot are kept, so a round trip preserves slots in
// 0..65535.
TBookmark BookmarkFrom(TORBRecordID id) {
  TBookmark bm(kBookmarkSize);
  PutLE<int32_t>(bm.data(), id.PageNo);
  PutLE<uint16_t>(bm.data() + 4, static_cast<uint16_t>(id.Slot));
  return bm;
}


}  // namespace

// The advanced-type checks run before the base-type switch. An advanced type 36 yields ftGuid
// whatever its storage. An autoincrement column becomes ftAutoInc unless it is stored as
// stLargeInt, which falls through to ftLargeint. Any base type not listed gives ftUnknown.
TFieldType FieldTypeOf(const TORBFieldDef& f) {
  if (f.AdvancedFieldType == 36) return TFieldType::ftGuid;
  if (IsAutoincDeclared(f.AdvancedFieldType) && f.BaseFieldType != stLargeInt) return TFieldType::ftAutoInc;
  switch (f.BaseFieldType) {
    case stChar: case stString: return TFieldType::ftString;
    case stWideChar: case stWideString: return TFieldType::ftWideString;
    case stShortInt: case stSmallInt: return TFieldType::ftSmallint;
    case stInteger: return TFieldType::ftInteger;
    case stByte: case stWord: return TFieldType::ftWord;
    case stLargeInt: case stCardinal: return TFieldType::ftLargeint;
    case stSingle: case stFloat: case stExtended: return TFieldType::ftFloat;
    case stCurrency: return TFieldType::ftCurrency;
    case stLogical: return TFieldType::ftBoolean;
    case stDate: return TFieldType::ftDate;
    case stTime: return TFieldType::ftTime;
    case stDateTime: return TFieldType::ftDateTime;
    case stMemo: return TFieldType::ftMemo;
    case stWideMemo: return TFieldType::ftWideMemo;
    case stBlob: case stBytes: case stVarBytes: return TFieldType::ftBlob;
    default: return TFieldType::ftUnknown;
  }
}

TORBDataSet::TORBDataSet() = default;

TORBDataSet::~TORBDataSet() {
  try {
    Close();
  } catch (...) {
    // A destructor cannot report; the cursor and the database hold are released below.
  }
  cursor_.reset();
  // database_ is tested because InternalClose and InternalOpen's failure path may already have
  // released and nulled it, and ReleaseDatabase dereferences it unconditionally.
  if (database_) ReleaseDatabase();
}

// Renaming is refused while a database is held or the dataset is active, because HoldDatabase
// reads the name only at open. A "MEMORY" name (matched by SameName) turns inMemory_ on, but any
// other name leaves it as it was.
void TORBDataSet::SetDatabaseName(const std::string& name) {
  if (database_) throw EORBDatabaseError("Cannot perform this operation on an open database");
  if (Active()) throw EORBDatabaseError("Cannot perform this operation on an open dataset");
  databaseName_ = name;
  if (SameName(name, "MEMORY")) inMemory_ = true;
}

void TORBDataSet::SetSessionName(const std::string& name) {
  if (Active()) throw EORBDatabaseError("Cannot perform this operation on an open dataset");
  sessionName_ = name;
}

// Turning this off leaves databaseName_ untouched, so it stays "MEMORY" until it is renamed.
void TORBDataSet::SetInMemory(bool on) {
  if (Active()) throw EORBDatabaseError("Cannot perform this operation on an open dataset");
  inMemory_ = on;
  if (on) databaseName_ = "MEMORY";
}

void TORBDataSet::SetReadOnly(bool on) {
  if (Active()) throw EORBDatabaseError("Cannot perform this operation on an open dataset");
  readOnly_ = on;
}

TORBLocalCursor* TORBDataSet::EngineCursor() const { return cursor_.get(); }

// Unlike EngineCursor, which may return null, this throws when no cursor exists, so every hook
// built on it fails loudly on a closed dataset.
TORBLocalCursor& TORBDataSet::Cursor() const {
  if (!cursor_) throw EORBException("Nil pointer occured", 32060);
  return *cursor_;
}

// Zero means success. Only for code -8 is the cursor's error text carried into the exception;
// every other code carries an empty text.
void TORBDataSet::CheckResult() const {
  const int32_t code = Cursor().LastErrorCode;
  if (code != 0) throw EORBEngineError(code, code == -8 ? Cursor().LastErrorText : std::string());
}

// Uses "MEMORY" as the name when inMemory_ is set. AttachClient registers this dataset with the
// database, which is what lets TORBDatabase::CloseDataSets reach and close it.
void TORBDataSet::HoldDatabase() {
  TORBSession& session = GetSession(sessionName_);
  database_ = &session.OpenDatabase(inMemory_ ? std::string("MEMORY") : databaseName_);
  database_->AttachClient(this);
}

// database_ is nulled before detaching and closing, so a throw from either call cannot leave it
// set and trigger a second release from the destructor. Precondition: database_ is non-null.
void TORBDataSet::ReleaseDatabase() {
  TORBDatabase* db = database_;
  database_ = nullptr;
  db->DetachClient(this);
  db->Session().CloseDatabase(*db);
}

// ---- opening and closing ----------------------------------------------------

void TORBDataSet::InternalOpen() {
  // An empty name is accepted only for in-memory datasets.
  if (databaseName_.empty() && !inMemory_) throw EORBDatabaseError("DatabaseName property is blank");
  HoldDatabase();
  // Once HoldDatabase has succeeded, any failure below drops the cursor and releases the hold
  // before rethrowing, so a failed open leaves neither behind.
  try {
    cursor_ = CreateCursor(database_->Handle());
    if (!cursor_) throw EORBDatabaseError("Error creating table handle");
    // A read-only database forces the dataset read-only, and readOnly_ stays true after the
    // dataset closes.
    if (database_->ReadOnly()) readOnly_ = true;
    // A filter set while the dataset was closed is applied to the new cursor here. If the text is
    // rejected, FilterChanged clears Filtered and rethrows, which aborts the open.
    if (Filtered()) FilterChanged();
    AfterCursorOpen();
  } catch (...) {
    cursor_.reset();
    ReleaseDatabase();
    throw;
  }
}

// A field is required when any not-null constraint names it (compared by SameName); autoincrement
// fields are never marked required. Size is 38 for GUID fields, the engine size for string fields
// and zero otherwise.
void TORBDataSet::InternalInitFieldDefs() {
  const TORBFieldDefs& fields = Cursor().VisibleFieldDefs();
  const TORBConstraintDefs& constraints = Cursor().ConstraintDefs();
  for (size_t i = 0; i < fields.Count(); ++i) {
    const TORBFieldDef& f = fields[i];
    const TFieldType type = FieldTypeOf(f);
    bool required = false;
    if (type != TFieldType::ftAutoInc)
      for (size_t c = 0; c < constraints.Count(); ++c)
        if (constraints[c].ConstraintType == ctNotNull && SameName(constraints[c].Object.Name, f.Name)) required = true;
    int32_t size = 0;
    if (type == TFieldType::ftGuid) size = 38;
    else if (type == TFieldType::ftString || type == TFieldType::ftWideString) size = f.Size;
    FieldDefs().Add(f.Name, type, size, required);
  }
  LoadIndexDefs();
}

// Column names are joined with ';'. An index gets ixDescending or ixCaseInsensitive only when
// every column has that property. Example: columns A descending and B ascending give fields "A;B",
// DescFields "A" and no ixDescending.
void TORBDataSet::LoadIndexDefs() {
  IndexDefs().Clear();
  const TORBIndexDefs& indexes = Cursor().GetIndexDefs();
  for (size_t i = 0; i < indexes.Count(); ++i) {
    const TORBIndexDef& ix = indexes[i];
    if (ix.Temporary) continue;
    std::string names, descNames, caseInsNames;
    bool descending = !ix.Columns.empty(), caseInsensitive = !ix.Columns.empty();
    for (const TORBIndexColumn& c : ix.Columns) {
      names += (names.empty() ? "" : ";") + c.FieldName;
      if (c.Descending) descNames += (descNames.empty() ? "" : ";") + c.FieldName;
      if (c.CaseInsensitive) caseInsNames += (caseInsNames.empty() ? "" : ";") + c.FieldName;
      descending &= c.Descending;
      caseInsensitive &= c.CaseInsensitive;
    }
    uint8_t options = 0;
    if (ix.Primary) options |= ixPrimary;
    if (ix.Unique) options |= ixUnique;
    if (descending) options |= ixDescending;
    if (caseInsensitive) options |= ixCaseInsensitive;
    TIndexDef& d = IndexDefs().Add(ix.Name, names, options);
    d.DescFields = descNames;
    d.CaseInsFields = caseInsNames;
  }
}

void TORBDataSet::InternalClose() {
  // Discards the saved pre-edit record together with its storage.
  TWipedBytes().swap(oldValues_);
  editing_ = false;
  if (cursor_) {
    // If CloseTable throws, the cursor and the database hold are still released before rethrowing,
    // which mirrors InternalOpen's cleanup.
    try {
      cursor_->CloseTable();
    } catch (...) {
      cursor_.reset();
      if (database_) ReleaseDatabase();
      throw;
    }
    cursor_.reset();
  }
  if (database_) ReleaseDatabase();
}

bool TORBDataSet::IsCursorOpen() const { return cursor_ && cursor_->IsOpen(); }

size_t TORBDataSet::RecordBufferSize() const { return static_cast<size_t>(Cursor().RecordBufferSize()); }

// ---- records ----------------------------------------------------------------

void TORBDataSet::InternalInitRecord(uint8_t* buf) {
  Cursor().InitRecordBuffer(buf, true);
  // Writes an empty record id with flag 3 into the bookmark area that follows the record data.
  TORBCursor::SetBookmark(buf, Cursor().DataSize(), TORBRecordID{}, 3);
}

void TORBDataSet::InternalFirst() { Cursor().First(); }
void TORBDataSet::InternalLast() { Cursor().Last(); }

// The caller's buffer is set on the cursor first, so the engine fills that buffer. Modes map
// current to 0, next to 1 and any other to 2. Engine results 0, 1 and 2 become OK, BOF and EOF;
// any other result is an error, thrown only when doCheck is set.
TGetResult TORBDataSet::GetRecord(uint8_t* buf, TGetMode mode, bool doCheck) {
  TORBLocalCursor& c = Cursor();
  c.RecordBuffer = buf;
  const int r = c.GetRecord(mode == TGetMode::gmCurrent ? 0 : mode == TGetMode::gmNext ? 1 : 2);
  switch (r) {
    case 0: return TGetResult::grOK;
    case 1: return TGetResult::grBOF;
    case 2: return TGetResult::grEOF;
    default:
      if (doCheck) throw EORBException("Cannot retreive record", 32061);
      return TGetResult::grError;
  }
}

void TORBDataSet::GetBookmarkData(const uint8_t* buf, TBookmark& out) {
  out = BookmarkFrom(TORBCursor::BookmarkOf(buf, Cursor().DataSize()));
}

void TORBDataSet::SetBookmarkData(uint8_t* buf, const TBookmark& bm) {
  const int32_t at = Cursor().DataSize();
  // Passes back the flag byte already at DataSize()+6, so only the six id bytes change.
  TORBCursor::SetBookmark(buf, at, IdOf(bm), buf[at + 6]);
}

TBookmarkFlag TORBDataSet::GetBookmarkFlag(const uint8_t* buf) {
  // The flag byte sits right after the six bookmark bytes that follow the record data.
  return static_cast<TBookmarkFlag>(buf[Cursor().DataSize() + 6]);
}

void TORBDataSet::SetBookmarkFlag(uint8_t* buf, TBookmarkFlag flag) {
  buf[Cursor().DataSize() + 6] = static_cast<uint8_t>(flag);
}

void TORBDataSet::InternalGotoBookmark(const TBookmark& bm) { Cursor().GotoBookmark(IdOf(bm)); }

void TORBDataSet::InternalSetToRecord(const uint8_t* buf) {
  Cursor().GotoBookmark(TORBCursor::BookmarkOf(buf, Cursor().DataSize()));
}

bool TORBDataSet::InternalBookmarkValid(const TBookmark& bm) { return Cursor().BookmarkValid(IdOf(bm)); }

int TORBDataSet::InternalCompareBookmarks(const TBookmark& a, const TBookmark& b) {
  return Cursor().CompareBookmarks(IdOf(a), IdOf(b));
}

// Returns zero rather than throwing when no cursor exists.
int TORBDataSet::GetRecordCount() { return cursor_ ? static_cast<int>(cursor_->GetRecordCount()) : 0; }

// Returns -1 while inserting. Otherwise it moves to the current buffer's record to read its
// number, then restores the saved position on both the normal and the throwing path, so reading
// RecNo never moves the cursor.
int TORBDataSet::GetRecNo() {
  if (State() == dsInsert) return -1;
  TORBLocalCursor& c = Cursor();
  const TORBCursorPosition p = c.SavePosition();
  c.GotoBookmark(TORBCursor::BookmarkOf(CurrentBuffer(), c.DataSize()));
  int64_t n = -1;
  try {
    n = c.GetRecNo();
  } catch (...) {
    c.RestorePosition(p);
    throw;
  }
  c.RestorePosition(p);
  return static_cast<int>(n);
}

void TORBDataSet::SetRecNo(int n) { Cursor().SetRecNo(n); }

// Both the dataset's flag and the cursor's own flag must allow changes, and a missing cursor means
// no.
bool TORBDataSet::GetCanModify() { return !readOnly_ && cursor_ && !cursor_->ReadOnly; }

// Field numbers are one-based and definitions zero-based. TableFieldNo maps the visible index to
// the table index used for null flags and blobs. stBlob comes back as bytes and other blob storage
// as memo text. A null field returns false.
bool TORBDataSet::GetFieldData(const TField& field, TORBVariant& out) {
  TORBLocalCursor& c = Cursor();
  const int no = field.FieldNo() - 1;
  c.RecordBuffer = CurrentBuffer();
  const TORBFieldDef& def = c.VisibleFieldDefs()[static_cast<size_t>(no)];
  if (FieldIsNull(c.RecordBuffer, static_cast<size_t>(c.TableFieldNo(no)))) return false;
  if (IsBlobStorage(def.BaseFieldType)) {
    const std::vector<uint8_t> bytes = c.GetBlobValue(c.TableFieldNo(no));
    if (def.BaseFieldType == stBlob) out.SetBytes(bytes.data(), bytes.size(), stBlob);
    else out.SetString(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), stMemo);
    return true;
  }
  out = c.GetFieldValue(no, true);
  return !out.IsNull();
}

bool TORBDataSet::GetFieldIsNull(const TField& field, bool& isNull) {
  TORBLocalCursor& c = Cursor();
  const int no = field.FieldNo() - 1;
  isNull = FieldIsNull(CurrentBuffer(), static_cast<size_t>(c.TableFieldNo(no)));
  return true;
}

// The same text GetFieldData's value gives, without the value's copies.
bool TORBDataSet::GetFieldText(const TField& field, bool wholeBytes, std::string& out, bool& isNull) {
  TORBLocalCursor& c = Cursor();
  const int no = field.FieldNo() - 1;
  const uint8_t type = c.VisibleFieldDefs()[static_cast<size_t>(no)].BaseFieldType;
  const bool blob = IsBlobStorage(type);
  // Handles only two cases: wholeBytes with blob storage, or not wholeBytes with narrow string
  // storage. Every other case, such as a wide string or an integer, returns false before any read.
  if (blob ? !wholeBytes : (wholeBytes || !IsStringStorage(type) || IsWideStorage(type))) return false;
  c.RecordBuffer = CurrentBuffer();
  const int tableNo = c.TableFieldNo(no);
  isNull = FieldIsNull(c.RecordBuffer, static_cast<size_t>(tableNo));
  if (isNull) return true;
  if (blob) {
    const std::vector<uint8_t> bytes = c.GetBlobValue(tableNo);
    out.assign(bytes.begin(), bytes.end());
    return true;
  }
  const TORBFieldDef& def = c.TableFieldDefs()[static_cast<size_t>(tableNo)];
  // Narrow text is read in place and ends at the first NUL or after MemoryDataSize bytes,
  // whichever comes first.
  const auto* text = reinterpret_cast<const char*>(c.RecordBuffer + def.MemoryOffset);
  out.assign(text, strnlen(text, static_cast<size_t>(def.MemoryDataSize)));
  return true;
}

// For blob storage, a null pointer or a null variant clears the blob and sets its null flag. For
// other fields, a null pointer is replaced by a null variant of the field's base type.
void TORBDataSet::SetFieldData(const TField& field, const TORBVariant* value) {
  TORBLocalCursor& c = Cursor();
  const int no = field.FieldNo() - 1;
  c.RecordBuffer = CurrentBuffer();
  const TORBFieldDef& def = c.VisibleFieldDefs()[static_cast<size_t>(no)];
  if (IsBlobStorage(def.BaseFieldType)) {
    if (!value || value->IsNull()) {
      c.SetBlobValue(c.TableFieldNo(no), {});
      SetFieldNull(c.RecordBuffer, static_cast<size_t>(c.TableFieldNo(no)), true);
      return;
    }
    // Whole values: a BLOB may hold NUL bytes anywhere.
    const uint8_t t = value->DataType();
    std::vector<uint8_t> bytes;
    if (t == stBlob || t == stBytes || t == stVarBytes) {
      bytes = value->AsBytes();
    } else {
      const std::string text = value->TextBytes();
      bytes.assign(text.begin(), text.end());
    }
    c.SetBlobValue(c.TableFieldNo(no), bytes);
    return;
  }
  if (!value) {
    TORBVariant none;
    none.SetNull(def.BaseFieldType);
    c.SetFieldValue(no, true, none);
  } else {
    c.SetFieldValue(no, true, *value);
  }
}

// ---- changes ----------------------------------------------------------------

void TORBDataSet::InternalEdit() {
  // Skips silently when the dataset cannot be modified; the throwing check is in InternalPost.
  if (!GetCanModify()) return;
  TORBLocalCursor& c = Cursor();
  // Copies the whole record before Edit, so InternalPost can hand the engine the pre-edit record
  // as OldRecordBuffer.
  oldValues_.assign(ActiveBuffer(), ActiveBuffer() + c.RecordBufferSize());
  c.RecordBuffer = ActiveBuffer();
  c.Edit();
  // On failure the copy is discarded before CheckResult throws, so editing_ is never set.
  if (c.LastErrorCode != 0) {
    TWipedBytes().swap(oldValues_);
    CheckResult();
  }
  editing_ = true;
}

void TORBDataSet::InternalCancel() {
  TORBLocalCursor& c = Cursor();
  // Read before Cancel, since Cancel's outcome depends on whether an insert is being abandoned.
  const bool wasInsert = State() == dsInsert;
  c.RecordBuffer = ActiveBuffer();
  TWipedBytes().swap(oldValues_);
  editing_ = false;
  c.Cancel(wasInsert);
  CheckResult();
}

void TORBDataSet::InternalPost() {
  TORBLocalCursor& c = Cursor();
  if (State() != dsEdit && State() != dsInsert)
    throw EORBDatabaseError("Dataset is not in insert or edit mode");
  if (!GetCanModify()) throw EORBDatabaseError("Dataset is in read only mode");
  const bool insert = State() == dsInsert;
  c.RecordBuffer = ActiveBuffer();
  // The old copy goes only with an edit that saved one; inserts, and edits that InternalEdit
  // skipped, pass null. It is reset after Post so the cursor keeps no pointer into oldValues_.
  c.OldRecordBuffer = !insert && !oldValues_.empty() ? oldValues_.data() : nullptr;
  c.Post(insert);
  c.OldRecordBuffer = nullptr;
  // Every result code is an error, whatever the path (an add included).
  CheckResult();
  // Reached only when CheckResult did not throw, so a failed post keeps the old copy and the
  // editing state.
  TWipedBytes().swap(oldValues_);
  editing_ = false;
}

void TORBDataSet::InternalDelete() {
  TORBLocalCursor& c = Cursor();
  if (!GetCanModify()) throw EORBDatabaseError("Dataset is in read only mode");
  c.RecordBuffer = ActiveBuffer();
  c.Delete();
  CheckResult();
}

void TORBDataSet::InternalRefresh() {}

// ---- filters and searches -----------------------------------------------------

void TORBDataSet::ApplyFilter() {
  TORBLocalCursor& c = Cursor();
  // Clears the cursor's filter when filtering is off or the text is empty. Partial compare is on
  // unless foNoPartialCompare is set.
  if (!Filtered() || Filter().empty()) {
    c.ClearFilter();
    return;
  }
  c.SetFilter(Filter(), (FilterOptions() & foCaseInsensitive) != 0, (FilterOptions() & foNoPartialCompare) == 0);
}

void TORBDataSet::FilterChanged() {
  // Does nothing while no cursor exists; InternalOpen calls it again once one does.
  if (!cursor_) return;
  try {
    ApplyFilter();
  } catch (...) {
    // A text that does not parse must not leave the dataset claiming a filter it lacks.
    cursor_->ClearFilter();
    if (Filtered()) SetFiltered(false);
    throw;
  }
}

bool TORBDataSet::LocateRecord(std::string_view keyFields, const std::vector<TORBVariant>& values,
                               TLocateOptions options, bool syncCursor) {
  TORBLocalCursor& c = Cursor();
  const TORBCursorPosition p = c.SavePosition();
  // The search reads into TempBuffer, so the displayed record buffers are untouched.
  c.RecordBuffer = TempBuffer();
  const bool found = c.Locate(std::string(keyFields), values, (options & loCaseInsensitive) != 0,
                              (options & loPartialKey) != 0);
  // The cursor stays on the match only when one is found and syncCursor is set; otherwise the
  // saved position is restored.
  if (!found || !syncCursor) c.RestorePosition(p);
  return found;
}

}  // namespace orb
