// Table and index statements, INSERT / UPDATE / DELETE with their
// all-or-nothing behaviour, transactions and scripts of several statements.
#include "SqlFixture.h"

#include "orb/ORBTable.h"

using namespace orb;

namespace {

// Each test starts from a fresh table T: autoincrement primary key ID, a required 20-character
// Name, a Qty limited to 0..100 with default 5 and indexed by ByQty, and a memo Note. Several
// expectations depend on that column order.
class SqlStatements : public SqlTest {
 protected:
  // The base setup runs before T is created. The primary key index therefore comes first among T's
  // index definitions and ByQty second, which the index tests check by position.
  void SetUp() override {
    SqlTest::SetUp();
    Exec("CREATE TABLE T (ID AUTOINC, Name STRING(20) NOT NULL, Qty INTEGER MINVALUE 0 MAXVALUE 100 DEFAULT 5, "
         "Note MEMO, PRIMARY KEY (ID), INDEX ByQty (Qty))");
  }
  // The engine copies of T's definitions as stored.
  static TORBTable& Defs(TORBTable& t) {
    // The database and table names must be set before ReadAdvDefs so that it reads T's field and
    // index definitions. The same object is returned so a caller can read the results from it at
    // once.
    t.SetDatabaseName("sqldb");
    t.SetTableName("T");
    t.ReadAdvDefs();
    return t;
  }
  // Joins every row, ordered by the first column, one per line. An empty table gives "". Rows
  // prints fields each followed by '|' and a null as '-', so one row (1, 'a', 5, null) becomes
  // "1|a|5|-|\n". The table argument may carry a prefix such as "MEMORY M".
  std::string Stored(const std::string& table = "T") {
    std::string out;
    for (const std::string& r : Rows("SELECT * FROM " + table + " ORDER BY 1")) out += r + "\n";
    return out;
  }
};

}  // namespace

TEST_F(SqlStatements, CreateTableMakesFieldsKeysAndConstraints) {
  TORBTable t;
  Defs(t);
  ASSERT_EQ(t.AdvFieldDefs.size(), 4u);
  EXPECT_EQ(t.AdvFieldDefs[0].DataType, 12);  // AUTOINC
  EXPECT_EQ(t.AdvFieldDefs[1].Size, 20);
  EXPECT_TRUE(t.AdvFieldDefs[1].Required);
  EXPECT_EQ(t.AdvFieldDefs[2].MaxValue.AsLargeInt(), 100);
  EXPECT_EQ(t.AdvFieldDefs[3].DataType, 33);  // MEMO
  ASSERT_EQ(t.AdvIndexDefs.size(), 2u);
  EXPECT_EQ(t.AdvIndexDefs[0].Name, "C_PK$ID");
  EXPECT_TRUE(t.AdvIndexDefs[0].Options & ixPrimary);
  EXPECT_EQ(t.AdvIndexDefs[1].Name, "ByQty");

  // Exec's result here is the number of rows inserted.
  EXPECT_EQ(Exec("INSERT INTO T (Name) VALUES ('a')"), 1);
  EXPECT_EQ(Stored(), "1|a|5|-|\n");  // autoincrement and default
  // Each rejected insert must leave no row behind, which the repeated Stored() check confirms.
  EXPECT_NE(Error("INSERT INTO T (Qty) VALUES (1)"), "");       // NOT NULL
  EXPECT_NE(Error("INSERT INTO T (Name, Qty) VALUES ('b', 101)"), "");  // range
  EXPECT_NE(Error("INSERT INTO T (ID, Name) VALUES (1, 'c')"), "");    // primary key
  EXPECT_EQ(Stored(), "1|a|5|-|\n");

  EXPECT_EQ(Plain(Error("CREATE TABLE T (a INTEGER)")), "Cannot create table. Table 'T' already exists");
  // IF NOT EXISTS turns the existing-table error into a silent no-op, and T keeps its row.
  EXPECT_EQ(Error("CREATE TABLE IF NOT EXISTS T (a INTEGER)"), "");
  EXPECT_EQ(Stored(), "1|a|5|-|\n");
  // A definition with two primary keys fails as a whole, so no table U is left behind.
  EXPECT_EQ(Plain(Error("CREATE TABLE U (a INTEGER PRIMARY KEY, b INTEGER PRIMARY KEY)")),
            "Error creating table: 'Table 'U' has more than one primary key'");
  EXPECT_FALSE(db->TableExists("U"));
}

