// Joins of every kind and the set operations.
#include "SqlFixture.h"

using namespace orb;

namespace {

using Lines = std::vector<std::string>;

// A and B each hold a NULL key, which no equality pairs, so 'anull' and 'bnull' only ever appear
// NULL-extended.
class SqlJoin : public SqlTest {
 protected:
  void SetUp() override {
    SqlTest::SetUp();
    // Only A indexes K, so the joins on K pair an indexed side with an unindexed one.
    Exec("CREATE TABLE A (K INTEGER, Name STRING(10), INDEX ByK (K))");
    Exec("CREATE TABLE B (K INTEGER, Val STRING(10), Code STRING(5))");
    // E is never filled; it gives the outer joins and set operations an empty side.
    Exec("CREATE TABLE E (K INTEGER, Val STRING(10))");
    // The duplicate K = 2 here and K = 3 in B give key pairs with two rows on one side, which the
    // expected results count twice.
    Exec("INSERT INTO A VALUES (1, 'a1'); INSERT INTO A VALUES (2, 'a2'); INSERT INTO A VALUES (2, 'a2b');"
         "INSERT INTO A VALUES (3, 'a3'); INSERT INTO A VALUES (NULL, 'anull')");
    // Code carries K as text, but the second K = 3 row has '03', and the cross-type join case
    // expects that row to stay unpaired with A's K = 3.
    Exec("INSERT INTO B VALUES (2, 'b2', '2'); INSERT INTO B VALUES (3, 'b3', '3'); INSERT INTO B VALUES (3, 'b3b', "
         "'03'); INSERT INTO B VALUES (4, 'b4', '4'); INSERT INTO B VALUES (NULL, 'bnull', NULL)");
  }
};

}  // namespace

// Each case lists every expected row in order, NULL shown as '-' and each value closed by '|'.
// CROSS JOIN of A's five rows with B's five gives 25. In the A.K + 1 case, K = 1 meets b2, each of
// the two K = 2 rows meets b3 and b3b, and K = 3 meets b4, which makes six rows.
TEST_F(SqlJoin, InnerAndOuterJoins) {
  const struct {
    const char* Sql;
    // The expected output lines, compared whole and in order.
    Lines Rows;
  } cases[] = {
      {"SELECT A.Name, B.Val FROM A JOIN B ON A.K = B.K ORDER BY 1, 2", {"a2|b2|", "a2b|b2|", "a3|b3|", "a3|b3b|"}},
      {"SELECT A.Name, B.Val FROM A INNER JOIN B ON B.K = A.K AND B.Val <> 'b3b' ORDER BY 1, 2",
       {"a2|b2|", "a2b|b2|", "a3|b3|"}},
      {"SELECT A.Name, B.Val FROM A LEFT JOIN B ON A.K = B.K ORDER BY 1, 2",
       {"a1|-|", "a2|b2|", "a2b|b2|", "a3|b3|", "a3|b3b|", "anull|-|"}},
      {"SELECT A.Name, B.Val FROM A RIGHT OUTER JOIN B ON A.K = B.K ORDER BY 2, 1",
       {"a2|b2|", "a2b|b2|", "a3|b3|", "a3|b3b|", "-|b4|", "-|bnull|"}},
      {"SELECT A.Name, B.Val FROM A FULL JOIN B ON A.K = B.K ORDER BY 1, 2",
       {"-|b4|", "-|bnull|", "a1|-|", "a2|b2|", "a2b|b2|", "a3|b3|", "a3|b3b|", "anull|-|"}},
      // The residual ON condition decides which right rows pair; unpaired left rows stay.
      {"SELECT A.Name, B.Val FROM A LEFT JOIN B ON A.K = B.K AND B.Val = 'b3b' ORDER BY 1",
       {"a1|-|", "a2|-|", "a2b|-|", "a3|b3b|", "anull|-|"}},
      {"SELECT COUNT(*) FROM A CROSS JOIN B", {"25|"}},
      {"SELECT A.Name, B.Val FROM A, B WHERE A.K = B.K AND A.K > 2 ORDER BY 2", {"a3|b3|", "a3|b3b|"}},
      {"SELECT COUNT(*) FROM A, B", {"25|"}},
      // Natural pairs are found first: A and B share K, so this is no cross join.
      {"SELECT Name, Val FROM A NATURAL JOIN B ORDER BY 1, 2", {"a2|b2|", "a2b|b2|", "a3|b3|", "a3|b3b|"}},
      {"SELECT Name, Val FROM A JOIN B USING (K) ORDER BY 1, 2", {"a2|b2|", "a2b|b2|", "a3|b3|", "a3|b3b|"}},
      // Keys of different types compare on the converted value.
      {"SELECT A.Name, B.Val FROM A JOIN B ON A.K = B.Code ORDER BY 1, 2", {"a2|b2|", "a2b|b2|", "a3|b3|"}},
      // An unqualified name both tables have is the left one's.
      {"SELECT K, Val FROM A JOIN B ON A.K + 1 = B.K ORDER BY 1, 2", {"1|b2|", "2|b3|", "2|b3|", "2|b3b|", "2|b3b|", "3|b4|"}},
      {"SELECT x.Name, y.Name FROM A x JOIN A y ON x.K = y.K AND x.Name < y.Name", {"a2|a2b|"}},
  };
  // The SQL goes with the failure so a broken case names itself.
  for (const auto& c : cases) EXPECT_EQ(Rows(c.Sql), c.Rows) << c.Sql;
  // NATURAL JOIN keeps both K columns; the right one comes back renamed K_1 rather than merged.
  EXPECT_EQ(Columns("SELECT * FROM A NATURAL JOIN B"), "K,Name,K_1,Val,Code");
  // C is not in the FROM list, so the ON condition names a table the join cannot see.
  EXPECT_EQ(Plain(SelectError("SELECT * FROM A JOIN B ON A.K = C.K")), "ON condition for JOIN is not applicable");
  // USING needs the column on both sides; Name exists only in A, so B reports FieldExists = 0.
  EXPECT_EQ(Plain(SelectError("SELECT * FROM A JOIN B USING (Name)")),
            "Invalid field for join operation. Table name = 'B', FieldName = 'Name', i = 0, FieldExists = 0");
}

