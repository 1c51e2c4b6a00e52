// The list reports without a window: templates, the rows a report takes from
// the list, the List command's rule, paging with a fixed-width measurer, CSV,
// and passvlt-cli export end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <tuple>
#include <sstream>

#include "KeyLedger.h"
#include "ScriptedPorts.h"
#include "TestSupport.h"
#include "VaultReports.h"

using namespace passvlt;

namespace {

// Every character as wide as every other: widths and heights from the font size.
struct TFixedMeasurer : TReportMeasurer {
  // Counts UTF-8 characters by skipping continuation bytes (10xxxxxx), each 0.2 mm per point of
  // font size. Example: 10 pt "Grüße" is 5 characters, so 10 mm.
  double TextWidth(const TReportFont& f, const std::string& text) override {
    size_t chars = 0;
    for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
    return static_cast<double>(chars) * f.SizePt * 0.2;
  }
  // Line height is half the point size in millimetres, 5 mm at 10 pt.
  double LineHeight(const TReportFont& f) override { return f.SizePt * 0.5; }
};

// RFC 4180 with ";" between fields.
std::vector<std::vector<std::string>> ParseCsv(const std::string& text) {
  // Starts with one row holding one empty field, so the first character always has a field to go
  // into.
  std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    std::string& field = rows.back().back();
    if (quoted) {
      // Inside quotes a doubled quote stands for one literal quote, and a single quote ends the
      // quoted part.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') field += c, ++i;
      else if (c == '"') quoted = false;
      else field += c;
    } else if (c == '"') {
      quoted = true;
    } else if (c == ';') {
      rows.back().emplace_back();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
      rows.emplace_back(1);
    } else {
      field += c;
    }
  }
  // A quote left open at the end of the text fails the test.
  EXPECT_FALSE(quoted);
  // A final CR LF leaves behind a row with one empty field, which is dropped; a real last row of
  // one empty field would be dropped the same way.
  if (rows.back() == std::vector<std::string>(1)) rows.pop_back();
  return rows;
}

// A text's lines joined by "\n".
std::string Joined(const TReportText& t) {
  std::string s;
  // The first line is recognised by its address, so no "\n" is put before it.
  for (const auto& l : t.Lines) s += (&l == &t.Lines[0] ? "" : "\n") + l;
  return s;
}

// Texts of a page in reading order.
std::vector<std::string> TextsOf(const TReportPage& p) {
  std::vector<const TReportText*> t;
  for (const auto& x : p.Texts) t.push_back(&x);
  // Top to bottom, then left to right; stable_sort keeps the page's own order for texts at the
  // same position.
  std::stable_sort(t.begin(), t.end(), [](auto a, auto b) { return a->Y != b->Y ? a->Y < b->Y : a->X < b->X; });
  std::vector<std::string> out;
  for (auto* x : t) out.push_back(Joined(*x));
  return out;
}

// Matches on the first line only and returns the earliest such text in the page's order, or null.
const TReportText* Find(const TReportPage& p, const std::string& text) {
  for (const auto& t : p.Texts)
    if (!t.Lines.empty() && t.Lines[0] == text) return &t;
  return nullptr;
}