TEST_F(SqlStatements, DropRenameTruncate) {
  Exec("INSERT INTO T (Name) VALUES ('a'); INSERT INTO T (Name) VALUES ('b')");
  // TRUNCATE reports 0 even though it removes the two rows just inserted.
  EXPECT_EQ(Exec("TRUNCATE TABLE T"), 0);
  EXPECT_EQ(Stored(), "");
  Exec("RENAME TABLE T TO T2");
  EXPECT_FALSE(db->TableExists("T"));
  EXPECT_TRUE(db->TableExists("T2"));
  Exec("DROP TABLE T2");
  EXPECT_FALSE(db->TableExists("T2"));
  // Dropping a missing table is an error. With IF EXISTS it is not.
  EXPECT_EQ(Plain(Error("DROP TABLE T2")), "Error dropping table: 'Table not found, table name = T2'");
  EXPECT_EQ(Error("DROP TABLE IF EXISTS T2"), "");
}

TEST_F(SqlStatements, AlterTableKeepsRows) {
  Exec("INSERT INTO T (Name, Qty) VALUES ('a', 1); INSERT INTO T (Name, Qty) VALUES ('b', 2)");
  // Four changes in one statement. The new column goes at the end, the renamed column keeps its
  // place, Note disappears, and Qty changes type but still compares as a number.
  Exec("ALTER TABLE T ADD Extra STRING(4) DEFAULT 'x', RENAME Name TO Title, DROP Note, MODIFY Qty LARGEINT");
  EXPECT_EQ(Columns("SELECT * FROM T"), "ID,Title,Qty,Extra");
  // Existing rows take the new column's default.
  EXPECT_EQ(Stored(), "1|a|1|x|\n2|b|2|x|\n");
  EXPECT_EQ(Rows("SELECT Qty FROM T WHERE Qty > 1"), std::vector<std::string>{"2|"});
  // The index on a renamed or modified field follows it.
  TORBTable t;
  Defs(t);
  ASSERT_EQ(t.AdvIndexDefs.size(), 2u);
  // ByQty now names the modified Qty field, so the index was carried over rather than dropped.
  EXPECT_EQ(t.AdvIndexDefs[1].Fields, "Qty");

  // Every failing ALTER below leaves the column list as it was.
  EXPECT_EQ(Plain(Error("ALTER TABLE T ADD Title INTEGER")), "Field by name 'Title' already exists");
  EXPECT_EQ(Error("ALTER TABLE T ADD IF NOT EXISTS Title INTEGER"), "");
  EXPECT_EQ(Plain(Error("ALTER TABLE T DROP Nothing")), "Field 'Nothing' not found");
  EXPECT_EQ(Plain(Error("ALTER TABLE T MODIFY Nothing INTEGER")), "Field 'Nothing' not found");
  EXPECT_EQ(Columns("SELECT * FROM T"), "ID,Title,Qty,Extra");
}