TEST_F(SqlJoin, WhereConditionsWaitForOuterJoins) {
  // On the side an outer join extends with NULLs a condition applies after
  // the join: here it keeps exactly the unmatched rows.
  EXPECT_EQ(Rows("SELECT A.Name FROM A LEFT JOIN B ON A.K = B.K WHERE B.Val IS NULL ORDER BY 1"),
            (Lines{"a1|", "anull|"}));
  // The mirror of the LEFT case: only b4 and bnull lack an A partner, so only they have a NULL
  // A.Name.
  EXPECT_EQ(Rows("SELECT B.Val FROM A RIGHT JOIN B ON A.K = B.K WHERE A.Name IS NULL ORDER BY 1"),
            (Lines{"b4|", "bnull|"}));
  // anull passes through A.K IS NULL and a1 through B.K IS NULL, while the two unmatched B rows
  // pass through the first test.
  EXPECT_EQ(Rows("SELECT A.Name, B.Val FROM A FULL JOIN B ON A.K = B.K WHERE A.K IS NULL OR B.K IS NULL ORDER BY 1, 2"),
            (Lines{"-|b4|", "-|bnull|", "a1|-|", "anull|-|"}));
  // On the preserved side it may filter first.
  EXPECT_EQ(Rows("SELECT A.Name, B.Val FROM A LEFT JOIN B ON A.K = B.K WHERE A.K >= 3 ORDER BY 2"),
            (Lines{"a3|b3|", "a3|b3b|"}));
  // E is empty, so every A row survives with a NULL Val.
  EXPECT_EQ(Rows("SELECT A.Name, E.Val FROM A LEFT JOIN E ON A.K = E.K ORDER BY 1"),
            (Lines{"a1|-|", "a2|-|", "a2b|-|", "a3|-|", "anull|-|"}));
}

TEST_F(SqlJoin, DistinctAppliesToTheJoinedRows) {
  // Both S rows share a = 1 and differ only in k; U matches just k = 2.
  Exec("CREATE TABLE S (a INTEGER, k INTEGER)");
  Exec("CREATE TABLE U (k INTEGER)");
  Exec("INSERT INTO S VALUES (1, 1); INSERT INTO S VALUES (1, 2); INSERT INTO U VALUES (2)");
  // A DISTINCT on a alone inside the derived table would keep (1, 1) and lose the match.
  EXPECT_EQ(Rows("SELECT DISTINCT s.a FROM (SELECT a, k FROM S) s JOIN U ON s.k = U.k"), Lines{"1|"});
  // Keys 2 and 3 each yield two joined rows; DISTINCT folds them to one per key.
  EXPECT_EQ(Rows("SELECT DISTINCT A.K FROM A JOIN B ON A.K = B.K ORDER BY 1"), (Lines{"2|", "3|"}));
}

