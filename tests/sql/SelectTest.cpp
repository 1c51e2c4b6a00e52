// SELECT over one table: WHERE, the select list, DISTINCT, ORDER BY, TOP,
// grouping and aggregates, subqueries and SELECT ... INTO.
#include "SqlFixture.h"

using namespace orb;

namespace {

using Lines = std::vector<std::string>;

// LC has seven rows with NULL CAT and Qty values and a lower-case 'bank' beside 'Banking'. The
// indexes on CAT and Qty let the WHERE cases run over both indexed and plain fields.
class SqlSelect : public SqlTest {
 protected:
  void SetUp() override {
    SqlTest::SetUp();
    Exec("CREATE TABLE LC (ID AUTOINC, Service STRING(40), CAT STRING(20), Qty INTEGER, Price FLOAT, "
         "PRIMARY KEY (ID), INDEX CatService (CAT, Service), INDEX ByQty (Qty))");
    // Categories arrive unsorted, with repeats, NULLs and a lower-case twin.
    const char* rows[] = {"'mail', 'Web', 3, 1.5",  "'bank1', 'Banking', 1, 10", "'shop', 'Web', 5, 2",
                          "'misc', NULL, 2, NULL",  "'bank2', 'Banking', 4, 20", "'note', 'bank', 3, 0.5",
                          "'none', NULL, NULL, 7"};
    // IDs follow insert order: mail 1, bank1 2, shop 3, misc 4, bank2 5, note 6, none 7. Later
    // tests use these.
    for (const char* r : rows) Exec(std::string("INSERT INTO LC (Service, CAT, Qty, Price) VALUES (") + r + ")");
  }
};

}  // namespace

TEST_F(SqlSelect, TheVaultsCategoryList) {
  // Each category once, NULL first, in ascending case-sensitive order.
  EXPECT_EQ(Rows("SELECT DISTINCT [LC].[CAT] From [LC] ORDER BY CAT"),
            (Lines{"-|", "bank|", "Banking|", "Web|"}));
  // The column keeps the bare name CAT even though the query brackets it and qualifies it with the
  // table.
  EXPECT_EQ(Columns("SELECT DISTINCT [LC].[CAT] From [LC] ORDER BY CAT"), "CAT");
  // Without ORDER BY every distinct value still comes once.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM LC").at(0), "7|");
  // DISTINCT applies to the pair: the two NULL-CAT rows differ in Qty (NULL and 2), so both stay.
  // ORDER BY 1, 2 sorts by positions in the select list, with NULL first.
  EXPECT_EQ(Rows("SELECT DISTINCT CAT, Qty FROM LC WHERE CAT = 'Web' OR CAT IS NULL ORDER BY 1, 2"),
            (Lines{"-|-|", "-|2|", "Web|3|", "Web|5|"}));
}

TEST_F(SqlSelect, WhereOnIndexedAndPlainFields) {
  // Each case pairs a WHERE text with the Services it must return, sorted by Service. For example,
  // "Qty > 3 OR CAT IS NULL" keeps 'none' through CAT IS NULL although its NULL Qty fails Qty > 3.
  // "NOT (Qty < 5)" drops 'none' as well. "CAT LIKE 'B%'" misses the lower-case 'bank'. In "Price
  // * Qty > 20", only bank2 qualifies with 20 * 4 = 80, while bank1 and shop each give 10.
  const struct {
    const char* Where;
    Lines Services;
  } cases[] = {
      {"CAT = 'Banking'", {"bank1|", "bank2|"}},
      {"CAT = 'Banking' AND Qty > 1", {"bank2|"}},
      {"Qty >= 3 AND Qty <= 4", {"bank2|", "mail|", "note|"}},
      {"Qty > 3 OR CAT IS NULL", {"bank2|", "misc|", "none|", "shop|"}},
      {"NOT (Qty < 5)", {"shop|"}},
      {"CAT LIKE 'B%'", {"bank1|", "bank2|"}},
      {"UPPER(CAT) = 'BANK'", {"note|"}},
      {"Qty IN (1, 5) AND Price > 1", {"bank1|", "shop|"}},
      {"Qty BETWEEN 2 AND 3 AND Service <> 'misc'", {"mail|", "note|"}},
      {"Price * Qty > 20", {"bank2|"}},
      {"Qty = 3 AND Qty = 4", {}},
      {"Qty <> Qty", {}},
  };
  // The WHERE text is streamed into a failing expectation's message, which shows the case that
  // broke.
  for (const auto& c : cases)
    EXPECT_EQ(Rows(std::string("SELECT Service FROM LC WHERE ") + c.Where + " ORDER BY Service"), c.Services) << c.Where;
  EXPECT_EQ(Plain(SelectError("SELECT Service FROM LC WHERE Nope = 1")), "Search condition is not applicable");
}

