// The dialect's grammar: statements that parse into the right commands, and
// each error message with the line and column of the offending token.
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "expr/ORBLexer.h"
#include "orb/ORBDatabase.h"
#include "sql/ORBSQLEngine.h"

using namespace orb;

namespace {

// Every command of the text parsed (not run); the error's text, or "".
std::string ParseText(const std::string& sql, std::vector<std::unique_ptr<TORBSQLCommand>>* out = nullptr) {
  TORBDatabase db;  // never opened: parsing needs none
  // Cleared first so a reused vector holds nothing from an earlier call.
  if (out) out->clear();
  try {
    // NextCommand moves to the next command and is false when only blanks and comments remain; the
    // comment-only case below expects exactly this error.
    TORBLexer lx(sql);
    if (!lx.NextCommand()) throw EORBException("Blank SQL command", 30145);
    // One context, bound to the unopened database and the lexer, serves every command of the text.
    TORBSQLContext ctx(db, lx);
    do {
      // Each parser is fresh but reads the shared lexer, so it starts where the previous command
      // stopped.
      auto c = TORBSQLParser(lx, &ctx).ParseCommand();
      // Ownership moves into out; without out, each command is destroyed at the end of its
      // iteration.
      if (out) out->push_back(std::move(c));
    } while (lx.NextCommand());
  } catch (const EORBException& e) {
    // On failure the commands already parsed are dropped, so callers never see a partial list.
    if (out) out->clear();
    // The message text alone is returned; tests compare it verbatim.
    return e.Text();
  }
  // An empty result means every command parsed.
  return "";
}

// Only<T> takes a list expected to hold one command and returns it as T.
template <class T>
T& Only(std::vector<std::unique_ptr<TORBSQLCommand>>& cmds) {
  // EXPECT rather than ASSERT: a wrong count is recorded, and on an empty list at(0) throws
  // std::out_of_range.
  EXPECT_EQ(cmds.size(), 1u);
  // dynamic_cast gives null for the wrong class; throwing then ends the test instead of
  // dereferencing null.
  T* c = dynamic_cast<T*>(cmds.at(0).get());
  if (!c) throw std::runtime_error("wrong command class");
  return *c;
}

}  // namespace