TEST_F(SqlJoin, SetOperations) {
  // C copies A's rows exactly, so UNION with A gives A's five rows and EXCEPT gives none.
  Exec("CREATE TABLE C (K INTEGER, Name STRING(10))");
  Exec("INSERT INTO C SELECT * FROM A");
  const struct {
    const char* Sql;
    // The expected output lines, compared whole and in order.
    Lines Rows;
  } cases[] = {
      {"SELECT K FROM A UNION SELECT K FROM B ORDER BY 1", {"-|", "1|", "2|", "3|", "4|"}},
      {"SELECT K FROM A UNION ALL SELECT K FROM B ORDER BY 1",
       {"-|", "-|", "1|", "2|", "2|", "2|", "3|", "3|", "3|", "4|"}},
      {"SELECT * FROM A UNION SELECT * FROM C ORDER BY 2", {"1|a1|", "2|a2|", "2|a2b|", "3|a3|", "-|anull|"}},
      {"SELECT K FROM A INTERSECT SELECT K FROM B ORDER BY 1", {"-|", "2|", "3|"}},
      {"SELECT K FROM A INTERSECT ALL SELECT K FROM B ORDER BY 1", {"-|", "2|", "3|"}},
      {"SELECT K FROM A EXCEPT SELECT K FROM B", {"1|"}},
      {"SELECT K FROM B MINUS SELECT K FROM A", {"4|"}},
      {"SELECT K FROM A EXCEPT ALL SELECT K FROM B ORDER BY 1", {"1|", "2|"}},
      {"SELECT * FROM A EXCEPT SELECT * FROM C", {}},
      {"SELECT K FROM A INTERSECT SELECT K FROM E", {}},
      {"SELECT K FROM E UNION SELECT K FROM E", {}},
      // INTERSECT first, then the UNION.
      {"SELECT K FROM E UNION SELECT K FROM A INTERSECT SELECT K FROM B ORDER BY 1", {"-|", "2|", "3|"}},
      {"SELECT Name FROM A UNION CORRESPONDING SELECT K, Val AS Name FROM B ORDER BY 1",
       {"a1|", "a2|", "a2b|", "a3|", "anull|", "b2|", "b3|", "b3b|", "b4|", "bnull|"}},
      {"SELECT Name, K FROM A WHERE K = 1 UNION CORRESPONDING BY (K) SELECT K, Val FROM B WHERE K = 4 ORDER BY 1",
       {"1|", "4|"}},
  };
  // The ALL forms count duplicates: A's K values {1, 2, 2, 3, NULL} against B's {2, 3, 3, 4, NULL}
  // leave {1, 2} for EXCEPT ALL and NULL, 2 and 3 once each for INTERSECT ALL, so NULLs match each
  // other here.
  for (const auto& c : cases) EXPECT_EQ(Rows(c.Sql), c.Rows) << c.Sql;
  // Result column names come from the left arm; the right arm's Val does not rename the second
  // column.
  EXPECT_EQ(Columns("SELECT K AS First, Name FROM A UNION SELECT K, Val FROM B"), "First,Name");
  // Arms with different column counts are refused, and the message gives both counts.
  EXPECT_EQ(Plain(SelectError("SELECT K FROM A UNION SELECT K, Val FROM B")),
            "Error - different lists length. L1 = 1, L2 = 2");
}

TEST_F(SqlJoin, SetOperationArmsTakeTheCommonType) {
  // Txt's 12-character value is longer than B's Code STRING(5), and F is a float against B's
  // integer K.
  Exec("CREATE TABLE W (Txt STRING(12), F FLOAT)");
  Exec("INSERT INTO W VALUES ('twelve chars', 2.5)");
  // A short column first: the long values are not cut; integers widen to float.
  EXPECT_EQ(Rows("SELECT Code, K FROM B WHERE K = 2 UNION SELECT Txt, F FROM W ORDER BY 1"),
            (Lines{"2|2|", "twelve chars|2.5|"}));
  // Numbers meeting text become text.
  EXPECT_EQ(Rows("SELECT K FROM A WHERE K = 1 UNION SELECT Txt FROM W ORDER BY 1"), (Lines{"1|", "twelve chars|"}));
}