TEST_F(SqlSelect, SelectListNamesAndExpressions) {
  // || concatenates strings. ID 2 is bank1 with Qty 1, so Twice is 2.
  EXPECT_EQ(Rows("SELECT Service, Qty * 2 AS Twice, CAT || '!' FROM LC WHERE ID = 2"),
            Lines{"bank1|2|Banking!|"});
  // AS, a bare alias and a bracketed alias all name the result column.
  EXPECT_EQ(Columns("SELECT Service AS S, Qty Q, [Price] [P] FROM LC"), "S,Q,P");
  // Repeated aliases are made unique, and the third copy is expected as NAME_12, not NAME_2.
  EXPECT_EQ(Columns("SELECT Service AS NAME, CAT AS NAME, Qty AS NAME FROM LC"), "NAME,NAME_1,NAME_12");
  // Unaliased expressions get generated names that start with "Expr", and the two names must
  // differ.
  const std::string expr = Columns("SELECT Qty + 1, Qty + 2 FROM LC");
  ASSERT_EQ(expr.substr(0, 4), "Expr");
  EXPECT_NE(expr.substr(0, expr.find(',')), expr.substr(expr.find(',') + 1));
  EXPECT_EQ(Columns("SELECT * FROM LC"), "ID,Service,CAT,Qty,Price");
  // The ID repeated after LC.* gets the suffix _1.
  EXPECT_EQ(Columns("SELECT LC.*, ID FROM LC"), "ID,Service,CAT,Qty,Price,ID_1");
  EXPECT_EQ(Plain(SelectError("SELECT Nope FROM LC")), "Cannot find field Nope");
  EXPECT_EQ(Rows("SELECT Service || Service || Service || Service || Service FROM LC WHERE ID = 1"),
            Lines{"mailmailmailmailmail|"});
}

TEST_F(SqlSelect, OrderByNameNumberAndDirection) {
  // Under DESC the NULL Qty of 'none' comes last, and the tie at 3 is broken by Service ascending.
  EXPECT_EQ(Rows("SELECT Service, Qty FROM LC ORDER BY Qty DESC, Service"),
            (Lines{"shop|5|", "bank2|4|", "mail|3|", "note|3|", "misc|2|", "bank1|1|", "none|-|"}));
  // Ascending puts the NULL first, and the tie at Qty 3 is sorted by Service descending, so note
  // comes before mail.
  EXPECT_EQ(Rows("SELECT Qty, Service FROM LC ORDER BY 1, 2 DESC"),
            (Lines{"-|none|", "1|bank1|", "2|misc|", "3|note|", "3|mail|", "4|bank2|", "5|shop|"}));
  // ORDER BY may name the qualified source column even when the select list renames it X.
  EXPECT_EQ(Rows("SELECT Service X FROM LC WHERE Qty > 3 ORDER BY LC.Service"), (Lines{"bank2|", "shop|"}));
  EXPECT_EQ(Plain(SelectError("SELECT Service, Qty FROM LC ORDER BY 9")), "Invalid field number in ORDER BY clause: 9");
  EXPECT_EQ(Plain(SelectError("SELECT Service FROM LC ORDER BY 0")), "Invalid field number in ORDER BY clause: 0");
  EXPECT_EQ(Plain(SelectError("SELECT Service FROM LC ORDER BY Qty")), "Column 'Qty' from ORDER BY clause not found");
}