// Nothing here is run, so tables such as t need not exist.
TEST(SqlParser, AcceptsTheWholeDialect) {
  // Covers bracketed names that are reserved words, every join and set operation form, table
  // options in CREATE TABLE, and text with comments and several commands split by semicolons.
  const char* good[] = {
      "SELECT DISTINCT [LC].[CAT] From [LC] ORDER BY CAT",
      "select all * from t",
      "SELECT TOP 10, 5 a, b AS x, c y, [d] [e] FROM t WHERE a > 1 GROUP BY a, t.b HAVING COUNT(*) > 1 ORDER BY 1 "
      "DESC, t.b ASC",
      "SELECT t.*, u.* FROM t, u WHERE t.id = u.id",
      "SELECT * FROM t a NATURAL JOIN u b",
      "SELECT * FROM t INNER JOIN u ON t.a = u.a LEFT OUTER JOIN v ON v.a = u.a RIGHT JOIN w USING (a, b) FULL "
      "OUTER JOIN x ON 1 = 1 CROSS JOIN y JOIN z ON z.q = y.q",
      "SELECT * FROM (SELECT a FROM t) s WHERE s.a IN (SELECT a FROM u WHERE u.b = s.a)",
      "SELECT a INTO MEMORY m FROM t",
      "SELECT a INTO 'other.orb'.m FROM t",
      "SELECT a FROM MEMORY m AS q PASSWORD 'pw'",
      "SELECT a FROM t UNION ALL SELECT b FROM u EXCEPT SELECT c FROM v MINUS SELECT d FROM w INTERSECT SELECT e "
      "FROM x ORDER BY 1",
      "(SELECT a FROM t) UNION CORRESPONDING BY (a) (SELECT a FROM u)",
      "SELECT a FROM t INTERSECT ALL CORRESPONDING SELECT a FROM u",
      "SELECT 1",
      "SELECT [ORDER], [select] FROM [from] WHERE [ORDER] = 'x'",
      "INSERT INTO t VALUES (1, 'a', NULL, -2.5)",
      "INSERT INTO t (a) SELECT b FROM u",
      "INSERT INTO t SELECT * FROM u UNION SELECT * FROM v",
      "INSERT INTO t (SELECT * FROM u)",
      "UPDATE t SET a = a + 1, b = 'x' WHERE c IS NULL",
      "UPDATE MEMORY t SET t.a = 1",
      "DELETE FROM t",
      "DELETE FROM t WHERE a BETWEEN 1 AND 2",
      "CREATE TABLE t (ID AUTOINC, Name STRING(40) NOT NULL DEFAULT 'x', Born DATE, Note MEMO BLOBCOMPRESSIONALGORITHM "
      "ZLIB BLOBCOMPRESSIONMODE 5 BLOBBLOCKSIZE 4096, PRIMARY KEY (ID), UNIQUE INDEX ByName (Name DESC NOCASE), INDEX "
      "(Born))",
      "CREATE TABLE IF NOT EXISTS MEMORY t (a INTEGER PRIMARY KEY, b SMALLINT UNIQUE MINVALUE 0 MAXVALUE 10 NULL)",
      "CREATE TABLE t (a AUTOINC(LARGEINT, INCREMENT 2, INITIALVALUE 10, MINVALUE 1, MAXVALUE 100, CYCLED), b "
      "AUTOINCWORD(STARTVALUE 3, NOMAXVALUE, NOCYCLED), g GUID, w WIDESTRING(5), y BYTES(4), d FLOAT DEFAULT -1.5 "
      "NOMINVALUE NOMAXVALUE, n DATETIME DEFAULT 'NOW')",
      "CREATE UNIQUE INDEX ix ON t (a, b DESC, c CASE)",
      "CREATE INDEX ix ON MEMORY t (a)",
      "DROP TABLE t",
      "DROP TABLE IF EXISTS MEMORY t",
      "DROP INDEX t.ix",
      "DROP INDEX 'f.orb'.t.ix PASSWORD 'pw'",
      "ALTER TABLE t ADD COLUMN c INTEGER, DROP d, MODIFY e STRING(9) NOT NULL, RENAME COLUMN f TO g, ADD IF NOT "
      "EXISTS h DATE",
      "RENAME TABLE t TO u",
      "RENAME t TO u",
      "TRUNCATE TABLE t",
      "TRUNCATE t",
      "START TRANSACTION",
      "COMMIT",
      "COMMIT WORK FLUSH",
      "ROLLBACK",
      "-- a comment\nSELECT /* inline */ a FROM t; /* between */ DELETE FROM t;",
  };
  // Any error message fails the case and shows the statement.
  for (const char* sql : good) EXPECT_EQ(ParseText(sql), "") << sql;
}

