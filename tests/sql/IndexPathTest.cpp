// SELECTs an index can serve (ORDER BY with TOP, DISTINCT, GROUP BY, equality
// joins) answer as the same statements on an equal table without indexes;
// TOP without ORDER BY takes the first rows a table's reading gives.
#include <algorithm>

#include "SqlFixture.h"

using namespace orb;

namespace {

using Lines = std::vector<std::string>;

class SqlIndexPath : public SqlTest {
 protected:
  void SetUp() override {
    SqlTest::SetUp();
    // X has indexes (S is cut to 20 bytes in its keys, D's ignores case);
    // P holds the same rows without any.
    const std::string columns = "ID INTEGER, S STRING(40), C STRING(12), D STRING(12), N INTEGER";
    Exec("CREATE TABLE X (" + columns +
         ", INDEX ByS (S), INDEX ByCS (C, S), INDEX ByNDesc (N DESC), INDEX ByD (D NOCASE))");
    Exec("CREATE TABLE P (" + columns + ")");
    Exec("CREATE TABLE Y (C STRING(12), Code INTEGER)");
    const char* rows[] = {
        "1, 'Alpha Beta Gamma Delta 2', 'Web', 'Web', 3",   "2, 'Alpha Beta Gamma Delta 10', 'web', 'web', NULL",
        "3, 'alpha beta gamma delta 1', 'Bank', 'bank', 3", "4, 'Alpha Beta Gamma Delta', NULL, 'Bank', 1",
        "5, NULL, 'Web', NULL, 7",                          "6, 'b', 'bank', 'WEB', 3",
        "7, 'B', 'Web', 'Web', NULL",                       "8, 'a', 'Mail', 'mail', 2",
        "9, 'gone', 'Web', 'x', 9",                         "10, 'Alpha Beta Gamma Delta 2', 'Web', 'Mail', 3"};
    for (const char* t : {"X", "P"}) {
      for (const char* r : rows) Exec(std::string("INSERT INTO ") + t + " VALUES (" + r + ")");
      Exec(std::string("DELETE FROM ") + t + " WHERE ID = 9");
    }
    for (const char* r : {"'Web', 1", "'bank', 2", "'Bank', 3", "NULL, 4", "'Other', 5", "'Web', 6", "'BANK', 7"})
      Exec(std::string("INSERT INTO Y VALUES (") + r + ")");
  }