class Reports : public ::testing::Test {
 protected:
  // Creates a vault, starts it with the program password and adds four records. One description
  // holds ';', quotes and a line break, another non-ASCII text, and Zeta has no category. The list
  // is then sorted with code 0.
  void SetUp() override {
    ui.newVault = TVaultUI::TNewVault{"program", "program", "Q", "A", 30};
    ASSERT_TRUE(std::make_unique<TKeyLedger>(ui, platform, dir.file("v"))->CreateVault());
    ui.passwords = {"program"};
    v = std::make_unique<TKeyLedger>(ui, platform, dir.file("v"));
    ASSERT_EQ(v->FormCreate(), TKeyLedger::TStartup::Ready);
    struct Row {
      const char* service;
      const char* user;
      const char* password;
      const char* cat;
      const char* description;
    };
    for (const Row& r : {Row{"bank", "zed", "pw-bank", "Banking", "card; \"reader\"\nsecond line"},
                         Row{"Mail", "carol", "pw-mail", "EMail", ""},
                         Row{"Bank B", "alice", "pw-b", "Banking", "Grüße"},
                         Row{"Zeta", "dave", "pw-z", "", ""}}) {
      v->PWT.Append();
      v->PWT.FieldByName("Service").SetAsString(r.service);
      v->PWT.FieldByName("UserName").SetAsString(r.user);
      v->PWT.FieldByName("Password").SetAsString(r.password);
      v->PWT.FieldByName("CAT").SetAsString(r.cat);
      v->PWT.FieldByName("Description").SetAsString(r.description);
      v->PWT.Post();
    }
    v->RefreshCategoryLists();
    v->SortMenuClick(0);
  }
  // Records the report kind each menu click asks the port to show.
  struct TRecorder : TReportPort {
    std::vector<TReportKind> shown;
    void ShowReport(TReportKind k) override { shown.push_back(k); }
  };
  orbtest::TempDir dir;
  TScriptUI ui;
  TFakePlatform platform;
  std::unique_ptr<TKeyLedger> v;
  TFixedMeasurer measurer;
  // Hour 21 and minute 5; the service list prints this as 09:05 pm.
  const TReportStamp stamp{2027, 3, 1, 21, 5};
};