TEST(SqlParser, BuildsTheCommandsParts) {
  std::vector<std::unique_ptr<TORBSQLCommand>> cmds;
  // In TOP 10, 5 the first number becomes TopCount and the second TopFirst.
  ASSERT_EQ(ParseText("SELECT TOP 10, 5 a, b x FROM MEMORY t q LEFT JOIN u ON q.a = u.a WHERE a > 1 ORDER BY 2 DESC, "
                      "u.a",
                      &cmds),
            "");
  // A plain SELECT comes back as a TORBSQLUnion whose Query holds the select directly, while ORDER
  // BY is stored on the union, not on the select.
  auto& u = Only<TORBSQLUnion>(cmds);
  ASSERT_TRUE(u.Query->Select);
  const TORBSQLSelect& s = *u.Query->Select;
  EXPECT_EQ(s.TopCount, 10);
  EXPECT_EQ(s.TopFirst, 5);
  ASSERT_EQ(s.Items.size(), 2u);
  EXPECT_EQ(s.Items[1].Alias, "x");
  // MEMORY sets InMemory, and the bare word after the table name becomes its alias.
  EXPECT_TRUE(s.From->InMemory);
  EXPECT_EQ(s.From->TableName, "t");
  EXPECT_EQ(s.From->Alias, "q");
  ASSERT_EQ(s.Joins.size(), 1u);
  EXPECT_EQ(s.Joins[0].Kind, jkLeft);
  EXPECT_TRUE(s.Joins[0].On);
  ASSERT_EQ(u.OrderBy.size(), 2u);
  // ORDER BY 2 is kept as a column number; u.a is split into TableName and FieldName.
  EXPECT_EQ(u.OrderBy[0].ColumnNo, 2);
  EXPECT_TRUE(u.OrderBy[0].Descending);
  EXPECT_EQ(u.OrderBy[1].TableName, "u");
  EXPECT_EQ(u.OrderBy[1].FieldName, "a");

  // INTERSECT binds tighter than UNION; UNION and EXCEPT group from the left.
  ASSERT_EQ(ParseText("SELECT a FROM t UNION SELECT a FROM u INTERSECT SELECT a FROM v EXCEPT SELECT a FROM w", &cmds), "");
  // The expected tree is EXCEPT at the root, its left a UNION of t and (u INTERSECT v), and w on
  // its right.
  const TORBSQLQueryExpr& q = *Only<TORBSQLUnion>(cmds).Query;
  EXPECT_EQ(q.Operation, soExcept);
  EXPECT_EQ(q.Left->Operation, soUnion);
  EXPECT_TRUE(q.Left->Left->Select);
  EXPECT_EQ(q.Left->Right->Operation, soIntersect);

  ASSERT_EQ(ParseText("CREATE TABLE t (a AUTOINC(SMALLINT, INCREMENT 2), b STRING(7) NOT NULL DEFAULT 'z' UNIQUE, "
                      "PRIMARY KEY pk (a DESC))",
                      &cmds),
            "");
  auto& ct = Only<TORBDDLCreateTable>(cmds);
  ASSERT_EQ(ct.FieldDefs.size(), 2u);
  EXPECT_EQ(ct.FieldDefs[0].DataType, 14);  // AUTOINCSMALLINT
  // The options inside AUTOINC(...) land on the same field definition, here the step.
  EXPECT_EQ(ct.FieldDefs[0].Increment, 2);
  EXPECT_EQ(ct.FieldDefs[1].Size, 7);
  EXPECT_TRUE(ct.FieldDefs[1].NotNull);
  EXPECT_TRUE(ct.FieldDefs[1].Unique);
  // DefaultValue is held as a variant and read back as a string.
  EXPECT_EQ(ct.FieldDefs[1].DefaultValue.AsString(), "z");
  ASSERT_EQ(ct.Indexes.size(), 1u);
  // PRIMARY KEY pk names the index pk, and its one column keeps DESC.
  EXPECT_TRUE(ct.Indexes[0].Primary);
  EXPECT_EQ(ct.Indexes[0].Name, "pk");
  EXPECT_TRUE(ct.Indexes[0].Columns[0].Descending);

  // A quoted file name before the table fills DatabaseFile, separate from TableName.
  ASSERT_EQ(ParseText("DROP INDEX 'f.orb'.t.ix", &cmds), "");
  auto& di = Only<TORBDDLDropIndex>(cmds);
  EXPECT_EQ(di.Table.DatabaseFile, "f.orb");
  EXPECT_EQ(di.Table.TableName, "t");
  EXPECT_EQ(di.IndexName, "ix");

  // A parameter may name a table.
  TORBSQLParams params;
  // The variant is given a string value so the lexer can put it in place of :tab.
  TORBVariant name;
  name.SetString("LC");
  params.Add("tab", name);
  // The lexer is given the parameters, and the name reaches the parser as an ordinary table name.
  TORBLexer lx("DELETE FROM :tab", &params);
  ASSERT_TRUE(lx.NextCommand());
  // No context is passed here, which this single DELETE parses without.
  auto cmd = TORBSQLParser(lx, nullptr).ParseCommand();
  EXPECT_EQ(dynamic_cast<TORBSQLDelete&>(*cmd).Table.TableName, "LC");
}

