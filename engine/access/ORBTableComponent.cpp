// TORBTable (one table: indexes, ranges, key searches, table commands) and
// TORBQuery (a statement; SQL arrives with the SQL layer).
#include <algorithm>
#include <cstring>

#include "access/ORBComponentTypes.h"
#include "access/ORBCursor.h"
#include "access/ORBQueryEngine.h"
#include "access/ORBSession.h"
#include "orb/ORBExcept.h"
#include "orb/ORBTable.h"
#include "orb/ORBUtils.h"
#include "tables/ORBBTreeRecordIndex.h"
#include "tables/ORBMetaData.h"
#include "tables/ORBTypes.h"
#include "tables/ORBVariant.h"

namespace orb {

std::vector<std::string> SplitFieldNames(const std::string& names) {
  std::vector<std::string> out;
  std::string cur;
  for (char ch : names + ";") {
    if (ch == ';' || ch == ',') {
      const size_t a = cur.find_first_not_of(' '), b = cur.find_last_not_of(' ');
      if (a != std::string::npos) out.push_back(cur.substr(a, b - a + 1));
      cur.clear();
    } else {
      cur += ch;
    }
  }
  return out;
}

uint8_t DeclaredOf(TFieldType t) {
  switch (t) {
    case TFieldType::ftString: return 2;
    case TFieldType::ftWideString: return 4;
    case TFieldType::ftSmallint: return 6;
    case TFieldType::ftInteger: return 7;
    case TFieldType::ftWord: return 10;
    case TFieldType::ftLargeint: return 8;
    case TFieldType::ftAutoInc: return 12;
    case TFieldType::ftFloat: case TFieldType::ftBCD: return 21;
    case TFieldType::ftCurrency: return 24;
    case TFieldType::ftBoolean: return 23;
    case TFieldType::ftDate: return 25;
    case TFieldType::ftTime: return 26;
    case TFieldType::ftDateTime: return 27;
    case TFieldType::ftMemo: return 33;
    case TFieldType::ftWideMemo: return 35;
    case TFieldType::ftBlob: return 31;
    case TFieldType::ftGuid: return 36;
    case TFieldType::ftUnknown: break;
  }
  return 0;
}

TORBTable::TORBTable() = default;

// The destructor closes the dataset but swallows any exception, so destroying an open table never
// throws.
TORBTable::~TORBTable() {
  try {
    Close();
  } catch (...) {
  }
}

// The table name can change only while the dataset is closed; otherwise this throws.
void TORBTable::SetTableName(const std::string& name) {
  if (Active()) throw EORBDatabaseError("Cannot perform this operation on an open dataset");
  tableName_ = name;
}

void TORBTable::SetExclusive(bool on) {
  if (Active()) throw EORBDatabaseError("Cannot perform this operation on an open dataset");
  exclusive_ = on;
}

// Opens a cursor with the component's Exclusive, ReadOnly and InMemory settings, selects the
// index, then gives the cursor to the caller. ReadOnly is set when either the component or the
// session handle is read-only.
std::unique_ptr<TORBLocalCursor> TORBTable::CreateCursor(TORBLocalSession& handle) {
  // A name made only of spaces counts as missing, just like an empty one.
  const size_t a = tableName_.find_first_not_of(' ');
  if (a == std::string::npos) throw EORBDatabaseError("Missing TableName property");
  auto c = std::make_unique<TORBLocalCursor>(handle, tableName_);
  c->Exclusive = exclusive_;
  c->ReadOnly = ReadOnly() || handle.ReadOnly;
  c->InMemory = InMemory();
  c->OpenTable();
  // cursor_ holds the cursor while SelectIndex runs, because SelectIndex reaches it through
  // Cursor(). If SelectIndex throws, the table is closed before the rethrow so it is not left
  // open.
  cursor_ = std::move(c);
  try {
    SelectIndex();
  } catch (...) {
    std::unique_ptr<TORBLocalCursor> opened = std::move(cursor_);
    opened->CloseTable();
    throw;
  }
  // Moving out of cursor_ empties it, so ownership passes to the caller.
  return std::move(cursor_);
}

void TORBTable::InternalInitFieldDefs() { TORBDataSet::InternalInitFieldDefs(); }

// IndexName wins over IndexFieldNames. With neither set, an empty name goes to the cursor. A field
// list matches only a non-temporary index with the same number of columns in the same order, each
// compared by SameName. For example, "A;B" picks an index on (A,B) but not one on (B,A) or
// (A,B,C).
void TORBTable::SelectIndex() {
  TORBLocalCursor& c = Cursor();
  if (!indexName_.empty()) {
    if (c.GetIndexDefs().IndexOfName(indexName_) < 0)
      throw EORBDatabaseError("Index '" + indexName_ + "' not found");
    c.SetIndex(indexName_);
    return;
  }
  if (!indexFieldNames_.empty()) {
    const std::vector<std::string> wanted = SplitFieldNames(indexFieldNames_);
    const TORBIndexDefs& defs = c.GetIndexDefs();
    for (size_t i = 0; i < defs.Count(); ++i) {
      const TORBIndexDef& d = defs[i];
      if (d.Temporary || d.Columns.size() != wanted.size()) continue;
      bool same = true;
      for (size_t k = 0; k < wanted.size() && same; ++k) same = SameName(d.Columns[k].FieldName, wanted[k]);
      if (same) {
        c.SetIndex(d.Name);
        return;
      }
    }
    throw EORBDatabaseError("Index for fields '" + indexFieldNames_ + "' not found");
  }
  c.SetIndex("");
}

// Setting IndexName clears IndexFieldNames. While closed, the value is only stored and is checked
// at the next open. While open, a failed selection restores both old values before rethrowing, and
// on success Resync reloads the record under the new order.
void TORBTable::SetIndexName(const std::string& name) {
  const std::string oldName = indexName_, oldFields = indexFieldNames_;
  if (Active()) CheckBrowseMode();
  indexName_ = name;
  indexFieldNames_.clear();
  if (!Active()) return;
  try {
    SelectIndex();
  } catch (...) {
    indexName_ = oldName;
    indexFieldNames_ = oldFields;
    throw;
  }
  Resync();
}

// This mirrors SetIndexName with the roles swapped: the field list is set and IndexName is
// cleared.
void TORBTable::SetIndexFieldNames(const std::string& fields) {
  const std::string oldName = indexName_, oldFields = indexFieldNames_;
  if (Active()) CheckBrowseMode();
  indexFieldNames_ = fields;
  indexName_.clear();
  if (!Active()) return;
  try {
    SelectIndex();
  } catch (...) {
    indexName_ = oldName;
    indexFieldNames_ = oldFields;
    throw;
  }
  Resync();
}

// Reports false instead of throwing. A blank DatabaseName without InMemory returns false without
// opening anything. The database opened for the check is closed on every path, including when
// TableExists throws.
bool TORBTable::Exists() {
  if (DatabaseName().empty() && !InMemory()) return false;
  try {
    TORBSession& session = GetSession(SessionName());
    TORBDatabase& db = session.OpenDatabase(InMemory() ? std::string("MEMORY") : DatabaseName());
    bool exists = false;
    try {
      exists = db.Handle().TableExists(tableName_);
    } catch (...) {
      session.CloseDatabase(db);
      return false;
    }
    session.CloseDatabase(db);
    return exists;
  } catch (const std::exception&) {
    return false;
  }
}

// Runs f on a cursor built on the table but not opened with OpenTable. This suits commands that
// act on the stored table as a whole. The database is closed whether f returns or throws.
template <class F>
void TORBTable::WithClosedCursor(const char* operation, F f) {
  (void)operation;
  TORBSession& session = GetSession(SessionName());
  TORBDatabase& db = session.OpenDatabase(InMemory() ? std::string("MEMORY") : DatabaseName());
  try {
    TORBLocalCursor c(db.Handle(), tableName_);
    c.InMemory = InMemory();
    f(c);
  } catch (...) {
    session.CloseDatabase(db);
    throw;
  }
  session.CloseDatabase(db);
}

// When open, the table is emptied through the component's own cursor and then resynced. When
// closed, a cursor is built just for the call.
void TORBTable::EmptyTable() {
  if (Active()) {
    CheckBrowseMode();
    Cursor().EmptyTable();
    Resync();
    return;
  }
  WithClosedCursor("EmptyTable", [](TORBLocalCursor& c) { c.EmptyTable(); });
}

// Closing first means this component's own cursor no longer holds the table.
void TORBTable::DeleteTable() {
  Close();
  WithClosedCursor("DeleteTable", [](TORBLocalCursor& c) { c.DeleteTable(); });
}

void TORBTable::RenameTable(const std::string& newName) {
  Close();
  WithClosedCursor("RenameTable", [&](TORBLocalCursor& c) { c.RenameTable(newName); });
  // The name changes only after the rename succeeded, so a failed rename leaves the component
  // pointing at the old table.
  tableName_ = newName;
}


// ---- ranges and key searches ----------------------------------------------------

std::vector<uint8_t> TORBTable::KeyBuffer(const std::vector<TORBVariant>& values) {
  // Builds a search key from values for the active index's leading columns, in column order.
  // Between 1 and the column count are allowed. For example, {"Smith"} on an index over (Name,
  // City) gives a partial key on Name. The cursor's RecordBuffer is pointed at the key buffer so
  // SetFieldValue writes into it, and it is restored on both paths.
  TORBLocalCursor& c = Cursor();
  if (c.IndexName().empty()) throw EORBDatabaseError("No index is active");
  const TORBIndexDefs& defs = c.GetIndexDefs();
  const int ix = defs.IndexOfName(c.IndexName());
  const TORBIndexDef& def = defs[static_cast<size_t>(ix)];
  if (values.empty() || values.size() > def.Columns.size())
    throw EORBDatabaseError("A key needs between 1 and " + std::to_string(def.Columns.size()) + " values");
  // A whole record buffer: initialising one writes all of it.
  std::vector<uint8_t> key(static_cast<size_t>(std::max(c.KeyBufferSize(), c.RecordBufferSize())), 0);
  uint8_t* saved = c.RecordBuffer;
  c.RecordBuffer = key.data();
  try {
    c.InitRecordBuffer(key.data(), false);
    for (size_t i = 0; i < values.size(); ++i) {
      const int f = c.TableFieldDefs().IndexOfName(def.Columns[i].FieldName);
      c.SetFieldValue(f, false, values[i]);
    }
  } catch (...) {
    c.RecordBuffer = saved;
    throw;
  }
  c.RecordBuffer = saved;
  // The number of values goes as a little-endian int32 after the record data. It tells the cursor
  // how many columns the key covers: 1 in the partial-key example.
  PutLE<int32_t>(key.data() + c.DataSize() + 2, static_cast<int32_t>(values.size()));
  return key;
}

void TORBTable::SetRange(const std::vector<TORBVariant>& start, const std::vector<TORBVariant>& end,
                         bool startExclusive, bool endExclusive) {
  CheckBrowseMode();
  // An empty vector means no bound on that side, so nullptr is passed and the range is open there.
  const std::vector<uint8_t> lo = start.empty() ? std::vector<uint8_t>() : KeyBuffer(start);
  const std::vector<uint8_t> hi = end.empty() ? std::vector<uint8_t>() : KeyBuffer(end);
  Cursor().SetRange(lo.empty() ? nullptr : lo.data(), hi.empty() ? nullptr : hi.data(), startExclusive, endExclusive,
                    static_cast<int>(start.size()), static_cast<int>(end.size()));
  // First moves to the first record inside the new range.
  First();
}

void TORBTable::CancelRange() {
  CheckBrowseMode();
  Cursor().ClearRange();
  Resync();
}

bool TORBTable::FindKey(const std::vector<TORBVariant>& values) {
  CheckBrowseMode();
  const std::vector<uint8_t> key = KeyBuffer(values);
  TORBLocalCursor& c = Cursor();
  // The position is saved because a failed FindKey may have moved the cursor. On a miss it is
  // restored, and no scroll events fire.
  const TORBCursorPosition p = c.SavePosition();
  // The search reads into the scratch buffer, not the buffer the dataset shows.
  c.RecordBuffer = TempBuffer();
  if (!c.FindKey(key.data(), ckEqual)) {
    c.RestorePosition(p);
    return false;
  }
  if (BeforeScroll) BeforeScroll(*this);
  Resync();
  if (AfterScroll) AfterScroll(*this);
  return true;
}

void TORBTable::FindNearest(const std::vector<TORBVariant>& values) {
  CheckBrowseMode();
  const std::vector<uint8_t> key = KeyBuffer(values);
  TORBLocalCursor& c = Cursor();
  c.RecordBuffer = TempBuffer();
  if (BeforeScroll) BeforeScroll(*this);
  // Searches for the first key greater than or equal to the values. If none exists, the dataset
  // goes to the last record. Scroll events fire in both cases.
  if (!c.FindKey(key.data(), ckGreaterOrEqual)) {
    Last();
  } else {
    Resync();
  }
  if (AfterScroll) AfterScroll(*this);
}

int64_t TORBTable::GetLastAutoIncValue(const std::string& fieldName) {
  TORBLocalCursor& c = Cursor();
  const int f = c.TableFieldDefs().IndexOfName(fieldName);
  if (f < 0) throw EORBDatabaseError("Field '" + fieldName + "' not found");
  return c.GetLastAutoIncValue(f);
}

// ---- TORBQuery ----------------------------------------------------------------------

TORBQuery::TORBQuery() = default;

// Close errors are ignored so destroying a query never throws.
TORBQuery::~TORBQuery() {
  try {
    Close();
  } catch (...) {
    // Closing a result only lets go of scratch rows.
  }
}

// Looks a parameter up by SameName and appends a NULL one when none matches, so it never fails.
// The returned reference is into the vector, and a later push_back can invalidate it.
TORBParam& TORBQuery::ParamByName(const std::string& name) {
  for (TORBParam& p : Params)
    if (SameName(p.Name, name)) return p;
  Params.push_back({name, TORBVariant()});
  return Params.back();
}

// Joins the SQL lines with "\n" between them, with no trailing newline. For example, {"SELECT *",
// "FROM T"} gives "SELECT *\nFROM T".
std::string TORBQuery::Text() const {
  std::string text;
  for (size_t i = 0; i < SQL.size(); ++i) text += (i ? "\n" : "") + SQL[i];
  return text;
}

std::unique_ptr<TORBLocalCursor> TORBQuery::CreateCursor(TORBLocalSession&) {
  // engine_ is a member, not a local, because the result cursor's rows live on the engine's store.
  // It must outlive the cursor; InternalClose resets it only after the base class closes.
  engine_ = MakeQueryEngine();
  std::unique_ptr<TORBLocalCursor> c = engine_->Run(*Database(), Text(), Params, rowsAffected_);
  if (!c) throw EORBDatabaseError("The SQL text has no SELECT whose rows could be shown");
  return c;
}

void TORBQuery::InternalClose() {
  TORBDataSet::InternalClose();
  // The result rows live on the engine's store: it goes after the cursor.
  engine_.reset();
}

// Runs statements without opening the dataset. The engine is local to the call, and the database
// opened for it is closed whether Run returns or throws. rowsAffected_ receives the engine's
// count.
void TORBQuery::ExecSQL() {
  if (Active()) Close();
  if (DatabaseName().empty() && !InMemory()) throw EORBDatabaseError("DatabaseName property is blank");
  TORBSession& session = GetSession(SessionName());
  TORBDatabase& db = session.OpenDatabase(InMemory() ? std::string("MEMORY") : DatabaseName());
  try {
    std::unique_ptr<TORBQueryEngine> engine = MakeQueryEngine();
    engine->Run(db, Text(), Params, rowsAffected_);
  } catch (...) {
    session.CloseDatabase(db);
    throw;
  }
  session.CloseDatabase(db);
}

}  // namespace orb
