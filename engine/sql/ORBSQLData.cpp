// INSERT, UPDATE and DELETE, each all or nothing, and the rows SELECT ...
// INTO writes into a new table.
#include <algorithm>

#include "orb/ORBExcept.h"
#include "orb/ORBTable.h"
#include "sql/ORBSQLEngine.h"
#include "tables/ORBMetaData.h"
#include "tables/ORBTypes.h"

namespace orb {

namespace {

// Looks the column up by its field part only; the table qualifier of the name is not checked. An
// unknown name raises error 31230, which TTargetScan::Collect also watches for.
int FieldNumber(TORBSQLTable& t, const TORBFieldName& f) {
  const int n = t.Cursor().TableFieldDefs().IndexOfName(f.Field);
  if (n < 0) throw EORBException::Fmt(31230, "Field '%s' not found", f.Field);
  return n;
}

// Inserts the cursor's buffer; the undo deletes the record again.
void PostInsert(TORBSQLTable& t, TORBStatementScope& scope) {
  // Works on the cursor's shared buffer, so the caller must have filled t.Buffer with the new row
  // first.
  TORBLocalCursor& c = t.Cursor();
  c.BeginInsert();
  c.Post(true);
  // Check turns a failed Post into an exception before any undo is registered, so an undo only
  // ever refers to a record that really went in.
  t.Check();
  if (scope.NeedsUndo()) {
    // The bookmark is read from the buffer just posted and identifies the new record for the undo.
    const TORBRecordID id = TORBCursor::BookmarkOf(t.Buffer.data(), c.DataSize());
    // The undo holds t by reference. Every caller declares its TORBStatementScope after its
    // TORBSQLTable, so the scope, and its undos, are destroyed while t still exists.
    scope.OnFailure([&t, id] {
      TORBLocalCursor& c = t.Cursor();
      // RecordBuffer is pointed at t.Buffer again because other steps may have repointed it by the
      // time an undo runs.
      c.RecordBuffer = t.Buffer.data();
      c.GotoBookmark(id);
      // The record is deleted only if it can still be read back; a record that is already gone is
      // left alone.
      if (c.GetRecord(0) == 0) c.Delete();
    });
  }
}

// Positions the cursor's buffer on a record collected before any change.
bool ReadRecord(TORBSQLTable& t, TORBRecordID id) {
  // Returns false when the bookmarked record can no longer be read. UPDATE and DELETE treat that
  // as an engine error that aborts the statement.
  TORBLocalCursor& c = t.Cursor();
  c.RecordBuffer = t.Buffer.data();
  c.GotoBookmark(id);
  return c.GetRecord(0) == 0;
}

// Writes every value of a row read earlier back into the current buffer.
void WriteRow(TORBSQLTable& t, const TORBSQLRow& row) {
  // Value i goes to field i, so the row must be in table field order, as TORBSQLTable::ReadAll
  // produces it.
  for (size_t i = 0; i < row.size(); ++i) t.WriteValue(static_cast<int>(i), row[i]);
}

// The records of the statement's table that satisfy the condition, read
// before anything changes.
struct TMatches {
  // Rows holds every record the filtered read returned, with Rows.Ids parallel to Rows.Rows.
  // Selected holds the indexes of those that also passed the rest of the condition.
  TORBSQLRowSet Rows;
  std::vector<size_t> Selected;
};

// Presents the target table to expressions as a row source whose current row is whatever current_
// points at. Collect and SetCurrent move that pointer, and SET values and the WHERE clause read
// through it.
class TTargetScan {
 public:
  TTargetScan(TORBSQLTable& t, const TORBTableReference& ref)
      : cols_(t.Columns(ref.RefName())) {
    // Identity map: source field i is table column i.
    std::vector<size_t> map(cols_.size());
    for (size_t i = 0; i < map.size(); ++i) map[i] = i;
    source_ = std::make_unique<TORBSQLRowSource>(ref.RefName(), cols_, std::move(map), 0, &current_);
  }
  // The table's own source comes first and the outer scopes follow, innermost first. A name
  // therefore resolves to the target table before any enclosing query.
  void Bind(TORBExpression& e, TORBSQLContext& ctx) {
    std::vector<TORBRecordSource*> list{source_.get()};
    const std::vector<TORBRecordSource*> outer = ctx.OuterSources();
    list.insert(list.end(), outer.begin(), outer.end());
    e.Bind(list);
  }
  // Reads the matching records; plain parts of the condition go to the
  // table's search planner.
  TMatches Collect(TORBSQLTable& t, TORBExpression* where, TORBSQLContext& ctx) {
    TMatches m;
    // Without a condition, or with an empty one, every record is read and selected.
    if (where && where->Root()) {
      try {
        Bind(*where, ctx);
      } catch (const EORBException& e) {
        // Only error 31230 is renamed to 30144; every other binding error passes through
        // unchanged.
        if (e.NativeErrorCode() == 31230) throw EORBException("Search condition is not applicable", 30144);
        throw;
      }
      // Each top-level AND part goes to the cursor's filter only when all its fields belong to
      // this table and it is plain. For example, in "A = 1 AND B IN (SELECT ...)" the first part
      // is pushed and the second is kept. A part with no fields counts as the table's own.
      std::vector<TORBExprNodePtr> pushed, kept;
      for (TORBExprNodePtr& part : TakeAndParts(*where)) {
        std::vector<const TORBExprNodeField*> fields;
        part->CollectFields(fields);
        const bool own = std::all_of(fields.begin(), fields.end(),
                                     [&](const TORBExprNodeField* f) { return f->Source == source_.get(); });
        (own && IsPlainCondition(*part) ? pushed : kept).push_back(std::move(part));
      }
      // The command's Where is rewritten in place and keeps only the parts evaluated row by row
      // below. If nothing is left, Root() becomes null and the loop selects every record read.
      PutAndParts(*where, std::move(kept));
      if (!pushed.empty()) {
        TORBExpression condition;
        PutAndParts(condition, std::move(pushed));
        // The pushed parts are unbound so the filter can bind them again by name to the cursor's
        // own fields.
        UnbindFields(*condition.Root());
        t.SetFilter(condition.ReleaseRoot());
      }
    }
    t.ReadAll(m.Rows);
    // The filter is cleared at once, so later reads through the same cursor (ReadRecord and the
    // undos) see every record.
    t.ClearFilter();
    // A correlated subquery of the condition sees the row being tested.
    TORBSQLScopeGuard scope(ctx, {source_.get()});
    for (size_t i = 0; i < m.Rows.Rows.size(); ++i) {
      if (where && where->Root()) {
        current_ = &m.Rows.Rows[i];
        // A record is kept only when the remaining condition yields truth value 1; any other
        // result drops it.
        if (Truth(where->GetValue(true)) != 1) continue;
      }
      m.Selected.push_back(i);
    }
    // Reset so the source no longer points into m.Rows, which is moved out to the caller.
    current_ = nullptr;
    return m;
  }
  void SetCurrent(const TORBSQLRow* row) { current_ = row; }
  TORBRecordSource* Source() const { return source_.get(); }
  const std::vector<TORBSQLColumn>& Columns() const { return cols_; }