TEST_F(Reports, EachTemplateHasItsColumnsOrientationLinesAndFooter) {
  struct Case {
    TReportKind kind;
    bool landscape;
    std::vector<std::string> captions;
    std::vector<std::string> firstRow;  // bank, in the cells' left-to-right order
    size_t lines;                       // above the header, under each of the 4 rows
    bool printDate;
    std::string footer;
  };
  // Passwords must be shown first, or the password list's password cell would be masked.
  ui.passwords = {"program"};
  v->TogglePasswordClick();
  ASSERT_TRUE(v->PasswordsShown);
  const std::vector<Case> cases = {
      {TReportKind::PasswordListB, false, {"Service", "CAT", "Password", "User Name"},
       {"bank", "Banking", "pw-bank", "zed", "1"}, 1, false, "PassVLTPassList 28fEB08 1.3"},
      {TReportKind::EMailList, false, {"Service", "User Name", "CAT"}, {"bank", "zed", "Banking", "1"}, 0, true,
       "EMailList  28fEB08 1.3"},
      {TReportKind::DetailtListReport, true, {"Service", "CAT", "User Name", "Description"},
       {"bank", "Banking", "zed", "card; \"reader\"\nsecond line", "1"}, 1 + 4, false,
       "PassVLTDetailList 28Feb07 1.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(TReportTemplate::Of(c.kind).Name);
    const TReportTable table = CollectReport(*v, c.kind);
    ASSERT_EQ(table.Rows.size(), 4u);
    const TReportDocument doc = LayoutReport(table, stamp, measurer);
    EXPECT_EQ(doc.PageWidthMm, c.landscape ? 297 : 210);
    EXPECT_EQ(doc.PageHeightMm, c.landscape ? 210 : 297);
    ASSERT_EQ(doc.Pages.size(), 1u);
    const TReportPage& p = doc.Pages[0];
    std::vector<std::string> texts = TextsOf(p);
    // Title with the logo beside it, then (service list only) the print date and time.
    ASSERT_TRUE(p.Logo);
    const TReportText* title = Find(p, "PassVLT Service List");
    ASSERT_NE(title, nullptr);
    EXPECT_TRUE(title->Font.Bold);
    // The title sits to the right of the logo's box.
    EXPECT_GT(title->X, p.LogoX + p.LogoSize);
    EXPECT_EQ(Find(p, "March 01, 2027") != nullptr, c.printDate);
    EXPECT_EQ(Find(p, "09:05 pm") != nullptr, c.printDate);
    // Captions left to right on one line, then the rows.
    const TReportText* first = Find(p, c.captions[0]);
    ASSERT_NE(first, nullptr);
    std::vector<std::string> header;
    // Header is every text at the same height as the first caption, taken in the page's order,
    // which must already run left to right.
    for (const auto& t : p.Texts)
      if (t.Y == first->Y) header.push_back(t.Lines[0]);
    EXPECT_EQ(header, c.captions);
    const TReportText* bank = Find(p, "bank");
    ASSERT_NE(bank, nullptr);
    std::vector<const TReportText*> row;
    for (const auto& t : p.Texts)
      if (t.Y == bank->Y) row.push_back(&t);
    std::sort(row.begin(), row.end(), [](auto a, auto b) { return a->X < b->X; });
    std::vector<std::string> cells;
    for (auto* t : row) cells.push_back(Joined(*t));
    EXPECT_EQ(cells, c.firstRow);
    // Sorted by X, the last cell is the row number, and it is right-aligned.
    EXPECT_EQ(row.back()->Align, TReportAlign::Right);  // the row number
    EXPECT_GT(bank->Y, first->Y);
    // Every text inside the margins.
    for (const auto& t : p.Texts) {
      EXPECT_GE(t.X, kReportMarginMm);
      // The 1e-9 allows for floating-point rounding at the right margin.
      EXPECT_LE(t.X + t.W, doc.PageWidthMm - kReportMarginMm + 1e-9);
      EXPECT_LE(t.Y + t.H, doc.PageHeightMm - kReportMarginMm + 1e-9);
    }
    // Password list: one line above the header. E-mail list: none. Detail list: that line plus one
    // under each of the 4 rows.
    EXPECT_EQ(p.Lines.size(), c.lines);
    if (c.lines) {
      EXPECT_LT(p.Lines[0].Y1, first->Y);  // the line above the header
    }
    // In reading order the footer is second to last and the page number last, placed to the
    // footer's right.
    EXPECT_EQ(texts[texts.size() - 2], c.footer);
    EXPECT_EQ(texts.back(), "Page 1 of 1");
    EXPECT_GT(Find(p, "Page 1 of 1")->X, Find(p, c.footer)->X);
  }
}

TEST_F(Reports, ListCommandNeedsTheProgramPasswordAndShowsPasswordsOnlyWhenShown) {
  TRecorder port;
  TVaultReports reports(*v, port);
  // After a start-up with one password for both files, the last text entered is the program password.
  reports.ListReportClick();
  ui.passwords = {"program"};
  v->TogglePasswordClick();
  reports.ListReportClick();
  v->TogglePasswordClick();  // hides again, nothing asked
  reports.ListReportClick();
  // A wrong answer at the next prompt: List does nothing until the program password is entered again.
  ui.passwords = {"wrong"};
  v->TogglePasswordClick();
  // With the wrong password no kind is chosen and nothing reaches the port, so the expected list
  // below has no entry for this click.
  reports.ListReportClick();
  EXPECT_FALSE(reports.ListReportKind());
  reports.EMailList1Click();
  reports.DetailList1Click();
  EXPECT_EQ(port.shown, (std::vector<TReportKind>{TReportKind::EMailList, TReportKind::PasswordListB,
                                                  TReportKind::EMailList, TReportKind::EMailList,
                                                  TReportKind::DetailtListReport}));
  // Hidden passwords never reach a report.
  const TReportTable hidden = CollectReport(*v, TReportKind::PasswordListB);
  // Column 2 of the password list gets eight asterisks while passwords are hidden.
  EXPECT_EQ(hidden.Rows[0][2], "********");
}

TEST_F(Reports, AReportListsTheFilteredRecordsInTheSortOrderAndAnEmptyOneKeepsItsFrame) {
  // Sort code 3 orders by user name, so alice's Bank B comes before zed's bank.
  v->SortMenuClick(3);  // user name
  v->State.CurrentCategory = "Banking";
  v->ApplyCategoryFilter();
  const TReportTable table = CollectReport(*v, TReportKind::DetailtListReport);
  ASSERT_EQ(table.Rows.size(), 2u);
  EXPECT_EQ(table.Rows[0][0], "Bank B");  // alice before zed
  EXPECT_EQ(table.Rows[1][0], "bank");
  // The number column counts rows within the report, so bank is 2 even though it comes first in
  // the full list.
  EXPECT_EQ(table.Rows[1][4], "2");
  const TReportDocument doc = LayoutReport(table, stamp, measurer);
  // RowsStarted holds the indices of table rows that begin on this page.
  EXPECT_EQ(doc.Pages[0].RowsStarted, (std::vector<int>{0, 1}));
  EXPECT_EQ(Find(doc.Pages[0], "Zeta"), nullptr);

  v->BitBtn2Click();  // Show All, then a category no record has
  v->State.CurrentCategory = "no such";
  v->ApplyCategoryFilter();
  // For each kind, an empty filter still gives one page with title, captions, footer and page
  // number, and a CSV with only the caption row.
  for (TReportKind kind : {TReportKind::PasswordListB, TReportKind::EMailList, TReportKind::DetailtListReport}) {
    const TReportTable none = CollectReport(*v, kind);
    EXPECT_TRUE(none.Rows.empty());
    const TReportDocument empty = LayoutReport(none, stamp, measurer);
    ASSERT_EQ(empty.Pages.size(), 1u);
    const TReportPage& p = empty.Pages[0];
    EXPECT_TRUE(p.RowsStarted.empty());
    EXPECT_NE(Find(p, "PassVLT Service List"), nullptr);
    EXPECT_NE(Find(p, "Service"), nullptr);
    EXPECT_NE(Find(p, "Page 1 of 1"), nullptr);
    EXPECT_NE(Find(p, TReportTemplate::Of(kind).Footer), nullptr);
    EXPECT_EQ(ParseCsv(ReportCsv(none)), (std::vector<std::vector<std::string>>{none.ExportCaptions()}));
  }
}

// 1,000 records whose descriptions wrap to 1..40 lines, and one taller than a page.
TEST(ReportPaging, EveryRowOnceInOrderWithHeaderAndPageNumbersOnEveryPage) {
  TReportTable table;
  table.Kind = TReportKind::DetailtListReport;
  // (i * 37) % 400 spreads descriptions from 1 to 400 words over the rows. Row 500 also gets 4000
  // "tN" words, more than one page can hold.
  for (int i = 0; i < 1000; ++i) {
    std::string description;
    for (int w = 0; w < 1 + (i * 37) % 400; ++w) description += "word" + std::to_string(w % 10) + " ";
    if (i == 500)
      for (int w = 0; w < 4000; ++w) description += "t" + std::to_string(w) + " ";
    table.Rows.push_back({"Service " + std::to_string(i), "CAT", "user", description, std::to_string(i + 1)});
  }
  TFixedMeasurer m;
  const TReportDocument doc = LayoutReport(table, {}, m);
  const int pages = static_cast<int>(doc.Pages.size());
  // More than 50 pages shows that paging was really exercised.
  ASSERT_GT(pages, 50);
  const double bottom = doc.PageHeightMm - kReportMarginMm;
  std::vector<int> started;
  int tallPages = 0;
  for (int i = 0; i < pages; ++i) {
    const TReportPage& p = doc.Pages[static_cast<size_t>(i)];
    SCOPED_TRACE("page " + std::to_string(i + 1));
    started.insert(started.end(), p.RowsStarted.begin(), p.RowsStarted.end());
    const TReportText* header = Find(p, "Description");
    ASSERT_NE(header, nullptr);
    EXPECT_NE(Find(p, "Service"), nullptr);
    EXPECT_EQ(Find(p, "PassVLT Service List") != nullptr, i == 0);
    // Every page carries "Page i of N" with the same total N.
    const TReportText* number = Find(p, "Page " + std::to_string(i + 1) + " of " + std::to_string(pages));
    ASSERT_NE(number, nullptr);
    EXPECT_NE(Find(p, "PassVLTDetailList 28Feb07 1.3"), nullptr);
    for (const auto& t : p.Texts) {
      // The page number and the footer lie below the body, so they are left out of the checks that
      // follow.
      if (&t == number || t.Lines[0] == "PassVLTDetailList 28Feb07 1.3") continue;
      if (i > 0) {
        // From page 2 on, nothing sits above the repeated header; page 1 has the title there
        // instead.
        EXPECT_GE(t.Y, header->Y);  // the header comes first
      }
      EXPECT_LE(t.Y + t.H, number->Y + 1e-9);  // nothing runs into the footer
      EXPECT_LE(t.Y + t.H, bottom);
      // Every wrapped line must fit its text's width when measured by the same measurer.
      for (const auto& l : t.Lines) EXPECT_LE(m.TextWidth(t.Font, l), t.W + 1e-9) << l;
    }
    // Pages where no row starts can only hold the continuation of the tall row.
    tallPages += p.RowsStarted.empty();
  }
  std::vector<int> expected(1000);
  for (int i = 0; i < 1000; ++i) expected[static_cast<size_t>(i)] = i;
  EXPECT_EQ(started, expected);
  // The tall row continues on pages where no row starts; its words all arrive, once, in order.
  EXPECT_GE(tallPages, 1);
  std::string tall, want;
  for (const auto& p : doc.Pages)
    for (const auto& t : p.Texts)
      for (const auto& l : t.Lines)
        if (l.find(" t") != std::string::npos || l.rfind("t", 0) == 0) tall += l + " ";
  for (int w = 0; w < 4000; ++w) want += "t" + std::to_string(w) + " ";
  const size_t at = tall.find(want);
  ASSERT_NE(at, std::string::npos);
  // A second "t0 " after the first run would mean the tall text was laid out twice.
  EXPECT_EQ(tall.find("t0 ", at + 1), std::string::npos);
}

TEST(ReportWrap, LinesFitAndNothingIsLost) {
  TFixedMeasurer m;
  // 10 pt at 0.2 mm per point gives 2 mm per character, so a 20 mm column holds 10 characters.
  const TReportFont f{10, false};  // 2 mm a character
  struct Case {
    std::string text;
    double width;
    std::vector<std::string> lines;
  };
  // Cases: empty text gives no lines; breaks fall at spaces; an over-long word is cut at the
  // column width; each umlaut counts as one character; CR LF and LF both end lines, a tab becomes
  // a space and trailing empty lines are dropped.
  for (const Case& c : std::vector<Case>{
           {"", 20, {}},
           {"one two three", 20, {"one two", "three"}},
           {"abcdefghijklmnop", 10, {"abcde", "fghij", "klmno", "p"}},
           {"äöüßéèêëïî", 8, {"äöüß", "éèêë", "ïî"}},  // never inside a character
           {"a\r\n\r\nb\tc\n\n", 20, {"a", "", "b c"}},
           {"x", 0.5, {"x"}},  // a column narrower than a character still moves on
       }) {
    EXPECT_EQ(WrapText(c.text, c.width, f, m), c.lines) << c.text;
  }
}

TEST(ReportCsv, RoundTripsThroughACsvParser) {
  TReportTable table;
  table.Kind = TReportKind::PasswordListB;
  // The first row has a separator, quotes, a CR LF and non-ASCII text; the second has empty cells.
  table.Rows = {{"a;b", "\"q\"", "line\r\nbreak", "Grüße", "1"}, {"", "", "", "", "2"}, {"plain", "x", "y", "z", "3"}};
  const std::string csv = ReportCsv(table);
  // The header line is the template's captions plus "No." for the number column.
  EXPECT_EQ(csv.substr(0, csv.find("\r\n")), "Service;CAT;Password;User Name;No.");
  auto rows = ParseCsv(csv);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], table.ExportCaptions());
  for (size_t r = 0; r < 3; ++r) EXPECT_EQ(rows[r + 1], table.Rows[r]);
  orbtest::TempDir dir;
  WriteReportCsv(table, dir.file("out.csv"));
  std::ifstream in(dir.file("out.csv"), std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  EXPECT_EQ(all.str(), csv);
  // Writing into a missing folder throws.
  EXPECT_THROW(WriteReportCsv(table, dir.file("missing/out.csv")), std::exception);
}