  // The statement with {T} naming X, then P: both must answer alike (in the
  // same order when `ordered`).
  void ExpectSame(const std::string& sql, bool ordered) {
    const auto on = [&](const std::string& table) {
      std::string s = sql;
      for (size_t at; (at = s.find("{T}")) != std::string::npos;) s.replace(at, 3, table);
      Lines rows = Rows(s);
      if (!ordered) std::sort(rows.begin(), rows.end());
      return rows;
    };
    EXPECT_EQ(on("X"), on("P")) << sql;
  }
};

const struct {
  const char* Sql;
  bool Ordered;
} kStatements[] = {
    // ORDER BY, with and without TOP and a first row.
    {"SELECT S FROM {T} ORDER BY S", true},
    {"SELECT S FROM {T} ORDER BY S DESC", true},
    {"SELECT TOP 3 S FROM {T} ORDER BY S", true},
    {"SELECT TOP 2, 3 S FROM {T} ORDER BY S", true},
    {"SELECT TOP 0 S FROM {T} ORDER BY S", true},
    {"SELECT TOP 10, 8 S FROM {T} ORDER BY S", true},
    {"SELECT N FROM {T} ORDER BY N DESC", true},
    {"SELECT TOP 2 N FROM {T} ORDER BY N DESC", true},
    {"SELECT C, S FROM {T} ORDER BY C, S", true},
    {"SELECT TOP 4 C, S FROM {T} ORDER BY 1, 2", true},
    {"SELECT D FROM {T} ORDER BY D", true},
    {"SELECT TOP 3 D FROM {T} ORDER BY D", true},
    // DISTINCT.
    {"SELECT DISTINCT C FROM {T} ORDER BY C", true},
    {"SELECT DISTINCT C FROM {T}", false},
    {"SELECT DISTINCT S, C FROM {T}", false},
    {"SELECT DISTINCT TOP 2 C FROM {T} ORDER BY C", true},
    {"SELECT DISTINCT TOP 2, 2 S FROM {T} ORDER BY S", true},
    {"SELECT DISTINCT D FROM {T}", false},
    // Grouping.
    {"SELECT C, COUNT(*) FROM {T} GROUP BY C", false},
    {"SELECT C, COUNT(*), MIN(S), MAX(N) FROM {T} GROUP BY C HAVING COUNT(*) > 1", false},
    {"SELECT C, S, COUNT(*) FROM {T} GROUP BY S, C", false},
    {"SELECT N, COUNT(*), SUM(ID) FROM {T} GROUP BY N ORDER BY N DESC", true},
    {"SELECT S, COUNT(*) FROM {T} GROUP BY S ORDER BY S", true},
    {"SELECT D, COUNT(*) FROM {T} GROUP BY D", false},
    // Equality joins of every kind, either side indexed, with a residual ON
    // part, WHERE on the held side, grouping over the join.
    {"SELECT {T}.S, Y.Code FROM {T} JOIN Y ON {T}.C = Y.C", false},
    {"SELECT {T}.S, Y.Code FROM Y JOIN {T} ON Y.C = {T}.C", false},
    {"SELECT {T}.S, {T}.C FROM {T} LEFT JOIN Y ON {T}.C = Y.C WHERE Y.C IS NULL", false},
    {"SELECT Y.Code, {T}.S FROM Y LEFT JOIN {T} ON Y.C = {T}.C", false},
    {"SELECT Y.Code, {T}.S FROM Y LEFT JOIN {T} ON Y.C = {T}.C WHERE {T}.C IS NULL", false},
    {"SELECT {T}.S, Y.Code FROM {T} RIGHT JOIN Y ON {T}.C = Y.C", false},
    {"SELECT {T}.ID, Y.Code FROM {T} FULL JOIN Y ON {T}.C = Y.C", false},
    {"SELECT {T}.S, Y.Code FROM {T} JOIN Y ON {T}.C = Y.C AND Y.Code > 1", false},
    {"SELECT {T}.S, Y.Code FROM {T} LEFT JOIN Y ON {T}.C = Y.C AND Y.Code > 2 WHERE Y.C IS NULL", false},
    {"SELECT {T}.ID, Y.Code FROM {T}, Y WHERE {T}.D = Y.C", false},
    {"SELECT Y.C, COUNT(*) FROM {T} JOIN Y ON {T}.C = Y.C GROUP BY Y.C", false},
    {"SELECT A.ID, B.ID FROM {T} A JOIN {T} B ON A.S = B.S", false},
    {"SELECT A.ID, B.N FROM {T} A JOIN {T} B ON A.N = B.N WHERE B.ID > 2", false},
};

}  // namespace

TEST_F(SqlIndexPath, AnswersAsWithoutIndexes) {
  for (const auto& s : kStatements) ExpectSame(s.Sql, s.Ordered);
}

