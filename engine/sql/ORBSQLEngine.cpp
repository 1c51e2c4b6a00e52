// Row sources, the tables and databases a statement opens, statement
// atomicity, subqueries and the helpers the commands share.
#include "sql/ORBSQLEngine.h"

#include <algorithm>
#include <cstring>

#include "access/ORBSession.h"
#include "access/ORBTableRecordSource.h"
#include "orb/ORBExcept.h"
#include "orb/ORBTable.h"
#include "orb/ORBText.h"
#include "orb/ORBUtils.h"
#include "tables/ORBMetaData.h"
#include "tables/ORBTableRules.h"
#include "tables/ORBTypes.h"

namespace orb {

// ---- row sources ---------------------------------------------------------------------

int32_t TORBSQLRowSource::FindField(std::string_view name) const {
  // Returns the position in the map, not the layout column. With duplicate names the first mapped
  // match wins.
  for (size_t i = 0; i < map_.size(); ++i)
    if (SameName(columns_[offset_ + map_[i]].Name, std::string(name))) return static_cast<int32_t>(i);
  return -1;
}

std::string TORBSQLRowSource::FieldName(int32_t field) const { return columns_[LayoutColumn(field)].Name; }

uint8_t TORBSQLRowSource::FieldType(int32_t field) const { return columns_[LayoutColumn(field)].Type; }

int32_t TORBSQLRowSource::FieldSize(int32_t field) const { return columns_[LayoutColumn(field)].Size; }

void TORBSQLRowSource::ReadField(int32_t field, TORBVariant& value) const {
  const size_t c = LayoutColumn(field);
  // row_ points at the owner's row pointer, so each read follows whichever row the owner has set
  // at that moment.
  const TORBSQLRow* row = *row_;
  // No current row, or a row shorter than the layout, gives a NULL of the column's type.
  if (!row || c >= row->size()) {
    value.SetNull(columns_[c].Type);
    return;
  }
  value = (*row)[c];
  // A NULL value is retyped to the column's type, so NULLs carry the column's type rather than the
  // type they were stored with.
  if (value.IsNull()) value.SetNull(columns_[c].Type);
}

// ---- helpers ----------------------------------------------------------------------------

int CompareForOrder(const TORBVariant& a, const TORBVariant& b) {
  // Sorts compare millions of values: two of one type compare here without
  // the copies the general comparison makes.
  const uint8_t t = a.DataType();
  // The fast paths apply only when both values share one type and neither is NULL. Mixed types and
  // NULLs go to the general comparison.
  if (t == b.DataType() && !a.IsNull() && !b.IsNull()) {
    std::string_view x, y;
    if ((t == stChar || t == stString) && a.ViewString(x) && b.ViewString(y)) {
      const int c = TORBCollation::Current().Compare(x, y, false);
      return c < 0 ? crLess : c > 0 ? crGreater : crEqual;
    }
    // This relies on the integer storage types lying contiguously from stShortInt to stCardinal;
    // each is compared as int64.
    if (t >= stShortInt && t <= stCardinal) {
      const int64_t p = a.AsLargeInt(), q = b.AsLargeInt();
      return p < q ? crLess : q < p ? crGreater : crEqual;
    }
    // Dates and times of exactly 4 bytes are compared as their raw int32 contents.
    if ((t == stDate || t == stTime) && a.DataSize() == 4 && b.DataSize() == 4) {
      int32_t p, q;
      std::memcpy(&p, a.Data(), 4);
      std::memcpy(&q, b.Data(), 4);
      return p < q ? crLess : q < p ? crGreater : crEqual;
    }
  }
  return a.Compare(b, false, -1, false);
}

// Only the root AND is split; an AND nested under another operator stays one part. A non-AND root
// becomes a single part, and an empty expression gives none. In every case the expression is left
// without a root.
std::vector<TORBExprNodePtr> TakeAndParts(TORBExpression& e) {
  std::vector<TORBExprNodePtr> parts;
  TORBExprNodePtr root = e.ReleaseRoot();
  if (!root) return parts;
  if (root->Operator == opAnd) {
    for (auto& c : root->Children) parts.push_back(std::move(c));
  } else {
    parts.push_back(std::move(root));
  }
  return parts;
}

// This is the inverse of TakeAndParts: no parts clears the root, one part becomes the root itself,
// and more parts are joined under a new AND node.
void PutAndParts(TORBExpression& e, std::vector<TORBExprNodePtr> parts) {
  if (parts.empty()) {
    e.SetRoot(nullptr);
    return;
  }
  if (parts.size() == 1) {
    e.SetRoot(std::move(parts[0]));
    return;
  }
  auto n = std::make_unique<TORBExprNodeBoolean>(opAnd);
  for (auto& p : parts) n->Add(std::move(p));
  e.SetRoot(std::move(n));
}

// A node is plain only if it and all its descendants avoid subqueries, row numbers, random values,
// last-autoincrement values and aggregates. All of these depend on more than the record's own
// fields.
bool IsPlainCondition(const TORBExprNode& n) {
  if (n.Operator == opSubquery || n.Operator == opRowNum || n.Operator == opRand || n.Operator == opLastAutoinc ||
      n.IsAggregated())
    return false;
  if (auto* c = dynamic_cast<const TORBExprNodeComparison*>(&n); c && c->Subquery) return false;
  if (auto* b = dynamic_cast<const TORBExprNodeBoolean*>(&n); b && b->Subquery) return false;
  for (auto& c : n.Children)
    if (!IsPlainCondition(*c)) return false;
  return true;
}

// Clears the binding of every field node in the tree so it can be resolved again by name.
void UnbindFields(TORBExprNode& n) {
  if (auto* f = dynamic_cast<TORBExprNodeField*>(&n)) {
    f->Source = nullptr;
    f->FieldNo = -1;
    f->TableName.clear();
  }
  for (auto& c : n.Children) UnbindFields(*c);
}

// Tries random names from prefix+"0" to prefix+"999999" until one is unused. For in-memory tables
// the MEMORY database is opened for the check and closed again even when the check throws.
std::string FreeTableName(TORBDatabase& db, bool inMemory, const std::string& prefix) {
  if (inMemory) {
    TORBSession& s = db.Session();
    TORBDatabase& mem = s.OpenDatabase("MEMORY");
    std::string name;
    try {
      do name = prefix + std::to_string(RandomRange(0, 999999));
      while (mem.TableExists(name));
    } catch (...) {
      s.CloseDatabase(mem);
      throw;
    }
    s.CloseDatabase(mem);
    return name;
  }
  std::string name;
  do name = prefix + std::to_string(RandomRange(0, 999999));
  while (db.TableExists(name));
  return name;
}

void RefuseInTransaction(TORBDatabase& db, const char* operation, int32_t code) {
  if (db.InTransaction())
    throw EORBException::Fmt(code, "Cannot perform '%s' operation on a database in transaction", operation);
}

// ---- databases and tables -----------------------------------------------------------------

namespace {

// Memory and temporary databases are the ones TORBStatementScope never opens a transaction on.
bool IsProcessDatabase(TORBDatabase& db) {
  TORBLocalSession& h = db.Handle();
  return h.IsMemory() || h.IsTemporary();
}

}  // namespace

// There are three cases. An in-memory reference opens the session's MEMORY database, which the
// destructor closes. No file uses the context's database without owning it. Any other file gets
// its own component under an unused "TEMP_DB" name, opened silently with the reference's password
// and the context's multi-user and temp-file settings.
TORBSQLDatabase::TORBSQLDatabase(TORBSQLContext& ctx, const TORBTableReference& ref) {
  TORBSession& session = ctx.Database.Session();
  if (ref.InMemory) {
    db_ = &session.OpenDatabase("MEMORY");
    heldIn_ = &session;
    inMemory_ = true;
    return;
  }
  if (ref.DatabaseFile.empty()) {
    db_ = &ctx.Database;
    // inMemory_ is set only when the context's database handle is itself a memory one, not for
    // temporary databases.
    inMemory_ = IsProcessDatabase(ctx.Database) && ctx.Database.Handle().IsMemory();
    return;
  }
  // Another file, through a component of its own for the statement.
  file_ = std::make_unique<TORBDatabase>(&session);
  std::string name;
  do name = "TEMP_DB" + std::to_string(RandomRange(0, 999999));
  while (session.FindDatabase(name));
  file_->SetDatabaseName(name);
  file_->SetDatabaseFileName(ref.DatabaseFile);
  file_->Password = ref.Password;
  file_->MultiUser = ctx.Database.MultiUser;
  file_->DisableTempFiles = ctx.Database.DisableTempFiles;
  file_->SilentMode = true;
  file_->Open();
  db_ = file_.get();
}

TORBSQLDatabase::~TORBSQLDatabase() {
  // Only the MEMORY database opened through the session is closed here; a separately opened file
  // goes with file_.
  if (heldIn_) heldIn_->CloseDatabase(*db_);
}

// db_ is built before the check, so the database is opened even when the change is then refused.
TORBSQLTable::TORBSQLTable(TORBSQLContext& ctx, const TORBTableReference& ref, bool forWriting)
    : db_(ctx, ref), name_(ref.TableName) {
  // A transaction covers its own database only: a change to a memory table
  // or to another file would stay after a ROLLBACK, so it is refused.
  if (forWriting && ctx.Database.InTransaction() && &db_.Database() != &ctx.Database)
    throw EORBException::Fmt(10404,
                             "Cannot change table '%s' inside a transaction: it is not in the transaction's "
                             "database, so its changes could not be rolled back",
                             ref.TableName);
  cursor_ = std::make_unique<TORBLocalCursor>(db_.Database().Handle(), ref.TableName);
  cursor_->InMemory = db_.InMemory();
  cursor_->ReadOnly = !forWriting;
  try {
    cursor_->OpenTable();
  } catch (const EORBException& e) {
    throw EORBException::Fmt(10303, "Error on opening table \"%s\" (InMemory = %d) in SQL query: %s", ref.TableName,
                             db_.InMemory() ? 1 : 0, e.Text());
  }
  // The buffer is zero-filled to the cursor's record size and becomes the cursor's buffer. Other
  // code repoints RecordBuffer to it before reading or writing.
  Buffer.assign(static_cast<size_t>(cursor_->RecordBufferSize()), 0);
  cursor_->RecordBuffer = Buffer.data();
}

TORBSQLTable::~TORBSQLTable() {
  try {
    cursor_->CloseTable();
  } catch (...) {
    // Closing only lets go of the table; nothing of the statement is lost.
  }
}

// Produces one column per field, in table order, qualified with the given name (the alias when
// there is one).
std::vector<TORBSQLColumn> TORBSQLTable::Columns(const std::string& qualifier) const {
  std::vector<TORBSQLColumn> out;
  const TORBFieldDefs& defs = cursor_->TableFieldDefs();
  for (size_t i = 0; i < defs.Count(); ++i) {
    const TORBFieldDef& f = defs[i];
    TORBSQLColumn c;
    c.Name = f.Name;
    c.Field = f.Name;
    c.Table = qualifier;
    // Wide memos are read as text.
    c.Type = f.BaseFieldType == stWideMemo ? stMemo : f.BaseFieldType;
    c.Declared = f.AdvancedFieldType;
    c.Size = f.Size;
    out.push_back(std::move(c));
  }
  return out;
}

void TORBSQLTable::SetFilter(TORBExprNodePtr condition) { cursor_->SetFilterCondition(std::move(condition)); }

void TORBSQLTable::ClearFilter() { cursor_->ClearFilter(); }

// A NULL large field becomes a NULL blob, or a NULL memo for memo and wide memo. A non-NULL large
// field is fetched through the cursor, so the cursor must be on this record.
void TORBSQLTable::ReadField(size_t i, TORBVariant& v) {
  const TORBFieldDef& f = cursor_->TableFieldDefs()[i];
  if (!IsBlobStorage(f.BaseFieldType)) {
    ReadFieldValue(cursor_->TableFieldDefs(), i, Buffer.data(), v);
  } else if (FieldIsNull(Buffer.data(), i)) {
    v.SetNull(f.BaseFieldType == stBlob ? stBlob : stMemo);
  } else {
    BlobBytesToValue(f.BaseFieldType, cursor_->GetBlobValue(static_cast<int>(i)), v);
  }
}

// Columns outside wanted get a typed NULL and are never read. A null wanted means read them all.
void TORBSQLTable::ReadRow(TORBSQLRow& row, const std::vector<bool>* wanted) {
  const TORBFieldDefs& defs = cursor_->TableFieldDefs();
  row.resize(defs.Count());
  for (size_t i = 0; i < defs.Count(); ++i) {
    if (wanted && !(*wanted)[i]) SetUnread(i, row[i]);
    else ReadField(i, row[i]);
  }
}

void TORBSQLTable::SetUnread(size_t i, TORBVariant& v) const {
  const uint8_t t = cursor_->TableFieldDefs()[i].BaseFieldType;
  v.SetNull(IsBlobStorage(t) ? (t == stBlob ? stBlob : stMemo) : t);
}

// Starts at First and keeps calling GetRecord(1) while it returns 0, each success leaving a record
// in Buffer. The scan stops early when fn returns false.
void TORBSQLTable::ForEachRow(TORBSQLRow& row, const std::vector<bool>* wanted, const std::function<bool()>& fn) {
  TORBLocalCursor& c = *cursor_;
  c.RecordBuffer = Buffer.data();
  c.First();
  while (c.GetRecord(1) == 0) {
    ReadRow(row, wanted);
    if (!fn()) return;
  }
}

// Large values need the cursor's current record, so any wanted blob column sends the whole scan
// record by record.
void TORBSQLTable::ScanRows(TORBSQLRow& row, const std::vector<bool>* wanted, const std::function<bool()>& fn) {
  // Large values are read through the cursor's current record.
  const TORBFieldDefs& defs = cursor_->TableFieldDefs();
  for (size_t i = 0; i < defs.Count(); ++i)
    if ((!wanted || (*wanted)[i]) && IsBlobStorage(defs[i].BaseFieldType)) return ForEachRow(row, wanted, fn);
  TORBLocalCursor& c = *cursor_;
  c.First();
  std::vector<uint8_t> batch;
  const size_t size = static_cast<size_t>(c.DataSize());
  for (;;) {
    // Reads raw records in batches of up to 64; record k of a batch starts at k * DataSize. A
    // result of SIZE_MAX switches to ForEachRow, and 0 ends the scan.
    const size_t n = c.ReadRecords(batch, 64);
    if (n == SIZE_MAX) return ForEachRow(row, wanted, fn);
    if (n == 0) return;
    for (size_t k = 0; k < n; ++k) {
      const uint8_t* rec = batch.data() + k * size;
      row.resize(defs.Count());
      for (size_t i = 0; i < defs.Count(); ++i) {
        if (wanted && !(*wanted)[i]) SetUnread(i, row[i]);
        else ReadFieldValue(defs, i, rec, row[i]);
      }
      if (!fn()) return;
    }
  }
}

// The row is moved into out, and the bookmark is taken from Buffer at the same step, so Ids[i]
// always names Rows[i]. ReadRow resizes the moved-from row again.
void TORBSQLTable::ReadAll(TORBSQLRowSet& out, const std::vector<bool>* wanted) {
  TORBSQLRow row;
  ForEachRow(row, wanted, [&] {
    out.Rows.push_back(std::move(row));
    out.Ids.push_back(TORBCursor::BookmarkOf(Buffer.data(), cursor_->DataSize()));
    return true;
  });
}

void TORBSQLTable::WriteValue(int fieldNo, const TORBVariant& value) { WriteFieldValue(*cursor_, fieldNo, value); }

// An in-memory database is selected by the in-memory flag instead of by name.
void BindTable(TORBTable& t, const TORBSQLDatabase& db, const std::string& tableName) {
  t.SetSessionName(db.Database().SessionName());
  if (db.InMemory()) t.SetInMemory(true);
  else t.SetDatabaseName(db.Database().DatabaseName());
  t.SetTableName(tableName);
}

void WriteFieldValue(TORBLocalCursor& c, int fieldNo, const TORBVariant& value) {
  const TORBFieldDef& f = c.TableFieldDefs()[static_cast<size_t>(fieldNo)];
  // Non-blob fields are set directly. A NULL blob is stored as empty bytes.
  if (!IsBlobStorage(f.BaseFieldType)) {
    c.SetFieldValue(fieldNo, false, value);
    return;
  }
  if (value.IsNull()) {
    c.SetBlobValue(fieldNo, {});
    return;
  }
  std::vector<uint8_t> bytes;
  // Wide memos are stored as UTF-16 code units copied in native byte order, two bytes each. For
  // example, "é" (2 UTF-8 bytes, 1 unit) becomes 2 bytes.
  if (f.BaseFieldType == stWideMemo) {
    const std::u16string w = Utf8ToUtf16(value.AsString());
    bytes.resize(w.size() * 2);
    std::memcpy(bytes.data(), w.data(), bytes.size());
  } else if (f.BaseFieldType == stMemo) {
    const std::string s = value.TextBytes();
    bytes.assign(s.begin(), s.end());
  } else {
    bytes = value.AsBytes();
  }
  c.SetBlobValue(fieldNo, bytes);
}

void TORBSQLTable::Check() {
  const int32_t code = cursor_->LastErrorCode;
  // Any non-zero LastErrorCode becomes an exception. The cursor's error text is attached only for
  // crcException.
  if (code != 0) throw EORBEngineError(code, code == crcException ? cursor_->LastErrorText : std::string());
}

// ---- statements ---------------------------------------------------------------------------

TORBStatementScope::TORBStatementScope(TORBDatabase& db) : db_(db) {
  // A transaction of its own is started only when none is active and the database is neither
  // memory nor temporary. Then a rollback reverses everything; otherwise each change registers an
  // undo.
  if (!db.InTransaction() && !IsProcessDatabase(db)) {
    db.StartTransaction();
    ownTransaction_ = true;
  }
}

TORBStatementScope::~TORBStatementScope() {
  // After Commit nothing is reverted.
  if (done_) return;
  if (ownTransaction_) {
    try {
      db_.Rollback();
    } catch (...) {
      // The failure being reported is the statement's.
    }
    return;
  }
  // Undos run newest first, so each one sees the table as the next later change left it. An active
  // outer transaction is left running.
  for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
    try {
      (*it)();
    } catch (...) {
      // Undo what can be undone; the statement's own failure is reported.
    }
  }
}