TEST_F(SqlStatements, CreateAndDropIndex) {
  Exec("INSERT INTO T (Name) VALUES ('a'); INSERT INTO T (Name) VALUES ('A')");
  // A case-sensitive unique index accepts 'a' and 'A' as different values.
  Exec("CREATE UNIQUE INDEX ByName ON T (Name DESC)");
  // A case-insensitive unique index cannot hold 'a' and 'A'.
  EXPECT_NE(Error("CREATE UNIQUE INDEX ByNameNoCase ON T (Name NOCASE)"), "");
  TORBTable t;
  Defs(t);
  ASSERT_EQ(t.AdvIndexDefs.size(), 3u);
  EXPECT_EQ(t.AdvIndexDefs[2].Name, "ByName");
  // DescFields lists the fields sorted in descending order, here the only one.
  EXPECT_EQ(t.AdvIndexDefs[2].DescFields, "Name");
  EXPECT_NE(Error("INSERT INTO T (Name) VALUES ('a')"), "");
  // The index is named as table.index. Once it is dropped, the duplicate 'a' is accepted.
  Exec("DROP INDEX T.ByName");
  EXPECT_EQ(Error("INSERT INTO T (Name) VALUES ('a')"), "");
  // The same object is read again and now shows only the primary key and ByQty.
  t.ReadAdvDefs();
  EXPECT_EQ(t.AdvIndexDefs.size(), 2u);
}

TEST_F(SqlStatements, InsertValuesAndParameters) {
  EXPECT_EQ(Exec("INSERT INTO T VALUES (7, 'seven', 70, 'memo text')"), 1);
  // Named parameters match regardless of case and order: :n takes "N" and :q takes "Q". The
  // explicit ID 7 above makes the autoincrement continue at 8.
  EXPECT_EQ(Exec("INSERT INTO T (Name, Qty) VALUES (:n, :q)", {Param("Q", 9), Param("N", "named")}), 1);
  // Positional '?' markers take the unnamed values in the order given, so this row gets ID 9.
  EXPECT_EQ(Exec("INSERT INTO T (Name, Qty) VALUES (?, ?)", {Param("", "first"), Param("", 10)}), 1);
  EXPECT_EQ(Stored(), "7|seven|70|memo text|\n8|named|9|-|\n9|first|10|-|\n");
  EXPECT_EQ(Plain(Error("INSERT INTO T (Nope) VALUES (1)")), "Field 'Nope' not found");
  EXPECT_EQ(Plain(Error("INSERT INTO T VALUES (1, 'a', 2, 'b', 3)")),
            "Number of field names doesn't equal to the number of field values: 4 <> 5. Found at line 1, column 15");
  EXPECT_EQ(Plain(Error("INSERT INTO T (Name) VALUES (:missing)")), "Value for parameter 'missing' not found");
}

TEST_F(SqlStatements, UpdateReadsTheOldRowAndChangesEachRowOnce) {
  // Qty = i % 10 gives five rows of each value 0..9, totalling 225. Raising each exactly once adds
  // 500, giving 725 with a range of 10..19.
  for (int i = 1; i <= 50; ++i) Exec("INSERT INTO T (Name, Qty) VALUES ('n" + std::to_string(i) + "', " + std::to_string(i % 10) + ")");
  // Walking ByQty upwards while raising Qty would meet the rows again.
  EXPECT_EQ(Exec("UPDATE T SET Qty = Qty + 10 WHERE Qty >= 0"), 50);
  EXPECT_EQ(Rows("SELECT SUM(Qty), MIN(Qty), MAX(Qty) FROM T"), std::vector<std::string>{"725|10|19|"});
  // Both SET items see the row before the change.
  Exec("CREATE TABLE S (a INTEGER, b INTEGER)");
  Exec("INSERT INTO S VALUES (1, 2); INSERT INTO S VALUES (3, 4)");
  // Row (3, 4) becomes (4, 3): each SET item reads the old values, not a's new value.
  EXPECT_EQ(Exec("UPDATE S SET a = b, b = a WHERE a = 3"), 1);
  EXPECT_EQ(Rows("SELECT a, b FROM S ORDER BY a"), (std::vector<std::string>{"1|2|", "4|3|"}));
  // No matching row gives a count of 0, not an error.
  EXPECT_EQ(Exec("UPDATE S SET a = 0 WHERE a > 100"), 0);
  EXPECT_EQ(Plain(Error("UPDATE S SET c = 1")), "Field 'c' not found");
  EXPECT_EQ(Plain(Error("UPDATE S SET a = 1 WHERE c = 1")), "Search condition is not applicable");
}

