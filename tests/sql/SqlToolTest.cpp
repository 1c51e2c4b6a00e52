// orb sql: statements from the command line, a script or piped input, rows as
// a table or CSV, and the shell's dot commands.
#include <gtest/gtest.h>

#include "TestSupport.h"

using orbtest::RunOrb;

namespace {

// Each test gets a fresh database file, created with password pw by the tool's create command.
class SqlTool : public ::testing::Test {
 protected:
  void SetUp() override {
    file = dir.file("t.orb");
    ASSERT_EQ(RunOrb({"create", file, "--password", "pw"}).status, 0);
  }
  // The subcommand, file and password are put before the caller's arguments.
  orbtest::RunResult Sql(std::vector<std::string> args) {
    args.insert(args.begin(), {"sql", file, "--password", "pw"});
    return RunOrb(args);
  }
  void Write(const std::string& name, const std::string& text) {
    orbtest::WriteFile(dir.file(name), std::vector<uint8_t>(text.begin(), text.end()));
  }
  std::string Read(const std::string& name) {
    const std::vector<uint8_t> b = orbtest::ReadFile(dir.file(name));
    return std::string(b.begin(), b.end());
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
  // Each INSERT reports "1 rows affected" on stderr, and CREATE TABLE reports nothing.
  auto r = Sql({"-f", dir.file("s.sql")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "1 rows affected\n1 rows affected\n1 rows affected\n");

  r = Sql({"-c", "SELECT * FROM T ORDER BY ID", "--csv"});
  ASSERT_EQ(r.status, 0) << r.err;
  // CSV lines end in CRLF. A field holding a comma or quote is quoted with inner quotes doubled,
  // NULL is an empty field, and DATE prints as YYYY-MM-DD.
  EXPECT_EQ(r.out, "ID,Name,Born\r\n1,plain,2008-02-01\r\n2,\"with, comma \"\"quoted\"\"\",\r\n3,,\r\n");
  EXPECT_EQ(r.err, "");
  // The header comes also when no row follows.
  r = Sql({"-c", "SELECT Name AS N FROM T WHERE ID > 9", "--csv"});
  EXPECT_EQ(r.out, "N\r\n");

  r = Sql({"-c", "SELECT ID, Name FROM T WHERE ID <> 2 ORDER BY ID"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Table mode pads each column to the wider of its header and values, joins columns with " | ",
  // draws a dash rule with "+", and prints NULL as the word NULL.
  EXPECT_EQ(r.out, "ID | Name\n---+------\n1  | plain\n3  | NULL\n");

  r = Sql({"-c", "UPDATE T SET Name = 'x' WHERE ID >= 2"});
  EXPECT_EQ(r.err, "2 rows affected\n");
}

TEST_F(SqlTool, ErrorsGoToStderrWithExitOne) {
  auto r = Sql({"-c", "SELECT * FROM Missing"});
  EXPECT_EQ(r.status, 1);
  // Failures go to stderr with exit status 1.
  EXPECT_NE(r.err.find("Error on opening table \"Missing\""), std::string::npos) << r.err;
  r = Sql({"-c", "SELEKT 1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("SQL token expected, but 'SELEKT' found at line 1, column 1"), std::string::npos) << r.err;
  // Giving both -c and -f is a usage error with status 2.
  EXPECT_EQ(Sql({"-c", "SELECT 1", "-f", "x.sql"}).status, 2);
  EXPECT_EQ(RunOrb({"sql", file, "--password", "wrong", "-c", "SELECT 1"}).status, 1);
}

// A script end to end: tables made, loaded with .import, queried in both
// modes, one result sent to a file; the failing statement stops it.
TEST_F(SqlTool, ScriptWithDotCommandsStopsAtTheFirstError) {
  Write("cats.csv", "Name,Code\r\nBanking,1\r\nWeb,2\r\n\"Odd, \"\"quoted\"\"\",3\r\n");
  Write("svc.csv", "Service,CAT\nmail,Web\nbank,Banking\nnotes,\nshop,Web\n");
  // The script mixes a statement spanning two lines, a trailing -- comment, a ';' inside a string
  // literal and dot commands.
  Write("s.sql",
        "CREATE TABLE Cat (Name STRING(20), Code INTEGER, PRIMARY KEY (Name));\n"
        "CREATE TABLE Svc (Service STRING(30),\n"
        "                  CAT STRING(20));  -- a statement over two lines\n"
        "CREATE INDEX ByCat ON Svc (CAT DESC NOCASE, Service);\n"
        ".import " + dir.file("cats.csv") + " Cat\n"
        ".import " + dir.file("svc.csv") + " Svc\n"
        ".tables\n"
        ".schema Svc\n"
        ".indexes Cat\n"
        "SELECT s.Service, c.Code FROM Svc s LEFT JOIN Cat c ON s.CAT = c.Name WHERE s.Service <> 'x;y' ORDER BY 1;\n"
        ".mode csv\n"
        "SELECT Name FROM Cat WHERE Code > 2; SELECT CAT, COUNT(*) AS N FROM Svc GROUP BY CAT ORDER BY CAT;\n"
        ".output " + dir.file("out.csv") + "\n"
        "SELECT Service FROM Svc WHERE CAT IS NULL;\n"
        ".output\n"
        "UPDATE Svc SET CAT = 'Other' WHERE CAT IS NULL;\n"
        "SELECT COUNT(*) FROM Nowhere;\n"
        "DELETE FROM Svc;\n");
  // Status is 1 because the SELECT from Nowhere fails.
  const auto r = Sql({"-f", dir.file("s.sql")});
  EXPECT_EQ(r.status, 1);
  // From top to bottom: .tables lists the tables; .schema reprints Svc's CREATE statements with
  // its index; .indexes shows Cat's primary key; the join prints as a table with NULL for notes.
  // After .mode csv, each SELECT on the shared line prints its own header, and notes' NULL CAT
  // comes first as an empty field.
  EXPECT_EQ(r.out,
            "Cat\nSvc\n"
            "CREATE TABLE Svc (Service STRING(30), CAT STRING(20));\n"
            "CREATE INDEX ByCat ON Svc (CAT DESC NOCASE, Service);\n"
            "C_PK$Name (Name) primary unique\n"
            "Service | Code\n"
            "--------+-----\n"
            "bank    | 1\n"
            "mail    | 2\n"
            "notes   | NULL\n"
            "shop    | 2\n"
            "Name\r\n\"Odd, \"\"quoted\"\"\"\r\n"
            "CAT,N\r\n,1\r\nBanking,1\r\nWeb,2\r\n")
      << r.err;
  // The SELECT run while .output names a file writes its header and rows there instead of stdout.
  EXPECT_EQ(Read("out.csv"), "Service\r\nnotes\r\n");
  // The .import commands report 3 and 4 rows, then the UPDATE reports 1, all before the error.
  EXPECT_EQ(r.err.substr(0, r.err.find("orb: Error on opening table")),
            "3 rows affected\n4 rows affected\n1 rows affected\n")
      << r.err;
  EXPECT_NE(r.err.find("Error on opening table \"Nowhere\""), std::string::npos) << r.err;
  // The DELETE after the error never ran.
  EXPECT_EQ(Sql({"-c", "SELECT COUNT(*) AS N FROM Svc", "--csv"}).out, "N\r\n4\r\n");
}

TEST_F(SqlTool, PipedInputIsAScript) {
  // Piped stdin is read as a script: an INSERT split over two lines runs as one statement, and the
  // last SELECT runs without a closing ';'.
  auto r = orbtest::RunProgram(ORB_TOOL_PATH, {"sql", file, "--password", "pw"},
                               "create table T (a INTEGER);\ninsert into T values (1);\ninsert into T\n"
                               "  values (2);\n.mode csv\nselect a from T order by a desc\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "a\r\n2\r\n1\r\n");
  EXPECT_EQ(r.err, "1 rows affected\n1 rows affected\n");
  // With .timer on, stderr starts with "Run Time: ". .quit ends input, so 'second' never runs and
  // the status is 0.
  r = orbtest::RunProgram(ORB_TOOL_PATH, {"sql", file, "--password", "pw"}, ".timer on\nselect 'first' AS x from T where a = 1;\n.quit\nselect 'second';\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "x\n-----\nfirst\n");
  EXPECT_EQ(r.err.rfind("Run Time: ", 0), 0u) << r.err;
  // An unknown mode, an unknown command, or a dot command missing arguments fails with status 1,
  // and the SELECT after it prints nothing.
  for (const char* bad : {".mode html", ".nothing", ".indexes", ".import only-one"}) {
    r = orbtest::RunProgram(ORB_TOOL_PATH, {"sql", file, "--password", "pw"}, std::string(bad) + "\nselect 1;\n");
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_EQ(r.out, "") << bad;
  }
}