void TORBStatementScope::OnFailure(std::function<void()> undo) {
  // With an own transaction the undo is dropped, because the rollback already covers it.
  if (!ownTransaction_) undo_.push_back(std::move(undo));
}

void TORBStatementScope::Commit() {
  if (ownTransaction_) db_.Commit();
  // done_ is set in both modes, so the undos never run after a successful statement.
  done_ = true;
}

// ---- subqueries ---------------------------------------------------------------------------

namespace {

// A SELECT inside an expression: parsed again from its tokens each time it
// runs, so it binds to the outer row current at that moment.
class TSubquery : public TORBSubquery {
 public:
  TSubquery(TORBSQLContext& ctx, int32_t start) : ctx_(ctx), start_(start) {}

  void Run(std::vector<std::vector<TORBVariant>>& rows, int maxRows) override {
    TORBLexer& lx = ctx_.Lexer;
    // The caller's lexer position is restored on both success and failure, so the statement being
    // parsed or run continues where it was.
    const int32_t saved = lx.GetPosition();
    std::unique_ptr<TORBSQLQueryExpr> q;
    try {
      lx.SetPosition(start_);
      TORBSQLParser parser(lx, &ctx_);
      q = parser.ParseQueryExpression();
    } catch (...) {
      lx.SetPosition(saved);
      throw;
    }
    lx.SetPosition(saved);
    TORBSQLRowSet result = ctx_.RunQuery(*q, nullptr);
    rows.clear();
    for (auto& r : result.Rows) {
      // A negative maxRows means no limit; maxRows 1 keeps only the first row.
      if (maxRows >= 0 && static_cast<int>(rows.size()) >= maxRows) break;
      rows.push_back(std::move(r));
    }
  }