 private:
  std::vector<TORBSQLColumn> cols_;
  const TORBSQLRow* current_ = nullptr;
  std::unique_ptr<TORBSQLRowSource> source_;
};

}  // namespace

void TORBSQLInsert::Execute(TORBSQLContext& ctx) {
  RowsAffected = 0;
  TORBSQLRowSet source;
  if (Query) {
    // The source is read whole before the first row goes in, so a table
    // inserted into itself is copied once.
    source = ctx.RunQuery(*Query, nullptr);
  } else {
    // VALUES form: a single row. Each expression is bound only to the outer sources, because no
    // table row is visible to it, and is evaluated once.
    source.Rows.emplace_back();
    for (auto& v : Values) {
      v->Bind(ctx.OuterSources());
      source.Rows.back().push_back(v->GetValue(true));
    }
  }
  // The table is opened only after the source rows exist.
  TORBSQLTable t(ctx, Table, true);
  const TORBFieldDefs& defs = t.Cursor().TableFieldDefs();
  std::vector<int> targets;
  if (!Fields.empty()) {
    for (const TORBFieldName& f : Fields) targets.push_back(FieldNumber(t, f));
  } else {
    // Without a field list the values fill the first n fields in order, and any later fields keep
    // what InitRecordBuffer put there. For example, on a 3-field table, VALUES (1, 2) fills fields
    // 0 and 1, while four values fail with "3 <> 4".
    const size_t n = Query ? source.Columns.size() : Values.size();
    if (n > defs.Count())
      throw EORBException::Fmt(30614,
                               "Number of field names doesn't equal to the number of field values: %d <> %d. Found at "
                               "line %d, column %d",
                               static_cast<int64_t>(defs.Count()), static_cast<int64_t>(n), ValuesPos.Line,
                               ValuesPos.Column);
    for (size_t i = 0; i < n; ++i) targets.push_back(static_cast<int>(i));
  }
  // For INSERT ... SELECT the query's column count must equal the target count. Example: a field
  // list (A, B) with a 3-column query fails with "2 <> 3".
  if (Query && source.Columns.size() != targets.size())
    throw EORBException::Fmt(30614,
                             "Number of field names doesn't equal to the number of field values: %d <> %d. Found at "
                             "line %d, column %d",
                             static_cast<int64_t>(targets.size()), static_cast<int64_t>(source.Columns.size()),
                             ValuesPos.Line, ValuesPos.Column);
  // The scope opens only after every check has passed, so a rejected statement starts no
  // transaction.
  TORBStatementScope scope(t.Database());
  TORBLocalCursor& c = t.Cursor();
  for (const TORBSQLRow& row : source.Rows) {
    // The buffer is reinitialised for each row, so no value of the previous row carries over into
    // fields that are not targeted.
    c.RecordBuffer = t.Buffer.data();
    c.InitRecordBuffer(t.Buffer.data(), true);
    for (size_t i = 0; i < targets.size(); ++i) t.WriteValue(targets[i], row[i]);
    PostInsert(t, scope);
    ++RowsAffected;
  }
  // Without this Commit, for example when a later row throws, the scope's destructor rolls back or
  // runs the registered undos.
  scope.Commit();
}

void TORBSQLUpdate::Execute(TORBSQLContext& ctx) {
  RowsAffected = 0;
  TORBSQLTable t(ctx, Table, true);
  TTargetScan scan(t, Table);
  std::vector<int> targets;
  for (TORBSetItem& item : Items) {
    // Each SET value is bound before Collect rewrites Where, against the target table plus the
    // outer scopes.
    targets.push_back(FieldNumber(t, item.Field));
    scan.Bind(*item.Value, ctx);
  }
  TMatches m = scan.Collect(t, Where.get(), ctx);
  TORBStatementScope scope(t.Database());
  // Every new value comes from the record as it was: collected first, so
  // each record changes once whatever order the changes put it in.
  std::vector<TORBSQLRow> values;
  {
    // This makes the target row visible to subqueries inside the SET values while they are
    // evaluated.
    TORBSQLScopeGuard visible(ctx, {scan.Source()});
    for (size_t i : m.Selected) {
      scan.SetCurrent(&m.Rows.Rows[i]);
      values.emplace_back();
      for (TORBSetItem& item : Items) values.back().push_back(item.Value->GetValue(true));
    }
  }
  scan.SetCurrent(nullptr);
  TORBLocalCursor& c = t.Cursor();
  std::vector<uint8_t> old;
  for (size_t n = 0; n < m.Selected.size(); ++n) {
    const size_t i = m.Selected[n];
    const TORBRecordID id = m.Rows.Ids[i];
    // If a collected record has vanished, the statement fails and the scope reverts the records
    // already changed.
    if (!ReadRecord(t, id)) throw EORBEngineError(crcDeletedOnUpdate);
    // The unedited contents are kept and handed to Post(false) through OldRecordBuffer. The
    // pointer is cleared right after, so no later post sees a stale buffer.
    old = t.Buffer;
    c.Edit();
    t.Check();
    for (size_t k = 0; k < targets.size(); ++k) t.WriteValue(targets[k], values[n][k]);
    c.OldRecordBuffer = old.data();
    c.Post(false);
    c.OldRecordBuffer = nullptr;
    t.Check();
    // The undo rereads the record and writes back the full row collected before the change, with
    // the current contents as the old buffer. It captures m by reference, and m outlives the scope
    // because it is declared first.
    if (scope.NeedsUndo())
      scope.OnFailure([&t, &m, i, id] {
        if (!ReadRecord(t, id)) return;
        std::vector<uint8_t> now = t.Buffer;
        t.Cursor().Edit();
        WriteRow(t, m.Rows.Rows[i]);
        t.Cursor().OldRecordBuffer = now.data();
        t.Cursor().Post(false);
        t.Cursor().OldRecordBuffer = nullptr;
      });
    ++RowsAffected;
  }
  scope.Commit();
}

void TORBSQLDelete::Execute(TORBSQLContext& ctx) {
  RowsAffected = 0;
  TORBSQLTable t(ctx, Table, true);
  TTargetScan scan(t, Table);
  TMatches m = scan.Collect(t, Where.get(), ctx);
  TORBStatementScope scope(t.Database());
  TORBLocalCursor& c = t.Cursor();
  for (size_t i : m.Selected) {
    // The record is located by the bookmark collected during Collect, not by rescanning the table.
    if (!ReadRecord(t, m.Rows.Ids[i])) throw EORBEngineError(crcDeletedOnDelete);
    c.Delete();
    t.Check();
    // The undo reinserts the deleted row's collected values as a new record, with the buffer
    // initialised first and every column written.
    if (scope.NeedsUndo())
      scope.OnFailure([&t, &m, i] {
        TORBLocalCursor& c = t.Cursor();
        c.RecordBuffer = t.Buffer.data();
        c.InitRecordBuffer(t.Buffer.data(), false);
        WriteRow(t, m.Rows.Rows[i]);
        c.Post(true);
      });
    ++RowsAffected;
  }
  scope.Commit();
}

// ---- SELECT ... INTO ------------------------------------------------------------------------

namespace {

// The declared type a result column is stored as: autoincrement columns
// become their plain integer type.
uint8_t ResultDeclared(const TORBSQLColumn& c) {
  // A missing declared type, or one whose storage differs from the column's actual type, is
  // replaced by the type declared from the storage (wide memo as memo). An autoincrement declared
  // type is reduced to the plain type of its storage, so the new table gets no autoincrement
  // columns.
  uint8_t d = c.Declared;
  if (d == 0 || StorageOfDeclared(d) != c.Type) d = DeclaredOfStorage(c.Type == stWideMemo ? stMemo : c.Type);
  if (IsAutoincDeclared(d)) d = DeclaredOfStorage(StorageOfDeclared(d));
  return d;
}

}  // namespace

void TORBSQLContext::WriteIntoTable(const TORBTableReference& ref, const TORBSQLRowSet& rows) {
  {
    // This block releases the database and table handle before the rows are written through a
    // TORBSQLTable.
    TORBSQLDatabase db(*this, ref);
    TORBTable t;
    BindTable(t, db, ref.TableName);
    // SELECT ... INTO only creates tables; an existing one is never overwritten or appended to.
    if (t.Exists())
      throw EORBException::Fmt(30626, "Cannot create table. Table '%s' already exists", ref.TableName);
    for (const TORBSQLColumn& c : rows.Columns) {
      TORBAdvFieldDef f;
      f.Name = c.Name;
      f.DataType = ResultDeclared(c);
      // String and byte-array columns get a size of at least 1. For example, a column whose values
      // are all empty, reported with size 0, is created with size 1. Other types get size 0.
      f.Size = IsStringStorage(c.Type) || IsByteArrayDeclared(f.DataType) ? std::max<int32_t>(c.Size, 1) : 0;
      t.AdvFieldDefs.push_back(std::move(f));
    }
    t.CreateTable();
  }
  try {
    // Any failure from here on, including the in-transaction refusal of TORBSQLTable, reaches the
    // catch below and drops the new table.
    TORBSQLTable t(*this, ref, true);
    TORBStatementScope scope(t.Database());
    TORBLocalCursor& c = t.Cursor();
    for (const TORBSQLRow& row : rows.Rows) {
      c.RecordBuffer = t.Buffer.data();
      c.InitRecordBuffer(t.Buffer.data(), false);
      WriteRow(t, row);
      PostInsert(t, scope);
    }
    scope.Commit();
  } catch (const std::exception& e) {
    // The statement leaves nothing behind: the new table goes again.
    try {
      TORBSQLDatabase db(*this, ref);
      TORBTable t;
      BindTable(t, db, ref.TableName);
      t.DeleteTable();
    } catch (...) {
    }
    throw EORBException::Fmt(10403, "Error importing table. Cannot copy data due to error: %s\r\n", e.what());
  }
}

}  // namespace orb
