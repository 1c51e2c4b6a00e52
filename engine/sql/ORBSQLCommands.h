// The parsed form of SQL statements: table references, select lists,
// query expressions, column definitions and one command class per statement.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "expr/ORBExpression.h"
#include "expr/ORBLexer.h"
#include "orb/ORBVariant.h"

namespace orb {

class TORBSQLContext;

struct TSQLPos {
  int32_t Line = 0, Column = 0;
};

struct TORBSQLQueryExpr;

// One table of a FROM list (or the target of a statement).
struct TORBTableReference {
  bool InMemory = false;
  std::string DatabaseFile;  // empty: the query's own database
  std::string TableName;
  std::string Alias;
  std::string Password;
  bool HasPassword = false;
  // A parenthesised query expression in place of a table.
  std::unique_ptr<TORBSQLQueryExpr> Subquery;
  TSQLPos Pos;
  // The name the table's columns are qualified with.
  const std::string& RefName() const { return Alias.empty() ? TableName : Alias; }
};

enum TORBJoinKind : uint8_t { jkCross = 0, jkInner = 1, jkLeft = 2, jkRight = 3, jkFull = 4 };

struct TORBJoinClause {
  uint8_t Kind = jkInner;
  bool Natural = false;
  bool Comma = false;  // a further item of a comma-separated FROM list
  TORBTableReference Table;
  std::unique_ptr<TORBExpression> On;
  std::vector<std::string> Using;
  TSQLPos Pos;
};

struct TORBSelectListItem {
  std::string TableName;
  bool AllColumns = false;  // "*" or table".*"
  std::unique_ptr<TORBExpression> Expression;
  std::string Alias;
  TSQLPos Pos;
};

struct TORBFieldName {
  std::string Table, Field;
  TSQLPos Pos;
};

struct TORBSQLSelect {
  bool Distinct = false;
  int64_t TopCount = -1, TopFirst = -1;
  std::vector<TORBSelectListItem> Items;
  bool HasInto = false;
  TORBTableReference Into;
  // The first table, then every further one with how it joins.
  std::unique_ptr<TORBTableReference> From;
  std::vector<TORBJoinClause> Joins;
  std::unique_ptr<TORBExpression> Where;
  std::vector<TORBFieldName> GroupBy;
  std::unique_ptr<TORBExpression> Having;
};

enum TORBSetOperation : uint8_t { soUnion = 0, soIntersect = 1, soExcept = 2 };

// A SELECT, or two query expressions combined by a set operation.
struct TORBSQLQueryExpr {
  std::unique_ptr<TORBSQLSelect> Select;
  std::unique_ptr<TORBSQLQueryExpr> Left, Right;
  uint8_t Operation = soUnion;
  bool All = false;
  bool Corresponding = false;
  std::vector<std::string> By;
};

struct TORBSortSpecification {
  std::string TableName, FieldName;
  int32_t ColumnNo = 0;  // 1-based; 0 when a name is given
  bool Descending = false;
  TSQLPos Pos;
};

// One column of CREATE TABLE or ALTER TABLE; each option remembers whether
// it was given.
struct TSQLFieldDef {
  std::string Name;
  TSQLPos Pos;
  bool IfNotExists = false;
  uint8_t DataType = 0;  // declared type id
  int32_t Size = 0;
  bool HasIncrement = false, HasInitialValue = false, HasAutoincMin = false, HasAutoincMax = false,
       HasCycled = false;
  int64_t Increment = 1, InitialValue = 0, AutoincMin = 0, AutoincMax = INT64_MAX;
  bool Cycled = false;
  bool HasNullability = false, NotNull = false;
  bool HasDefault = false;
  TORBVariant DefaultValue;
  bool HasMinValue = false, HasMaxValue = false;
  TORBVariant MinValue, MaxValue;
  bool PrimaryKey = false, Unique = false;
  bool HasBlobBlockSize = false, HasBlobCompressionMode = false, HasBlobCompressionAlgorithm = false;
  int32_t BlobBlockSize = 102400;
  uint8_t BlobCompressionMode = 0, BlobCompressionAlgorithm = 0;
};

struct TSQLIndexColumn {
  std::string Field;
  bool Descending = false;
  bool CaseInsensitive = false;
};

struct TSQLIndexDef {
  std::string Name;
  bool Primary = false, Unique = false;
  std::vector<TSQLIndexColumn> Columns;
};

// ---- commands ---------------------------------------------------------------

class TORBSQLCommand {
 public:
  virtual ~TORBSQLCommand() = default;
  // Rows inserted, changed or deleted by the last Execute.
  int64_t RowsAffected = 0;
  virtual void Execute(TORBSQLContext& ctx) = 0;
  // A command that does not change the schema may run inside a transaction.
  virtual bool IsQuery() const { return false; }
};

class TORBSQLUnion : public TORBSQLCommand {
 public:
  std::unique_ptr<TORBSQLQueryExpr> Query;
  std::vector<TORBSortSpecification> OrderBy;
  void Execute(TORBSQLContext& ctx) override;
  bool IsQuery() const override { return true; }
};

class TORBSQLInsert : public TORBSQLCommand {
 public:
  TORBTableReference Table;
  std::vector<TORBFieldName> Fields;
  std::vector<std::unique_ptr<TORBExpression>> Values;
  std::unique_ptr<TORBSQLQueryExpr> Query;
  TSQLPos ValuesPos;
  void Execute(TORBSQLContext& ctx) override;
};

struct TORBSetItem {
  TORBFieldName Field;
  std::unique_ptr<TORBExpression> Value;
};

class TORBSQLUpdate : public TORBSQLCommand {
 public:
  TORBTableReference Table;
  std::vector<TORBSetItem> Items;
  std::unique_ptr<TORBExpression> Where;
  void Execute(TORBSQLContext& ctx) override;
};

class TORBSQLDelete : public TORBSQLCommand {
 public:
  TORBTableReference Table;
  std::unique_ptr<TORBExpression> Where;
  void Execute(TORBSQLContext& ctx) override;
};

class TORBDDLTableManipulation : public TORBSQLCommand {
 public:
  TORBTableReference Table;
  std::vector<TSQLFieldDef> FieldDefs;
  std::vector<TSQLIndexDef> Indexes;
};

class TORBDDLCreateTable : public TORBDDLTableManipulation {
 public:
  bool IfNotExists = false;
  void Execute(TORBSQLContext& ctx) override;
};

class TORBDDLDropTable : public TORBDDLTableManipulation {
 public:
  bool IfExists = false;
  void Execute(TORBSQLContext& ctx) override;
};

class TORBDDLTruncateTable : public TORBDDLTableManipulation {
 public:
  void Execute(TORBSQLContext& ctx) override;
};

enum TORBAlterKind : uint8_t { akAdd, akDrop, akModify, akRename };

struct TORBAlterAction {
  uint8_t Kind = akAdd;
  TSQLFieldDef Field;    // ADD, MODIFY
  std::string Name;      // DROP, RENAME (old name)
  std::string NewName;   // RENAME
  TSQLPos Pos;
};

class TORBDDLAlterTable : public TORBDDLTableManipulation {
 public:
  std::vector<TORBAlterAction> Actions;
  void Execute(TORBSQLContext& ctx) override;
};

class TORBDDLRenameTable : public TORBDDLTableManipulation {
 public:
  std::string NewName;
  void Execute(TORBSQLContext& ctx) override;
};

class TORBDDLCreateIndex : public TORBDDLTableManipulation {
 public:
  TSQLIndexDef Index;
  void Execute(TORBSQLContext& ctx) override;
};

class TORBDDLDropIndex : public TORBDDLTableManipulation {
 public:
  std::string IndexName;
  void Execute(TORBSQLContext& ctx) override;
};

class TORBSQLStartTransaction : public TORBSQLCommand {
 public:
  void Execute(TORBSQLContext& ctx) override;
};

class TORBSQLCommit : public TORBSQLCommand {
 public:
  bool Flush = false;
  void Execute(TORBSQLContext& ctx) override;
};

class TORBSQLRollback : public TORBSQLCommand {
 public:
  void Execute(TORBSQLContext& ctx) override;
};

// Reads the statements of the lexer's current command. The host lends the
// expression parser SELECTs inside expressions.
class TORBSQLParser {
 public:
  TORBSQLParser(TORBLexer& lexer, TORBExprHost* host) : lx_(lexer), host_(host) {}
  // The command at the lexer's current command; raises the dialect's errors.
  std::unique_ptr<TORBSQLCommand> ParseCommand();
  // A query expression up to (not including) a closing ')' or the end.
  std::unique_ptr<TORBSQLQueryExpr> ParseQueryExpression();
  // ORDER BY after a query expression, when present.
  void ParseOrderBy(std::vector<TORBSortSpecification>& out);