TEST(SqlParser, ReportsEachErrorWhereItIs) {
  const struct {
    const char* Sql;
    const char* Message;
  } cases[] = {
      {"  -- nothing\n /* at all */ ", "Blank SQL command"},
      {"FETCH x", "SQL token expected, but 'FETCH' found at line 1, column 1"},
      {"CREATE VIEW v", "Object type keyword expected, but 'VIEW' found at line 1, column 8"},
      {"CREATE", "Unexpected end of SQL command found at line 1, column 7"},
      {"DROP SCHEMA x", "Object type keyword expected, but 'SCHEMA' found at line 1, column 6"},
      {"DROP", "Unexpected end of SQL command found at line 1, column 5"},
      {"ALTER INDEX x", "Object type keyword expected, but 'INDEX' found at line 1, column 7"},
      {"ALTER", "Unexpected end of SQL command found at line 1, column 6"},
      {"SELECT a FROM t t2 extra", "End of SQL command expected, but 'extra' found at line 1, column 20"},
      {"SELECT a FROM", "Table name expected, but '' found at line 1, column 14"},
      {"SELECT a FROM t AS", "Field pseudonym expected, but '' found at line 1, column 19"},
      {"SELECT a AS FROM t", "Field pseudonym expected, but 'FROM' found at line 1, column 13"},
      {"SELECT a FROM t PASSWORD pw", "Quoted password expected (for PASSWORD \"passwordData\"), but 'pw' found at line 1, "
                                      "column 26"},
      {"SELECT TOP x a FROM t", "Integer expected, but 'x' found at line 1, column 12"},
      {"SELECT TOP 1, y a FROM t", "Integer expected, but 'y' found at line 1, column 15"},
      {"SELECT FROM t", "Expression expected, but 'FROM' found at line 1, column 8"},
      {"SELECT a INTO FROM t", "Table name expected, but 'FROM' found at line 1, column 15"},
      {"SELECT a FROM t LEFT u", "Token 'JOIN' expected, but 'u' found at line 1, column 22"},
      {"SELECT a FROM t GROUP a", "Token 'BY' expected, but 'a' found at line 1, column 23"},
      {"SELECT a FROM t ORDER a", "Token 'BY' expected, but 'a' found at line 1, column 23"},
      {"SELECT a FROM t ORDER BY", "Sort item expected, but '' found at line 1, column 25"},
      {"SELECT a FROM t ORDER BY t.", "Field name expected, but '' found at line 1, column 28"},
      {"SELECT a FROM t UNION CORRESPONDING BY a SELECT a FROM u",
       "Token '(' expected, but 'a' found at line 1, column 40"},
      {"SELECT a INTO x FROM t UNION SELECT a FROM u",
       "UNION subselect cannot contain INTO caluse. Use SELECT * INTO table FROM (select ... union select ...) instead"},
      {"SELECT a FROM t\nWHERE", "Unexpected end of SQL command found at line 2, column 6"},
      {"INSERT t VALUES (1)", "Token 'INTO' expected, but 't' found at line 1, column 8"},
      {"INSERT INTO t VALUES 1", "'(' symbol expected, but '1' found at line 1, column 22"},
      {"INSERT INTO t VALUES (1 2)", "')' or ',' symbol expected, but '2' found at line 1, column 25"},
      {"INSERT INTO t (a b) VALUES (1)", "')' or ',' symbol expected, but 'b' found at line 1, column 18"},
      {"INSERT INTO t (a, b) VALUES (1)",
       "Number of field names doesn't equal to the number of field values: 2 <> 1. Found at line 1, column 22"},
      {"INSERT INTO t DEFAULT", "Token 'VALUES' expected, but 'DEFAULT' found at line 1, column 15"},
      {"UPDATE t a = 1", "Token 'SET' expected, but '=' found at line 1, column 12"},
      {"UPDATE t SET a 1", "Token '=' expected, but '1' found at line 1, column 16"},
      {"DELETE t", "Token 'FROM' expected, but 't' found at line 1, column 8"},
      {"CREATE TABLE t (a)", "Field type expected, but ')' found at line 1, column 18"},
      {"CREATE TABLE t (a TEXTUAL)", "Unknown field type 'TEXTUAL' at line 1, column 19"},
      {"CREATE TABLE t (a STRING)", "'(' symbol expected, but ')' found at line 1, column 25"},
      {"CREATE TABLE t (a STRING(x))", "Decimal constant expected, but 'x' found at line 1, column 26"},
      {"CREATE TABLE t (a AUTOINC(REAL))", "Unsupported Autoinc DataType (REAL) found at line 1, column 27"},
      {"CREATE TABLE t (a AUTOINC(STEP 2))", "Unsupported Autoinc DataType (STEP) found at line 1, column 27"},
      {"CREATE TABLE t (a AUTOINCWORD(STEP 2))", "Unexpected token 'STEP' found at line 1, column 31"},
      {"CREATE TABLE t (a INTEGER NOT 5)", "'NULL' expected (for NOT NULL), but '5' found at line 1, column 31"},
      {"CREATE TABLE t (a INTEGER DEFAULT 1 DEFAULT 2)", "default value for column 'a' declared twice"},
      {"CREATE TABLE t (a INTEGER SPARSE)", "Unexpected token 'SPARSE' found at line 1, column 27"},
      {"CREATE TABLE t (a INTEGER b INTEGER)", "Unexpected token 'b' found at line 1, column 27"},
      {"CREATE TABLE t (UNIQUE (a))", "'INDEX' keyword expected, but '(' found at line 1, column 24"},
      {"CREATE TABLE t (a INTEGER, INDEX , (a))", "index name expected, but ',' found at line 1, column 34"},
      {"CREATE TABLE t (a INTEGER", "Missing symbol ')' at line 1, column 16"},
      {"CREATE TABLE t (a INTEGER; b INTEGER)", "')' or ',' symbol expected, but '' found at line 1, column 26"},
      {"CREATE UNIQUE ix ON t (a)", "'INDEX' keyword expected, but 'ix' found at line 1, column 15"},
      {"CREATE INDEX ON t (a)", "index name expected, but 'ON' found at line 1, column 14"},
      {"CREATE INDEX ix t (a)", "'ON' keyword expected, but 't' found at line 1, column 17"},
      {"CREATE INDEX ix ON t a", "'(' symbol expected, but 'a' found at line 1, column 22"},
      {"CREATE INDEX ix ON t (1)", "Field name expected, but '1' found at line 1, column 23"},
      {"CREATE INDEX ix ON t (a b)", "')' or ',' symbol expected, but 'b' found at line 1, column 25"},
      {"ALTER TABLE t ALTER a", "ADD, DROP or MODIFY keyword expected, but 'ALTER' found at line 1, column 15"},
      {"ALTER TABLE t RENAME a b", "Token 'TO' expected, but 'b' found at line 1, column 24"},
      {"RENAME TABLE t u", "Token 'TO' expected, but 'u' found at line 1, column 16"},
      {"START WORK", "Token 'TRANSACTION' expected, but 'WORK' found at line 1, column 7"},
      {"COMMIT NOW", "End of SQL command expected, but 'NOW' found at line 1, column 8"},
      {"SELECT a FROM t;\n  SELECT b c d FROM u", "End of SQL command expected, but 'd' found at line 2, column 14"},
  };
  // The message must match in full, position included.
  for (const auto& c : cases) EXPECT_EQ(ParseText(c.Sql), c.Message) << c.Sql;
}