TEST_F(SqlSelect, TopCountAndFirstRow) {
  EXPECT_EQ(Rows("SELECT TOP 3 Service, Qty FROM LC ORDER BY Qty DESC"), (Lines{"shop|5|", "bank2|4|", "mail|3|"}));
  // In TOP n, m, m is the 1-based first row, so TOP 2, 5 yields IDs 5 and 6.
  EXPECT_EQ(Rows("SELECT TOP 2, 5 ID FROM LC"), (Lines{"5|", "6|"}));
  // A count past the end stops at the last row, ID 7.
  EXPECT_EQ(Rows("SELECT TOP 10, 5 ID FROM LC"), (Lines{"5|", "6|", "7|"}));
  // A first row of 0 behaves like 1.
  EXPECT_EQ(Rows("SELECT TOP 2, 0 ID FROM LC"), Rows("SELECT TOP 2, 1 ID FROM LC"));
  EXPECT_EQ(Rows("SELECT TOP 2 ID FROM LC"), (Lines{"1|", "2|"}));
  EXPECT_EQ(Rows("SELECT TOP 0 ID FROM LC"), Lines{});
  // The distinct values sorted descending are Web, Banking, bank and NULL, and TOP keeps the first
  // two.
  EXPECT_EQ(Rows("SELECT DISTINCT TOP 2 CAT FROM LC ORDER BY CAT DESC"), (Lines{"Web|", "Banking|"}));
}

TEST_F(SqlSelect, GroupingAndAggregates) {
  // Worked NULL group: misc (Qty 2, Price NULL) and none (Qty NULL, Price 7) give COUNT 2, SUM 2,
  // MIN misc, MAX 7 and AVG 2, since aggregates skip NULLs. Banking gives (1 + 4) / 2 = 2.5.
  EXPECT_EQ(Rows("SELECT CAT, COUNT(*), SUM(Qty), MIN(Service), MAX(Price), AVG(Qty) FROM LC GROUP BY CAT ORDER BY CAT"),
            (Lines{"-|2|2|misc|7|2|", "bank|1|3|note|0.5|3|", "Banking|2|5|bank1|20|2.5|", "Web|2|8|mail|2|4|"}));
  // SUM(Qty) for the groups is NULL 2, bank 3, Banking 5 and Web 8, so only the last two pass.
  // They tie on N = 2 and are ordered by CAT.
  EXPECT_EQ(Rows("SELECT CAT, COUNT(Qty) N FROM LC GROUP BY CAT HAVING SUM(Qty) > 4 ORDER BY N DESC, CAT"),
            (Lines{"Banking|2|", "Web|2|"}));
  // There are three distinct non-NULL categories (Web, Banking, bank), five non-NULL CAT values
  // and seven rows.
  EXPECT_EQ(Rows("SELECT COUNT(DISTINCT CAT), COUNT(CAT), COUNT(*) FROM LC"), Lines{"3|5|7|"});
  // No rows still make one group without GROUP BY, and none with it.
  EXPECT_EQ(Rows("SELECT COUNT(*), SUM(Qty), MAX(CAT) FROM LC WHERE Qty > 100"), Lines{"0|-|-|"});
  EXPECT_EQ(Rows("SELECT CAT, COUNT(*) FROM LC WHERE Qty > 100 GROUP BY CAT"), Lines{});
  // A group column may order the groups without being selected.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM LC GROUP BY CAT ORDER BY CAT DESC"), (Lines{"2|", "2|", "1|", "2|"}));
  // Grouping by a computed column named by its alias.
  EXPECT_EQ(Rows("SELECT UPPER(CAT) AS U, COUNT(*) FROM LC GROUP BY U ORDER BY U"),
            (Lines{"-|2|", "BANK|1|", "BANKING|2|", "WEB|2|"}));
  EXPECT_EQ(Plain(SelectError("SELECT Service, COUNT(*) FROM LC GROUP BY CAT")),
            "Field is not included in GROUP BY list. Table name = 'LC', Field name = 'Service', FieldNo = 1, Found "
            "field name = 'Service'");
  // Mixing an aggregate with a plain column fails even without GROUP BY, with the same message.
  EXPECT_EQ(Plain(SelectError("SELECT Service, COUNT(*) FROM LC")),
            "Field is not included in GROUP BY list. Table name = 'LC', Field name = 'Service', FieldNo = 1, Found "
            "field name = 'Service'");
  // A non-aggregate expression over a field outside the group is refused under its alias Q.
  EXPECT_EQ(Plain(SelectError("SELECT Qty + 1 AS Q, COUNT(*) FROM LC GROUP BY CAT")),
            "Expression (Name=\"Q\", DisplayName=\"Q\") cannot be used with GROUP BY. Possibly expression is not "
            "aggregate, but it uses fields not included into group fields");
  // HAVING may not test a plain field that is not grouped.
  EXPECT_EQ(Plain(SelectError("SELECT CAT FROM LC GROUP BY CAT HAVING Qty > 1")), "Having condition is not applicable");
  EXPECT_EQ(Plain(SelectError("SELECT COUNT(*) FROM LC GROUP BY Nope")),
            "Invalid field for GROUP BY. Table name = '', FieldName = 'Nope', i = 0, FieldExists = 0");
}