// ORDER BY under a WHERE: the index walk tests each row, starts at a range's
// lower end and stops past its upper one.
const struct {
  const char* Sql;
  bool Ordered;
} kUnderWhere[] = {
    // Ranges and equality on the order's column, each end open and closed.
    {"SELECT S FROM {T} WHERE S >= 'Alpha' ORDER BY S", true},
    {"SELECT S FROM {T} WHERE S > 'Alpha Beta Gamma Delta' AND S < 'b' ORDER BY S", true},
    {"SELECT S FROM {T} WHERE S >= 'Alpha Beta Gamma Delta 10' AND S <= 'Alpha Beta Gamma Delta 2' ORDER BY S", true},
    {"SELECT S FROM {T} WHERE S = 'Alpha Beta Gamma Delta 2' ORDER BY S", true},
    {"SELECT S FROM {T} WHERE 'b' >= S ORDER BY S DESC", true},
    {"SELECT TOP 2 S FROM {T} WHERE S > 'Alpha Beta Gamma Delta 1' ORDER BY S", true},
    {"SELECT TOP 1, 2 S FROM {T} WHERE S < 'b' AND ID > 1 ORDER BY S", true},
    // Bounds that exclude each other, or a NULL one.
    {"SELECT S FROM {T} WHERE S > 'b' AND S < 'a' ORDER BY S", true},
    {"SELECT S FROM {T} WHERE S = 'a' AND S = 'b' ORDER BY S", true},
    {"SELECT S FROM {T} WHERE S > NULL ORDER BY S", true},
    // A descending index: the range's ends swap in key order.
    {"SELECT N FROM {T} WHERE N >= 2 AND N < 7 ORDER BY N DESC", true},
    {"SELECT TOP 2 N FROM {T} WHERE N <= 3 ORDER BY N DESC", true},
    {"SELECT N FROM {T} WHERE N = 3 ORDER BY N DESC", true},
    {"SELECT N FROM {T} WHERE N > 7 ORDER BY N DESC", true},
    // Constants of another type: rounded, converted, or no bound at all.
    {"SELECT N FROM {T} WHERE N > 2.5 AND N < 6.5 ORDER BY N DESC", true},
    {"SELECT N FROM {T} WHERE N >= 2.9 ORDER BY N DESC", true},
    {"SELECT N FROM {T} WHERE N < 3.0001 ORDER BY N DESC", true},
    {"SELECT N FROM {T} WHERE N > 99999999999 ORDER BY N DESC", true},
    // A range on a later key column, or no range: TOP stops the walk.
    {"SELECT C, S FROM {T} WHERE S > 'Alpha' ORDER BY C, S", true},
    {"SELECT TOP 2 C, S FROM {T} WHERE C = 'Web' ORDER BY C, S", true},
    {"SELECT TOP 2 S FROM {T} WHERE ID + 0 > 3 ORDER BY S", true},
    {"SELECT TOP 2 S FROM {T} WHERE N = 3 ORDER BY S", true},
    {"SELECT TOP 2 S FROM {T} WHERE S < 'b' OR N = 7 ORDER BY S", true},
    // DISTINCT and a case-blind order stay correct under the WHERE.
    {"SELECT DISTINCT TOP 2 C FROM {T} WHERE C >= 'Bank' ORDER BY C", true},
    {"SELECT DISTINCT S FROM {T} WHERE S >= 'Alpha' AND ID <> 10 ORDER BY S", true},
    {"SELECT DISTINCT N FROM {T} WHERE N > 1 ORDER BY N DESC", true},
    {"SELECT D FROM {T} WHERE D >= 'bank' ORDER BY D", false},
    // Grouping keeps the filtered plain path.
    {"SELECT C, COUNT(*) FROM {T} WHERE S > 'a' GROUP BY C ORDER BY C", true},
};

TEST_F(SqlIndexPath, OrderUnderWhereAnswersAsWithoutIndexes) {
  for (const auto& s : kUnderWhere) ExpectSame(s.Sql, s.Ordered);
}

TEST_F(SqlIndexPath, OrderOfCutKeysNullsAndCase) {
  // Values sharing their first 20 bytes still come in full-value order; NULL
  // first; case-sensitive, so each case twin keeps its own place.
  EXPECT_EQ(Rows("SELECT S FROM X ORDER BY S"),
            (Lines{"-|", "a|", "Alpha Beta Gamma Delta|", "alpha beta gamma delta 1|", "Alpha Beta Gamma Delta 10|",
                   "Alpha Beta Gamma Delta 2|", "Alpha Beta Gamma Delta 2|", "b|", "B|"}));
  EXPECT_EQ(Rows("SELECT TOP 2, 4 S FROM X ORDER BY S"),
            (Lines{"alpha beta gamma delta 1|", "Alpha Beta Gamma Delta 10|"}));
  EXPECT_EQ(Rows("SELECT DISTINCT D FROM X ORDER BY D"),
            (Lines{"-|", "bank|", "Bank|", "mail|", "Mail|", "web|", "Web|", "WEB|"}));
  EXPECT_EQ(Rows("SELECT N, COUNT(*) FROM X GROUP BY N ORDER BY N DESC"), (Lines{"7|1|", "3|4|", "2|1|", "1|1|", "-|2|"}));
}

TEST_F(SqlIndexPath, TopWithoutOrderTakesTheFirstRowsRead) {
  // Rows stream from the table in the order they were stored; TOP ends the
  // reading, after WHERE and before the first row skipped.
  EXPECT_EQ(Rows("SELECT TOP 3, 2 ID FROM P"), (Lines{"2|", "3|", "4|"}));
  EXPECT_EQ(Rows("SELECT TOP 2 ID FROM P WHERE N = 3"), (Lines{"1|", "3|"}));
  EXPECT_EQ(Rows("SELECT TOP 2, 3 ID FROM P WHERE ID + 0 > 5"), (Lines{"8|", "10|"}));
  EXPECT_EQ(Rows("SELECT TOP 0 ID FROM P"), Lines{});
}

