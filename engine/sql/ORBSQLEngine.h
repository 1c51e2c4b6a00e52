// What the SQL commands execute with: row sets, record sources over their
// rows, open tables of a statement, and the context (database, parameters,
// the lexer for subqueries, the scopes correlated subqueries see).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "access/ORBCursor.h"
#include "expr/ORBExpression.h"
#include "orb/ORBDatabase.h"
#include "sql/ORBSQLCommands.h"

namespace orb {

struct TORBSQLColumn {
  std::string Name;
  std::string Table;  // qualifier: the table's name or alias
  std::string Field;  // the table field a result column shows, if any
  uint8_t Type = stString;  // storage type
  uint8_t Declared = 0;     // declared type; 0: from the storage type
  int32_t Size = 0;
};

using TORBSQLRow = std::vector<TORBVariant>;

struct TORBSQLRowSet {
  std::vector<TORBSQLColumn> Columns;
  std::vector<TORBSQLRow> Rows;
  // The record of each row when it was read from one table.
  std::vector<TORBRecordID> Ids;
};

// The columns of one table (or derived table) inside a row of a wider
// layout: field n is the row's value at Offset + Map[n].
class TORBSQLRowSource : public TORBRecordSource {
 public:
  TORBSQLRowSource(std::string table, const std::vector<TORBSQLColumn>& columns, std::vector<size_t> map,
                   size_t offset, const TORBSQLRow* const* row)
      : table_(std::move(table)), columns_(columns), map_(std::move(map)), offset_(offset), row_(row) {}

  std::string TableName() const override { return table_; }
  int32_t FindField(std::string_view name) const override;
  std::string FieldName(int32_t field) const override;
  uint8_t FieldType(int32_t field) const override;
  int32_t FieldSize(int32_t field) const override;
  void ReadField(int32_t field, TORBVariant& value) const override;
  // The column of the layout that field n reads.
  size_t LayoutColumn(int32_t field) const { return offset_ + map_[static_cast<size_t>(field)]; }

 private:
  std::string table_;
  const std::vector<TORBSQLColumn>& columns_;  // the layout's
  std::vector<size_t> map_;
  size_t offset_;
  const TORBSQLRow* const* row_;
};

class TORBSQLContext;

// A database a statement names: the query's own, the memory database, or a
// file opened for the statement.
class TORBSQLDatabase {
 public:
  TORBSQLDatabase(TORBSQLContext& ctx, const TORBTableReference& ref);
  ~TORBSQLDatabase();
  TORBSQLDatabase(const TORBSQLDatabase&) = delete;
  TORBSQLDatabase& operator=(const TORBSQLDatabase&) = delete;
  TORBDatabase& Database() const { return *db_; }
  bool InMemory() const { return inMemory_; }

 private:
  TORBDatabase* db_ = nullptr;
  TORBSession* heldIn_ = nullptr;  // CloseDatabase when set
  std::unique_ptr<TORBDatabase> file_;
  bool inMemory_ = false;
};

class TORBTable;
// A table component on the named table of that database (closed).
void BindTable(TORBTable& t, const TORBSQLDatabase& db, const std::string& tableName);
// Writes one value into a field of the cursor's record buffer (BLOB
// fields whole).
void WriteFieldValue(TORBLocalCursor& c, int fieldNo, const TORBVariant& value);

// One table of a statement opened through an engine cursor.
class TORBSQLTable {
 public:
  TORBSQLTable(TORBSQLContext& ctx, const TORBTableReference& ref, bool forWriting);
  ~TORBSQLTable();
  TORBSQLTable(const TORBSQLTable&) = delete;
  TORBSQLTable& operator=(const TORBSQLTable&) = delete;

  TORBLocalCursor& Cursor() { return *cursor_; }
  TORBDatabase& Database() const { return db_.Database(); }
  const TORBSQLDatabase& Source() const { return db_; }
  const std::string& Name() const { return name_; }
  // The table's fields as columns qualified with `qualifier`.
  std::vector<TORBSQLColumn> Columns(const std::string& qualifier) const;
  // The condition (its field references unbound, unqualified) filters the
  // scan; the table's planner may serve it from an index.
  void SetFilter(TORBExprNodePtr condition);
  void ClearFilter();
  // Every visible record, with its record id. Fields whose entry in
  // `wanted` is false are left NULL unread.
  void ReadAll(TORBSQLRowSet& out, const std::vector<bool>* wanted = nullptr);
  // Each visible record in turn into `row`; fn answers whether to go on.
  void ForEachRow(TORBSQLRow& row, const std::vector<bool>* wanted, const std::function<bool()>& fn);
  // As ForEachRow, reading records in batches: the cursor's buffer does
  // not follow them, so fn must not use the cursor.
  void ScanRows(TORBSQLRow& row, const std::vector<bool>* wanted, const std::function<bool()>& fn);
  // The current record of the cursor's buffer as values.
  void ReadRow(TORBSQLRow& row, const std::vector<bool>* wanted = nullptr);
  // Field i of the record in the cursor's buffer.
  void ReadField(size_t i, TORBVariant& v);
  // The NULL an unread field i holds.
  void SetUnread(size_t i, TORBVariant& v) const;
  // Writes one value into the cursor's buffer.
  void WriteValue(int fieldNo, const TORBVariant& value);
  // Raises the cursor's last result as the dataset components do.
  void Check();
  std::vector<uint8_t> Buffer;