 private:
  TORBSQLContext& ctx_;
  int32_t start_;
};

}  // namespace

std::unique_ptr<TORBSubquery> TORBSQLContext::ParseSubquery(TORBLexer& lexer) {
  const int32_t start = lexer.GetPosition();
  TORBSQLParser parser(lexer, this);
  // This parse only moves the lexer past the subquery and raises syntax errors at the statement's
  // parse time. The tree is dropped, because TSubquery parses again from start on each run.
  parser.ParseQueryExpression();  // finds the end and reports errors where they are
  return std::make_unique<TSubquery>(*this, start);
}

std::function<TORBVariant()> TORBSQLContext::LastAutoinc(std::string_view table, bool memory, std::string_view field,
                                                         uint8_t* type) {
  TORBTableReference ref;
  ref.TableName = std::string(table);
  ref.InMemory = memory;
  // The table is opened read-only and shared with the returned function, which keeps it open for
  // as long as the function exists.
  auto t = std::make_shared<TORBSQLTable>(*this, ref, false);
  const int f = t->Cursor().TableFieldDefs().IndexOfName(std::string(field));
  // An unknown field yields an empty function and leaves *type unchanged.
  if (f < 0) return {};
  *type = stLargeInt;
  return [t, f]() {
    TORBVariant v;
    v.SetInteger(t->Cursor().GetLastAutoIncValue(f), stLargeInt);
    return v;
  };
}