TEST_F(SqlIndexPath, RunsThatSpanSeveralIndexPages) {
  // Enough rows for trees of two levels, whose runs of equal keys cross leaf
  // pages and whose separators repeat a key (DISTINCT jumps past runs).
  const char* cats[] = {"Web", "web", "Bank", nullptr, "Mail"};
  db->StartTransaction();
  for (const char* name : {"X", "P"}) {
    TORBTable t;
    t.SetDatabaseName("sqldb");
    t.SetTableName(name);
    t.Open();
    for (int i = 0; i < 3000; ++i) {
      t.Append();
      t.FieldByName("ID").SetAsString(std::to_string(100 + i));
      t.FieldByName("S").SetAsString((i % 3 ? "Alpha Beta Gamma Delta " : "S") + std::to_string(i % 700));
      if (cats[i % 5]) t.FieldByName("C").SetAsString(cats[i % 5]);
      if (i % 11) t.FieldByName("N").SetAsString(std::to_string(i % 37));
      t.Post();
    }
    t.Close();
  }
  db->Commit();
  for (const char* sql :
       {"SELECT DISTINCT C FROM {T} ORDER BY C", "SELECT DISTINCT N FROM {T} ORDER BY N DESC",
        "SELECT DISTINCT TOP 3, 2 C FROM {T} ORDER BY C", "SELECT TOP 5, 1500 S FROM {T} ORDER BY S",
        "SELECT TOP 20, 2990 C, S FROM {T} ORDER BY C, S",
        // Bounded walks that start and stop inside a tree of two levels.
        "SELECT TOP 30 S FROM {T} WHERE S >= 'Alpha Beta Gamma Delta 350' ORDER BY S",
        "SELECT S FROM {T} WHERE S > 'S1' AND S <= 'S25' ORDER BY S",
        "SELECT TOP 15 N FROM {T} WHERE N < 20 AND N >= 19 ORDER BY N DESC",
        "SELECT N FROM {T} WHERE N <= 20 AND N > 18 ORDER BY N DESC",
        "SELECT TOP 40 C, S FROM {T} WHERE C = 'Web' AND S > 'S5' ORDER BY C, S"})
    ExpectSame(sql, true);
  for (const char* sql : {"SELECT DISTINCT S FROM {T}", "SELECT DISTINCT C, S FROM {T}",
                          "SELECT C, COUNT(*), MAX(S) FROM {T} GROUP BY C", "SELECT S, COUNT(*) FROM {T} GROUP BY S",
                          // Reading group values only, whole leaves of one group count at once.
                          "SELECT C, COUNT(*), COUNT(C), MIN(C), MAX(C), COUNT(DISTINCT C) FROM {T} GROUP BY C",
                          "SELECT C, COUNT(*) FROM {T} GROUP BY C HAVING COUNT(*) > 600 OR C IS NULL",
                          "SELECT N, COUNT(*), SUM(N), AVG(N), COUNT(N) FROM {T} GROUP BY N",
                          "SELECT COUNT(*), C FROM {T} GROUP BY C, S",
                          "SELECT {T}.ID, Y.Code FROM {T} JOIN Y ON {T}.C = Y.C",
                          "SELECT {T}.S, {T}.C FROM {T} LEFT JOIN Y ON {T}.C = Y.C WHERE Y.C IS NULL"})
    ExpectSame(sql, false);
}

TEST_F(SqlIndexPath, SeesTheTransactionsOwnChanges) {
  Exec("START TRANSACTION");
  for (const char* t : {"X", "P"}) {
    Exec(std::string("INSERT INTO ") + t + " VALUES (11, 'Alpha Beta Gamma Delta 11', 'Web', 'zz', 0)");
    Exec(std::string("DELETE FROM ") + t + " WHERE ID = 3");
    Exec(std::string("UPDATE ") + t + " SET C = 'Mail' WHERE ID = 1");
  }
  for (const char* sql : {"SELECT TOP 5 S FROM {T} ORDER BY S", "SELECT C, COUNT(*) FROM {T} GROUP BY C",
                          "SELECT {T}.ID, Y.Code FROM {T} JOIN Y ON {T}.C = Y.C"})
    ExpectSame(sql, false);
  Exec("ROLLBACK");
  ExpectSame("SELECT C, S FROM {T} ORDER BY C, S", true);
}