TEST_F(SqlSelect, Subqueries) {
  Exec("CREATE TABLE Fav (Service STRING(40))");
  // Two statements separated by ';' run in one Exec.
  Exec("INSERT INTO Fav VALUES ('shop'); INSERT INTO Fav VALUES ('note')");
  EXPECT_EQ(Rows("SELECT Service FROM LC WHERE Service IN (SELECT Service FROM Fav) ORDER BY 1"),
            (Lines{"note|", "shop|"}));
  // Correlated: the inner SELECT sees the outer row.
  EXPECT_EQ(Rows("SELECT Service FROM LC o WHERE EXISTS (SELECT * FROM LC i WHERE i.CAT = o.CAT AND i.Qty > o.Qty) "
                 "ORDER BY 1"),
            (Lines{"bank1|", "mail|"}));
  EXPECT_EQ(Rows("SELECT Service, (SELECT COUNT(*) FROM Fav) FROM LC WHERE ID = 1"), Lines{"mail|2|"});
  // The inner SELECT keeps Qty 4 and 5, and the outer one reads them through the alias s as 40 and
  // 50.
  EXPECT_EQ(Rows("SELECT s.Q FROM (SELECT Qty * 10 AS Q FROM LC WHERE Qty > 3) s ORDER BY 1"), (Lines{"40|", "50|"}));
  // No Qty exceeds every Web Qty (3 and 5), so nothing is returned.
  EXPECT_EQ(Rows("SELECT Service FROM LC WHERE Qty > ALL (SELECT Qty FROM LC WHERE CAT = 'Web')"), Lines{});
}

TEST_F(SqlSelect, SelectInto) {
  // SELECT ... INTO both creates Cats and returns the rows it stored.
  EXPECT_EQ(Rows("SELECT CAT, COUNT(*) AS N INTO Cats FROM LC GROUP BY CAT ORDER BY CAT"),
            (Lines{"-|2|", "bank|1|", "Banking|2|", "Web|2|"}));
  EXPECT_EQ(Rows("SELECT * FROM Cats ORDER BY N, CAT"), (Lines{"bank|1|", "-|2|", "Banking|2|", "Web|2|"}));
  EXPECT_EQ(Plain(SelectError("SELECT * INTO Cats FROM LC")), "Cannot create table. Table 'Cats' already exists");
  // MEMORY tables live outside the test's database file, and the fixture's TearDown drops them.
  Exec("SELECT ID, Service INTO MEMORY Mem FROM LC WHERE Qty > 3");
  EXPECT_EQ(Rows("SELECT * FROM MEMORY Mem ORDER BY ID"), (Lines{"3|shop|", "5|bank2|"}));
  // The autoincrement column is copied as a plain integer.
  Exec("SELECT * INTO Copy FROM LC");
  // Because Copy.ID is a plain integer, an explicit ID of 1 is accepted while row 1 already holds
  // it.
  EXPECT_EQ(Exec("INSERT INTO Copy (ID, Service) VALUES (1, 'again')"), 1);
}
