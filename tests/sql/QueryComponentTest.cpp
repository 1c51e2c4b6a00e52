// TORBQuery: a SELECT's rows as a read-only dataset, parameters, ExecSQL
// and RowsAffected.
#include "SqlFixture.h"

using namespace orb;

namespace {

// Fixture table P has two rows: 'mail' fills every column except Pic, and 'bank' sets only
// Service, so its Notes, Born and Ok stay NULL.
class SqlQuery : public SqlTest {
 protected:
  void SetUp() override {
    SqlTest::SetUp();
    Exec("CREATE TABLE P (ID AUTOINC, Service STRING(30), Notes MEMO, Pic BLOB, Born DATE, Ok LOGICAL)");
    Exec("INSERT INTO P (Service, Notes, Born, Ok) VALUES ('mail', 'a long note', DATE '2008-02-01', TRUE)");
    Exec("INSERT INTO P (Service) VALUES ('bank')");
  }
};

}  // namespace

TEST_F(SqlQuery, OpenShowsTheRowsReadOnly) {
  TORBQuery q;
  // ORDER BY Service puts 'bank' before 'mail', so First lands on the row whose Notes is NULL.
  Bind(q, "SELECT ID, Service, Notes, Born, Ok, ID * 2 AS Twice FROM P ORDER BY Service");
  q.Open();
  ASSERT_EQ(q.FieldCount(), 6);
  EXPECT_EQ(q.FieldByName("ID").DataType(), TFieldType::ftInteger);
  EXPECT_EQ(q.FieldByName("Service").DataType(), TFieldType::ftString);
  // Size reports the length declared as STRING(30).
  EXPECT_EQ(q.FieldByName("Service").Size(), 30);
  EXPECT_EQ(q.FieldByName("Notes").DataType(), TFieldType::ftMemo);
  EXPECT_EQ(q.FieldByName("Born").DataType(), TFieldType::ftDate);
  EXPECT_EQ(q.RecordCount(), 2);
  q.First();
  EXPECT_EQ(q.FieldByName("Service").AsString(), "bank");
  EXPECT_TRUE(q.FieldByName("Notes").IsNull());
  q.Next();
  EXPECT_EQ(q.FieldByName("Notes").AsString(), "a long note");
  EXPECT_TRUE(q.FieldByName("Ok").AsBoolean());
  // Twice is computed per row; the expected 2 means 'mail', inserted first, got ID 1.
  EXPECT_EQ(q.FieldByName("Twice").AsInteger(), 2);
  // A SELECT's rows are read-only, so Edit and Delete must both throw.
  EXPECT_THROW(q.Edit(), std::exception);
  EXPECT_THROW(q.Delete(), std::exception);
  q.Close();
  // Reopening runs the statement again.
  Exec("DELETE FROM P WHERE Service = 'bank'");
  // After Close, Open runs the SELECT again and sees the DELETE, so the count falls from 2 to 1.
  q.Open();
  EXPECT_EQ(q.RecordCount(), 1);
}

TEST_F(SqlQuery, MemoValuesAreReadWhereTheStatementUsesThem) {
  // Evaluated on the joined rows, not by the table's filter.
  EXPECT_EQ(Rows("SELECT P.Service FROM P LEFT JOIN P Q ON P.ID = Q.ID WHERE Q.Notes LIKE '%long%'"),
            std::vector<std::string>{"mail|"});
  // The first 19 characters are ID, Service and Notes of row 1: 1 + 1 + 4 + 1 + 11 + 1 = 19. The
  // Pic, Born and Ok columns after them are not compared.
  EXPECT_EQ(Rows("SELECT Q.* FROM P JOIN P Q ON P.ID = Q.ID WHERE P.ID = 1").at(0).substr(0, 19), "1|mail|a long note|");
  // COUNT of a memo column skips the NULL Notes of 'bank', giving 1.
  EXPECT_EQ(Rows("SELECT COUNT(Notes) FROM P"), std::vector<std::string>{"1|"});
}

TEST_F(SqlQuery, ParamsAndRowsAffected) {
  TORBQuery q;
  Bind(q, "UPDATE P SET Service = :name WHERE ID = :id");
  q.ParamByName("name").Value.SetString("renamed");
  // The SQL names the parameter :id but the lookup uses "ID", and RowsAffected of 1 shows the
  // value was bound.
  q.ParamByName("ID").Value.SetInteger(2);
  q.ExecSQL();
  EXPECT_EQ(q.RowsAffected(), 1);
  // A '?' placeholder is filled by position from a parameter with an empty name.
  EXPECT_EQ(Rows("SELECT Service FROM P WHERE ID = ?", {Param("", 2)}), std::vector<std::string>{"renamed|"});

  // A script: the total of every statement, the last SELECT's rows.
  TORBQuery s;
  // SQL is set by hand here because the script spans four lines, and Bind takes only one.
  s.SetDatabaseName("sqldb");
  s.SQL = {"INSERT INTO P (Service) VALUES ('x');", "INSERT INTO P (Service) SELECT Service FROM P;",
           "SELECT COUNT(*) AS N FROM P;", "DELETE FROM P WHERE Service = 'x'"};
  s.Open();
  // The INSERT adds 1 row (3 in P), INSERT ... SELECT copies those 3 (6 in P), the SELECT adds
  // nothing, and the DELETE removes the two 'x' rows: 1 + 3 + 2.
  EXPECT_EQ(s.RowsAffected(), 1 + 3 + 2);
  // N is 6 because the SELECT counted before the DELETE ran.
  EXPECT_EQ(s.FieldByName("N").AsInteger(), 6);
  s.Close();

  TORBQuery none;
  Bind(none, "DELETE FROM P WHERE 1 = 0");
  // A statement with no result set cannot be opened, and the failed Open leaves the query
  // inactive.
  EXPECT_THROW(none.Open(), std::exception);
  EXPECT_FALSE(none.Active());
  TORBQuery bad;
  Bind(bad, "SELECT Nope FROM P");
  EXPECT_EQ(Plain(orbtest::MessageOf([&] { bad.Open(); })), "Cannot find field Nope");
  EXPECT_FALSE(bad.Active());
}

// Each open query keeps its rows as a table in the TEMP database.
TEST_F(SqlQuery, ResultsLeaveNoTablesBehind) {
  TORBDatabase& temp = DefaultSession().OpenDatabase("TEMP");
  const size_t before = temp.GetTableNames().size();
  {
    TORBQuery a, b;
    Bind(a, "SELECT * FROM P");
    Bind(b, "SELECT Service FROM P");
    a.Open();
    b.Open();
    EXPECT_EQ(temp.GetTableNames().size(), before + 2);
    a.Close();
    // Closing a drops only its own table; b still holds one.
    EXPECT_EQ(temp.GetTableNames().size(), before + 1);
  }
  // b was still open when it was destroyed at the end of the block, and its table is gone too.
  EXPECT_EQ(temp.GetTableNames().size(), before);
  DefaultSession().CloseDatabase(temp);
}