 private:
  TORBSQLDatabase db_;
  std::string name_;
  std::unique_ptr<TORBLocalCursor> cursor_;
};

// The state one run of the processor's commands shares.
class TORBSQLContext : public TORBExprHost {
 public:
  TORBSQLContext(TORBDatabase& database, TORBLexer& lexer) : Database(database), Lexer(lexer) {}

  TORBDatabase& Database;
  TORBLexer& Lexer;
  // The record sources of the SELECTs being evaluated, innermost last: a
  // subquery binds to its own tables first, then to these.
  std::vector<std::vector<TORBRecordSource*>> Scopes;
  // The rows of the last SELECT.
  std::unique_ptr<TORBSQLRowSet> Result;

  // Whether the current command may read a column of this name: values of
  // columns it never names (and no "*" or NATURAL asks for) stay unread.
  bool MayRead(const std::string& column);

  // A query expression with its ORDER BY, into rows. The outer scopes are
  // those of the caller.
  TORBSQLRowSet RunQuery(TORBSQLQueryExpr& q, const std::vector<TORBSortSpecification>* orderBy);

  // Creates `ref` (it must not exist) with the columns and fills it.
  void WriteIntoTable(const TORBTableReference& ref, const TORBSQLRowSet& rows);

  std::unique_ptr<TORBSubquery> ParseSubquery(TORBLexer& lexer) override;
  std::function<TORBVariant()> LastAutoinc(std::string_view table, bool memory, std::string_view field,
                                           uint8_t* type) override;

  // Every outer source, innermost first.
  std::vector<TORBRecordSource*> OuterSources() const;

 private:
  int32_t namesOf_ = -1;  // the command whose names are collected
  bool allNames_ = false;
  std::vector<std::string> names_;
};

// Keeps sources visible to subqueries while a SELECT evaluates.
class TORBSQLScopeGuard {
 public:
  TORBSQLScopeGuard(TORBSQLContext& ctx, std::vector<TORBRecordSource*> sources) : ctx_(ctx) {
    ctx_.Scopes.push_back(std::move(sources));
  }
  ~TORBSQLScopeGuard() { ctx_.Scopes.pop_back(); }
  TORBSQLScopeGuard(const TORBSQLScopeGuard&) = delete;
  TORBSQLScopeGuard& operator=(const TORBSQLScopeGuard&) = delete;

 private:
  TORBSQLContext& ctx_;
};

// ---- shared helpers ------------------------------------------------------------

// Values compared as sorting, grouping and DISTINCT need them: NULL equal to
// NULL and first, strings case-sensitive.
int CompareForOrder(const TORBVariant& a, const TORBVariant& b);
// The AND parts of a condition (the root itself when it is no AND).
std::vector<TORBExprNodePtr> TakeAndParts(TORBExpression& e);
// The parts joined by AND again (none: no root).
void PutAndParts(TORBExpression& e, std::vector<TORBExprNodePtr> parts);
// The part reads no subquery, ROWNUM, RAND or aggregate: it can be
// evaluated anywhere in any order.
bool IsPlainCondition(const TORBExprNode& n);
// Every field reference becomes unbound and unqualified.
void UnbindFields(TORBExprNode& n);
// A name not used by a table of the database: prefix + random number.
std::string FreeTableName(TORBDatabase& db, bool inMemory, const std::string& prefix);
// Refuses a schema change inside a transaction.
void RefuseInTransaction(TORBDatabase& db, const char* operation, int32_t code);

// Makes one statement's changes all or nothing: outside a transaction a
// disk database gets one of its own, committed at the end; otherwise the
// changes made are undone on failure.
class TORBStatementScope {
 public:
  explicit TORBStatementScope(TORBDatabase& db);
  ~TORBStatementScope();
  TORBStatementScope(const TORBStatementScope&) = delete;
  TORBStatementScope& operator=(const TORBStatementScope&) = delete;
  // Runs an undo step when the statement fails (only where no transaction
  // of our own protects it), last registered first.
  void OnFailure(std::function<void()> undo);
  bool NeedsUndo() const { return !ownTransaction_; }
  void Commit();

 private:
  TORBDatabase& db_;
  bool ownTransaction_ = false;
  bool done_ = false;
  std::vector<std::function<void()>> undo_;
};

}  // namespace orb