// A correlated subquery of UPDATE or DELETE sees the row being tested (it
// failed with "Search condition is not applicable"), and every row is tested
// against the table as it was before the statement.
TEST_F(SqlStatements, CorrelatedSubqueriesOfChanges) {
  Exec("CREATE TABLE S (a INTEGER, b INTEGER); CREATE TABLE U (k INTEGER)");
  Exec("INSERT INTO S VALUES (3, 5); INSERT INTO S VALUES (2, 4); INSERT INTO S VALUES (5, 5);"
       "INSERT INTO S VALUES (4, 0); INSERT INTO S VALUES (5, 3); INSERT INTO U VALUES (4); INSERT INTO U VALUES (1)");
  // (2, 4) is the only row whose a no b equals; once it is (4, 5), (4, 0)
  // would become one too if the statement saw its own change.
  EXPECT_EQ(Exec("UPDATE S SET a = a + 2, b = b + 1 WHERE NOT EXISTS (SELECT * FROM S e WHERE e.b = S.a)"), 1);
  EXPECT_EQ(Rows("SELECT a, b FROM S ORDER BY a, b"),
            (std::vector<std::string>{"3|5|", "4|0|", "4|5|", "5|3|", "5|5|"}));
  // Only rows with a < 5 change: (3,5), (4,0) and (4,5). The largest k in U not above a is 1 for a
  // = 3 and 4 for a = 4, giving (3,1), (4,4), (4,4).
  EXPECT_EQ(Exec("UPDATE S SET b = (SELECT MAX(k) FROM U WHERE U.k <= S.a) WHERE a < 5"), 3);
  EXPECT_EQ(Rows("SELECT a, b FROM S ORDER BY a, b"),
            (std::vector<std::string>{"3|1|", "4|4|", "4|4|", "5|3|", "5|5|"}));
  // The EXISTS branch matches b in {4, 1}, catching all three changed rows. The IN list is {6, 3},
  // which adds nothing new, so 3 rows go and (5,3), (5,5) stay.
  EXPECT_EQ(Exec("DELETE FROM S WHERE EXISTS (SELECT * FROM U WHERE U.k = S.b) OR S.a IN (SELECT k + 2 FROM U)"), 3);
  EXPECT_EQ(Rows("SELECT a, b FROM S ORDER BY a, b"), (std::vector<std::string>{"5|3|", "5|5|"}));
}

TEST_F(SqlStatements, DeleteWithWhere) {
  for (int i = 1; i <= 20; ++i) Exec("INSERT INTO T (Name, Qty) VALUES ('n', " + std::to_string(i) + ")");
  // Qty 6..15 is ten rows. What remains is 1..5 and 16..20, summing to 15 + 90 = 105.
  EXPECT_EQ(Exec("DELETE FROM T WHERE Qty > 5 AND Qty <= 15"), 10);
  EXPECT_EQ(Rows("SELECT COUNT(*), SUM(Qty) FROM T"), std::vector<std::string>{"10|105|"});
  EXPECT_EQ(Exec("DELETE FROM T"), 10);
  EXPECT_EQ(Stored(), "");
}