bool TORBSQLContext::MayRead(const std::string& column) {
  // The token names are gathered once per command index and reused until the lexer moves to
  // another command.
  if (namesOf_ != static_cast<int32_t>(Lexer.CommandIndex())) {
    namesOf_ = static_cast<int32_t>(Lexer.CommandIndex());
    names_.clear();
    allNames_ = false;
    const std::vector<TToken>& tokens = Lexer.Command(Lexer.CommandIndex()).Tokens;
    for (size_t i = 0; i < tokens.size(); ++i) {
      const TToken& t = tokens[i];
      // COUNT(*) names no column; any other '*' may stand for all of them.
      const bool countAll = i > 0 && tokens[i - 1].TokenType == ttLeftParen;
      // A '*' right after '(' counts as COUNT(*); any other '*', or NATURAL, allows every column.
      // For example, "SELECT COUNT(*) FROM T WHERE A = 1" allows A but not B.
      allNames_ |= (t.IsSymbol("*") && !countAll) || t.Is(rwNATURAL);
      if (t.TokenType == ttWord || t.TokenType == ttBracketedName || t.TokenType == ttReservedWord ||
          t.TokenType == ttString)
        names_.push_back(t.Text);
    }
  }
  // Only names that appear somewhere in the command's tokens, compared with SameName, can be read.
  return allNames_ || std::any_of(names_.begin(), names_.end(), [&](const std::string& n) { return SameName(n, column); });
}

std::vector<TORBRecordSource*> TORBSQLContext::OuterSources() const {
  std::vector<TORBRecordSource*> out;
  // Sources come innermost scope first, and in their original order within a scope.
  for (auto it = Scopes.rbegin(); it != Scopes.rend(); ++it) out.insert(out.end(), it->begin(), it->end());
  return out;
}

}  // namespace orb