 private:
  std::unique_ptr<TORBSQLQueryExpr> QueryTerm();
  // The operator at the current token and its right operand (a term for
  // UNION and EXCEPT, a primary for INTERSECT).
  std::unique_ptr<TORBSQLQueryExpr> SetOperation(uint8_t op, std::unique_ptr<TORBSQLQueryExpr> left, bool term);
  std::unique_ptr<TORBSQLQueryExpr> QueryPrimary();
  std::unique_ptr<TORBSQLSelect> Select();
  void SelectList(TORBSQLSelect& s);
  void FromClause(TORBSQLSelect& s);
  TORBTableReference TableRef(bool allowSubquery, bool allowAlias);
  std::vector<TORBFieldName> FieldNameList();
  std::vector<std::string> ParenNameList();
  std::unique_ptr<TORBExpression> Condition();
  std::unique_ptr<TORBExpression> Value();

  std::unique_ptr<TORBSQLCommand> Insert();
  std::unique_ptr<TORBSQLCommand> Update();
  std::unique_ptr<TORBSQLCommand> Delete();
  std::unique_ptr<TORBSQLCommand> Create();
  std::unique_ptr<TORBSQLCommand> CreateTable();
  std::unique_ptr<TORBSQLCommand> CreateIndex();
  std::unique_ptr<TORBSQLCommand> Drop();
  std::unique_ptr<TORBSQLCommand> Alter();
  std::unique_ptr<TORBSQLCommand> Rename();
  std::unique_ptr<TORBSQLCommand> Truncate();
  std::unique_ptr<TORBSQLCommand> Transaction();

  TSQLFieldDef ColumnDef();
  void ColumnType(TSQLFieldDef& f);
  void AutoincOptions(TSQLFieldDef& f);
  void IndexColumns(TSQLIndexDef& ix);
  int64_t IntegerValue(int32_t code);
  TORBVariant ConstantValue(const char* what);

  bool IsNameToken(const TToken& t) const;
  std::string Name(int32_t code, const char* message);
  void ExpectWord(int16_t word, const char* text);
  void ExpectSymbol(uint8_t tokenType, int32_t code, const char* message);
  bool Accept(int16_t word);
  [[noreturn]] void Fail(int32_t code, const char* message) const;
  [[noreturn]] void FailToken(const char* expected) const;
  [[noreturn]] void FailEnd(int32_t code) const;
  void ExpectParen();
  void ExpectEnd();

  const TToken& Cur() const { return lx_.Current(); }
  const TToken& Ahead(int32_t n = 1) const { return lx_.Peek(n); }
  void Next() { lx_.Advance(); }
  TSQLPos Here() const { return {Cur().LineNum, Cur().ColumnNum}; }

  TORBLexer& lx_;
  TORBExprHost* host_;
};

}  // namespace orb