// A statement that fails part-way leaves nothing of its work: on a disk
// table outside a transaction, on a memory table, and inside a transaction.
TEST_F(SqlStatements, FailedStatementsLeaveNoChange) {
  // M gets 600 rows with explicit IDs and Qty = i % 50, except row 500 with 95. Adding 10 keeps
  // every row within the maximum of 100 except that one, which gives 105.
  Exec("CREATE TABLE MEMORY M (ID INTEGER, Name STRING(20), Qty INTEGER MAXVALUE 100)");
  std::string script;
  for (int i = 1; i <= 600; ++i)
    script += "INSERT INTO MEMORY M VALUES (" + std::to_string(i) + ", 'n', " + std::to_string(i == 500 ? 95 : i % 50) +
              ");";
  Exec(script);
  // T's Qty also has a maximum of 100, so the same +10 statements fail on T at that row.
  Exec("INSERT INTO T (ID, Name, Qty) SELECT * FROM MEMORY M");
  const std::string before = Stored(), memBefore = Stored("MEMORY M");
  // Row 500 goes over the maximum.
  EXPECT_NE(Error("UPDATE T SET Qty = Qty + 10"), "");
  EXPECT_EQ(Stored(), before);
  EXPECT_NE(Error("UPDATE MEMORY M SET Qty = Qty + 10"), "");
  EXPECT_EQ(Stored("MEMORY M"), memBefore);
  EXPECT_NE(Error("INSERT INTO T (Name, Qty) SELECT Name, Qty + 10 FROM T"), "");
  EXPECT_EQ(Stored(), before);
  EXPECT_NE(Error("INSERT INTO MEMORY M SELECT ID, Name, Qty + 10 FROM MEMORY M"), "");
  EXPECT_EQ(Stored("MEMORY M"), memBefore);

  Exec("START TRANSACTION");
  // Inside the transaction this DELETE stands. The two failing statements that follow undo only
  // their own work.
  Exec("DELETE FROM T WHERE ID = 1");
  EXPECT_NE(Error("UPDATE T SET Qty = Qty + 10"), "");
  EXPECT_NE(Error("INSERT INTO T (Name, Qty) SELECT Name, Qty + 10 FROM T"), "");
  Exec("COMMIT");
  // After the commit T has lost only ID 1, whose Qty is 1 % 50 = 1, hence the comparison with M's
  // count and sum each minus 1.
  EXPECT_EQ(Rows("SELECT COUNT(*), SUM(Qty) FROM T"), Rows("SELECT COUNT(*) - 1, SUM(Qty) - 1 FROM MEMORY M"));
  // The copy of a table into itself reads it whole first.
  EXPECT_EQ(Exec("INSERT INTO MEMORY M SELECT * FROM MEMORY M"), 600);
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM MEMORY M"), std::vector<std::string>{"1200|"});
}

TEST_F(SqlStatements, Transactions) {
  // A script may hold the transaction commands themselves.
  Exec("START TRANSACTION; INSERT INTO T (Name) VALUES ('a'); ROLLBACK");
  EXPECT_EQ(Stored(), "");
  Exec("START TRANSACTION; INSERT INTO T (Name) VALUES ('b'); COMMIT FLUSH");
  // The rolled-back row took its autoincrement value with it.
  EXPECT_EQ(Stored(), "1|b|5|-|\n");
  // COMMIT and ROLLBACK both need an open transaction.
  EXPECT_EQ(Plain(Error("COMMIT")), "Database is not in transaction. Cannot perform operation");
  EXPECT_EQ(Plain(Error("ROLLBACK")), "Database is not in transaction. Cannot perform operation");
  Exec("START TRANSACTION");
  EXPECT_EQ(Plain(Error("START TRANSACTION")), "Database already in transaction");
  const struct {
    const char* Sql;
    const char* Operation;
  } ddl[] = {{"CREATE TABLE U (a INTEGER)", "CreateTable"}, {"DROP TABLE T", "DeleteTable"},
             {"ALTER TABLE T ADD x INTEGER", "RestructureTable"}, {"CREATE INDEX i ON T (Name)", "AddIndex"},
             {"DROP INDEX T.ByQty", "DeleteIndex"}, {"TRUNCATE T", "EmptyTable"},
             {"RENAME TABLE T TO U", "RenameTable"}, {"SELECT * INTO U FROM T", "CreateTable"}};
  // Each structural change is refused while a transaction is open, and the error names its
  // operation. SELECT INTO counts as CreateTable.
  for (const auto& d : ddl)
    EXPECT_EQ(Plain(Error(d.Sql)),
              std::string("Cannot perform '") + d.Operation + "' operation on a database in transaction")
        << d.Sql;
  // The rollback leaves T's committed row and no table U.
  Exec("ROLLBACK");
  EXPECT_EQ(Stored(), "1|b|5|-|\n");
  EXPECT_FALSE(db->TableExists("U"));
  // A memory table is outside the file's transaction: a ROLLBACK could not
  // take its changes back, so changing it there is refused.
  Exec("CREATE TABLE MEMORY M (a INTEGER); INSERT INTO MEMORY M VALUES (1)");
  Exec("START TRANSACTION");
  for (const char* change : {"INSERT INTO MEMORY M VALUES (2)", "UPDATE MEMORY M SET a = 3", "DELETE FROM MEMORY M"})
    EXPECT_EQ(Plain(Error(change)),
              "Cannot change table 'M' inside a transaction: it is not in the transaction's database, so its changes "
              "could not be rolled back")
        << change;
  // The refused changes left M's single row as it was.
  EXPECT_EQ(Rows("SELECT a FROM MEMORY M"), std::vector<std::string>{"1|"});
  Exec("ROLLBACK");
  // Outside a transaction the same change to the memory table goes through.
  EXPECT_EQ(Exec("INSERT INTO MEMORY M VALUES (2)"), 1);
}