TEST(ReportStamp, DateAndTwelveHourTime) {
  // Midnight is 12 am, noon 12 pm, and 23:59 becomes 11:59 pm.
  EXPECT_EQ((TReportStamp{2027, 3, 1, 0, 0}.DateText()), "March 01, 2027");
  EXPECT_EQ((TReportStamp{2027, 12, 31, 0, 0}.TimeText()), "12:00 am");
  EXPECT_EQ((TReportStamp{2027, 12, 31, 12, 30}.TimeText()), "12:30 pm");
  EXPECT_EQ((TReportStamp{2027, 12, 31, 23, 59}.TimeText()), "11:59 pm");
}

}  // namespace

namespace {

// Puts --folder in front of every command and passes `input` to the program's standard input.
orbtest::RunResult Cli(const std::string& folder, std::vector<std::string> args, const std::string& input) {
  args.insert(args.begin(), {"--folder", folder});
  return orbtest::RunProgram(PASSVLT_CLI_PATH, args, input);
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(CliExport, ReportsTheListAsTheGridWouldShowIt) {
  orbtest::TempDir dir;
  const std::string f = dir.file("vault");
  // init takes its prompt answers from standard input, one per line.
  ASSERT_EQ(Cli(f, {"init"}, "secret\nsecret\n\nFirst pet?\nRex\n\n").status, 0);
  for (const auto& [service, user, cat] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"bank", "zed", "Banking"}, {"Mail", "carol", "EMail"}, {"Bank; B", "alice", "Banking"}}) {
    const auto r = Cli(f, {"add", "--service", service, "--user", user, "--category", cat, "--password"},
                       "secret\npw-" + user + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  const std::string csv = dir.file("out.csv");
  // A detail export filtered to Banking and sorted by user; the password is asked only once.
  auto r = Cli(f, {"export", "--report", "detail", "--output", csv, "--category", "Banking", "--sort", "user"}, "secret\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "exported 2 records (DetailtListReport) to " + csv + "\n");
  EXPECT_EQ(ParseCsv(Read(csv)), (std::vector<std::vector<std::string>>{{"Service", "CAT", "User Name", "Description", "No."},
                                                                        {"Bank; B", "Banking", "alice", "", "1"},
                                                                        {"bank", "Banking", "zed", "", "2"}}));
  // List without --show-passwords: the service list (the program password was the last entered).
  r = Cli(f, {"export", "--report", "list", "--format", "csv", "--output", csv}, "secret\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ParseCsv(Read(csv))[0], (std::vector<std::string>{"Service", "User Name", "CAT", "No."}));
  // --show-passwords asks for the program password again; a wrong answer at that prompt gives exit
  // status 1.
  r = Cli(f, {"export", "--report", "list", "--show-passwords", "--output", csv}, "secret\nsecret\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ParseCsv(Read(csv))[1], (std::vector<std::string>{"bank", "Banking", "pw-zed", "zed", "1"}));
  EXPECT_EQ(Cli(f, {"export", "--report", "list", "--show-passwords", "--output", csv}, "secret\nwrong\n").status, 1);

  const std::string pdf = dir.file("out.pdf");
  r = Cli(f, {"export", "--report", "detail", "--format", "pdf", "--output", pdf, "--search", "mail"}, "secret\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // The PDF is checked through its extracted text: the title and the matching service must be
  // there, and the user of a record the search excludes must not.
  const auto text = orbtest::RunProgram("/usr/bin/pdftotext", {"-layout", pdf, "-"});
  EXPECT_NE(text.out.find("PassVLT Service List"), std::string::npos) << text.err;
  EXPECT_NE(text.out.find("Mail"), std::string::npos);
  EXPECT_EQ(text.out.find("alice"), std::string::npos);

  // With a data password of its own, List needs the program password again.
  ASSERT_EQ(Cli(f, {"passwd"}, "secret\nnew\nnew\ndata\n").status, 0);
  r = Cli(f, {"export", "--report", "list", "--output", csv}, "new\ndata\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("needs the program access password"), std::string::npos) << r.err;

  // Usage errors exit with 2: an unknown report name, no --output, and an output whose extension
  // names no format.
  for (const auto& args : std::vector<std::vector<std::string>>{{"export", "--report", "all", "--output", csv},
                                                                 {"export", "--report", "list"},
                                                                 {"export", "--report", "list", "--output", "x.doc"}})
    EXPECT_EQ(Cli(f, args, "").status, 2);
}

}  // namespace
