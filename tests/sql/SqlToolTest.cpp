// orb sql: statements from the command line or a script, rows as a table or CSV.
#include <gtest/gtest.h>

#include "TestSupport.h"

using orbtest::RunOrb;

namespace {

class SqlTool : public ::testing::Test {
 protected:
  void SetUp() override {
    file = dir.file("t.orb");
    ASSERT_EQ(RunOrb({"create", file, "--password", "pw"}).status, 0);
  }
  orbtest::RunResult Sql(std::vector<std::string> args) {
    args.insert(args.begin(), {"sql", file, "--password", "pw"});
    return RunOrb(args);
  }
  orbtest::TempDir dir;
  std::string file;
};

}  // namespace

TEST_F(SqlTool, RunsStatementsAndPrintsRows) {
  orbtest::WriteFile(dir.file("s.sql"), {});
  const std::string script =
      "CREATE TABLE T (ID INTEGER, Name STRING(20), Born DATE);\n"
      "INSERT INTO T VALUES (1, 'plain', DATE '2008-02-01');\n"
      "INSERT INTO T VALUES (2, 'with, comma \"quoted\"', NULL);\n"
      "INSERT INTO T (ID) VALUES (3);\n";
  orbtest::WriteFile(dir.file("s.sql"), std::vector<uint8_t>(script.begin(), script.end()));
  auto r = Sql({"-f", dir.file("s.sql")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "3 rows affected\n");

  r = Sql({"-c", "SELECT * FROM T ORDER BY ID", "--csv"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ID,Name,Born\r\n1,plain,2008-02-01\r\n2,\"with, comma \"\"quoted\"\"\",\r\n3,,\r\n");
  EXPECT_EQ(r.err, "");
  // The header comes also when no row follows.
  r = Sql({"-c", "SELECT Name AS N FROM T WHERE ID > 9", "--csv"});
  EXPECT_EQ(r.out, "N\r\n");

  r = Sql({"-c", "SELECT ID, Name FROM T WHERE ID <> 2 ORDER BY ID"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ID | Name\n---+------\n1  | plain\n3  | NULL\n");

  r = Sql({"-c", "UPDATE T SET Name = 'x' WHERE ID >= 2"});
  EXPECT_EQ(r.err, "2 rows affected\n");
}

TEST_F(SqlTool, ErrorsGoToStderrWithExitOne) {
  auto r = Sql({"-c", "SELECT * FROM Missing"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error on opening table \"Missing\""), std::string::npos) << r.err;
  r = Sql({"-c", "SELEKT 1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("SQL token expected, but 'SELEKT' found at line 1, column 1"), std::string::npos) << r.err;
  EXPECT_EQ(Sql({}).status, 2);
  EXPECT_EQ(RunOrb({"sql", file, "--password", "wrong", "-c", "SELECT 1"}).status, 1);
}