TEST_F(SqlStatements, ScriptsRunInOrderAndStopAtTheFailingCommand) {
  // The result adds up the counts of all commands: 1 insert, 1 copied row and 2 updated rows make
  // 4.
  EXPECT_EQ(Exec("INSERT INTO T (Name) VALUES ('a');\nINSERT INTO T (Name) SELECT Name FROM T; UPDATE T SET Qty = 1"),
            4);
  // The script runs up to the bad token. The first DELETE has already removed ID 1, and the last
  // DELETE never runs, so the copied row 2 survives.
  EXPECT_EQ(Plain(Error("DELETE FROM T WHERE ID = 1; SELEKT 1; DELETE FROM T")),
            "SQL token expected, but 'SELEKT' found at line 1, column 29");
  EXPECT_EQ(Stored(), "2|a|1|-|\n");
  // A command that is only a comment is rejected.
  EXPECT_EQ(Plain(Error("  /* only a comment */ ")), "Blank SQL command");
  // The result is the last SELECT's.
  EXPECT_EQ(Rows("SELECT 1; SELECT Name FROM T; DELETE FROM T WHERE 1 = 0"), std::vector<std::string>{"a|"});
}

TEST_F(SqlStatements, NamesInBracketsAndOtherFiles) {
  // Brackets let reserved words serve as table and field names.
  Exec("CREATE TABLE [Order] ([ORDER] INTEGER, [Select] STRING(5))");
  Exec("INSERT INTO [Order] ([ORDER], [Select]) VALUES (1, 'one')");
  EXPECT_EQ(Rows("SELECT [Select] FROM [Order] WHERE [ORDER] = 1"), std::vector<std::string>{"one|"});

  TORBDatabase other;
  other.SetDatabaseName("other");
  other.SetDatabaseFileName(dir.file("other.orb"));
  other.Password = "pw2";
  other.CreateDatabase();
  // A table in another database file is named by its quoted path, then .X, then the file's
  // password.
  const std::string ref = "'" + dir.file("other.orb") + "'.X PASSWORD 'pw2'";
  Exec("CREATE TABLE " + ref + " (a INTEGER)");
  // T is empty in this test, so the copy inserts 0 rows.
  EXPECT_EQ(Exec("INSERT INTO " + ref + " SELECT Qty FROM T"), 0);
  EXPECT_EQ(Exec("INSERT INTO " + ref + " VALUES (3)"), 1);
  EXPECT_EQ(Rows("SELECT a FROM " + ref), std::vector<std::string>{"3|"});
  // X exists only in the other file, not in this database.
  EXPECT_FALSE(db->TableExists("X"));
  // A wrong password for the other file makes the SELECT fail.
  EXPECT_NE(SelectError("SELECT a FROM '" + dir.file("other.orb") + "'.X PASSWORD 'wrong'"), "");
}
