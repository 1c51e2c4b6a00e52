// The reports on paper and in files: the PDF read back with pdftotext and
// pdfinfo, the spreadsheet read back from its XML with unzip.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>

#include "ReportRenderer.h"
#include "TestSupport.h"

using namespace passvlt;

namespace {

// Runs a program from /usr/bin and returns its standard output. A nonzero exit status is recorded
// as a non-fatal failure with the program's error output. The output is still returned, so the
// caller's own checks run and print it.
std::string Tool(const std::string& program, const std::vector<std::string>& args) {
  const orbtest::RunResult r = orbtest::RunProgram("/usr/bin/" + program, args);
  EXPECT_EQ(r.status, 0) << program << ": " << r.err;
  return r.out;
}

// True when the pattern occurs anywhere in the text, not only on a line of its own. Callers use "
// +" to allow the varying runs of spaces that pdftotext puts between columns.
bool HasLine(const std::string& text, const std::string& pattern) {
  return std::regex_search(text, std::regex(pattern));
}

// Each test object holds its own temporary directory and a fixed export stamp, so file names may
// repeat between tests and the output does not depend on the clock.
class ReportFiles : public ::testing::Test {
 protected:
  void SetUp() override { EnsureReportApplication(); }
  // Builds two rows per report kind, in the column order that kind exports. The second row holds
  // an ampersand, markup characters and quotes, and for the detail list also non-ASCII text. The
  // detail list's first row has a two-line note, so escaping and wrapping are both exercised.
  static TReportTable Sample(TReportKind kind) {
    TReportTable t;
    t.Kind = kind;
    if (kind == TReportKind::PasswordListB)
      t.Rows = {{"Online Banking", "Banking", "Vault!Fern42", "j.doe", "1"}, {"Mail & more", "EMail", "<x>\"y\"", "jane", "2"}};
    else if (kind == TReportKind::EMailList)
      t.Rows = {{"Online Banking", "j.doe", "Banking", "1"}, {"Mail & more", "jane", "EMail", "2"}};
    else
      t.Rows = {{"Online Banking", "Banking", "j.doe", "Card reader needed.\nSecond line of notes", "1"},
                {"Mail & more", "EMail", "jane", "Grüße", "2"}};
    return t;
  }
  orbtest::TempDir dir;
  // The stamp's date and time are expected in the PDF only for the e-mail list.
  const TReportStamp stamp{2027, 3, 1, 9, 5};
};

TEST_F(ReportFiles, EachTemplatesPdfShowsItsColumnsInOrderOnPagesOfItsOrientation) {
  struct Case {
    TReportKind kind;
    std::string size, header, row, footer;
  };
  // Each case pairs a kind with its expected page size in points: portrait for the two lists,
  // landscape for the detail list. It also gives patterns for the header line, the first row and
  // the footer, in the order the columns must appear.
  for (const Case& c : std::vector<Case>{
           {TReportKind::PasswordListB, "595 x 842", "Service +CAT +Password +User Name",
            "Online Banking +Banking +Vault!Fern42 +j\\.doe +1", "PassVLTPassList 28fEB08 1\\.3 +Page 1 of 1"},
           {TReportKind::EMailList, "595 x 842", "Service +User Name +CAT", "Online Banking +j\\.doe +Banking +1",
            "EMailList +28fEB08 1\\.3 +Page 1 of 1"},
           {TReportKind::DetailtListReport, "842 x 595", "Service +CAT +User Name +Description",
            "Online Banking +Banking +j\\.doe +Card reader needed\\. +1", "PassVLTDetailList 28Feb07 1\\.3 +Page 1 of 1"},
       }) {
    const std::string name = TReportTemplate::Of(c.kind).Name;
    SCOPED_TRACE(name);
    const std::string pdf = dir.file(name + ".pdf");
    // No progress callback here, unlike the cancellation test below.
    ExportReport(Sample(c.kind), TExportFormat::Pdf, pdf, stamp);
    const std::string info = Tool("pdfinfo", {pdf});
    EXPECT_TRUE(HasLine(info, "Page size: +" + c.size)) << info;
    EXPECT_TRUE(HasLine(info, "Creator: +ZD PassVLT")) << info;
    // The newline after the count keeps a page count such as 12 from matching.
    EXPECT_TRUE(HasLine(info, "Pages: +1\n")) << info;
    // -layout keeps each row on one line with its cells in column order, which the header and row
    // patterns rely on.
    const std::string text = Tool("pdftotext", {"-layout", pdf, "-"});
    EXPECT_TRUE(HasLine(text, "PassVLT Service List")) << text;
    EXPECT_TRUE(HasLine(text, c.header)) << text;
    EXPECT_TRUE(HasLine(text, c.row)) << text;
    EXPECT_TRUE(HasLine(text, "Mail & more")) << text;
    EXPECT_TRUE(HasLine(text, c.footer)) << text;
    EXPECT_EQ(HasLine(text, "March 01, 2027"), c.kind == TReportKind::EMailList) << text;
    EXPECT_EQ(HasLine(text, "09:05 am"), c.kind == TReportKind::EMailList) << text;
    // Only the detail list prints notes, so only there are the second line of a note and the
    // non-ASCII text checked.
    if (c.kind == TReportKind::DetailtListReport) {
      EXPECT_TRUE(HasLine(text, "Second line of notes")) << text;
      EXPECT_TRUE(HasLine(text, "Grüße")) << text;
    }
  }
}

// Calls layout and PDF writing separately, so the page count of the laid-out document can be
// compared with the pages pdftotext finds.
TEST_F(ReportFiles, AThousandLongRecordsPageWithHeaderAndNumbersInThePdf) {
  TReportTable t;
  t.Kind = TReportKind::DetailtListReport;
  for (int i = 0; i < 1000; ++i) {
    std::string notes;
    // Note lengths vary between 3 and 162 words: row 0 gets 3, row 1 gets 56 and row 4 gets 55.
    // Rows of very different heights therefore fall across page breaks.
    for (int w = 0; w < 3 + (i * 53) % 160; ++w) notes += "note" + std::to_string(w) + " ";
    char service[16];
    // The zero-padded number ("Svc-0001" for the first row) makes each service name unique and
    // matchable by the pattern below.
    std::snprintf(service, sizeof service, "Svc-%04d", i + 1);
    t.Rows.push_back({service, "WEB", "user", notes, std::to_string(i + 1)});
  }
  TQtReportMeasurer measurer;
  const TReportDocument doc = LayoutReport(t, stamp, measurer);
  const std::string pdf = dir.file("long.pdf");
  WriteReportPdf(doc, pdf);
  const std::string text = Tool("pdftotext", {pdf, "-"});
  std::vector<std::string> pages;
  // pdftotext ends every page with a form feed, so each piece up to one is a page. Any text after
  // the last form feed is dropped.
  for (size_t from = 0, ff; (ff = text.find('\f', from)) != std::string::npos; from = ff + 1)
    pages.push_back(text.substr(from, ff - from));
  const int n = static_cast<int>(doc.Pages.size());
  ASSERT_EQ(static_cast<int>(pages.size()), n);
  ASSERT_GT(n, 20);
  std::vector<std::string> services;
  const std::regex service("Svc-[0-9]{4}");
  for (int p = 0; p < n; ++p) {
    const std::string& page = pages[static_cast<size_t>(p)];
    EXPECT_TRUE(HasLine(page, "Description")) << "page " << p + 1;
    // The trailing newline anchors the total, so a shorter total such as "of 2" cannot match "of
    // 25".
    EXPECT_TRUE(HasLine(page, "Page " + std::to_string(p + 1) + " of " + std::to_string(n) + "\n")) << "page " << p + 1;
    for (std::sregex_iterator it(page.begin(), page.end(), service), end; it != end; ++it)
      services.push_back(it->str());
  }
  // Every row is printed exactly once over all pages, and the next line checks that they keep
  // their order across page breaks.
  ASSERT_EQ(services.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(services[static_cast<size_t>(i)], t.Rows[static_cast<size_t>(i)][0]);
}

// The cells of the first sheet by reference ("A1"), shared strings resolved.
std::map<std::string, std::string> SheetCells(const std::string& xlsx, std::map<std::string, std::string>* styles) {
  // Replaces the five XML entities. &amp; comes last so that a spelled-out entity such as &amp;lt;
  // is left as &lt; and not turned into <.
  const auto unescape = [](std::string s) {
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}}) {
      for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
    }
    return s;
  };
  std::vector<std::string> shared;
  const std::string strings = Tool("unzip", {"-p", xlsx, "xl/sharedStrings.xml"});
  // Shared strings are read in file order, which is the order their indexes count. Only entries
  // with a single text run match the pattern.
  const std::regex si("<si><t(?: xml:space=\"preserve\")?>([^<]*)</t></si>");
  for (std::sregex_iterator it(strings.begin(), strings.end(), si), end; it != end; ++it)
    shared.push_back(unescape((*it)[1]));
  std::map<std::string, std::string> cells;
  const std::string sheet = Tool("unzip", {"-p", xlsx, "xl/worksheets/sheet1.xml"});
  // Group 2 is the style attribute and group 3 marks a shared-string cell. The value of such a
  // cell is an index into the list read above; other values are taken as written.
  const std::regex c("<c r=\"([A-Z]+[0-9]+)\"( s=\"[0-9]+\")?( t=\"s\")?><v>([^<]*)</v></c>");
  for (std::sregex_iterator it(sheet.begin(), sheet.end(), c), end; it != end; ++it) {
    const std::string v = (*it)[4];
    cells[(*it)[1]] = (*it)[3].matched ? shared.at(std::stoul(v)) : v;
    (*styles)[(*it)[1]] = (*it)[2];
  }
  return cells;
}

TEST_F(ReportFiles, TheSpreadsheetHoldsABoldHeaderAndEveryValue) {
  for (TReportKind kind : {TReportKind::PasswordListB, TReportKind::EMailList, TReportKind::DetailtListReport}) {
    SCOPED_TRACE(TReportTemplate::Of(kind).Name);
    const TReportTable t = Sample(kind);
    const std::string xlsx = dir.file("out.xlsx");
    ExportReport(t, TExportFormat::Xlsx, xlsx, stamp);
    std::map<std::string, std::string> styles;
    const auto cells = SheetCells(xlsx, &styles);
    const auto captions = t.ExportCaptions();
    std::map<std::string, std::string> want;
    for (size_t c = 0; c < captions.size(); ++c) {
      // The column letter is 'A' plus the index, enough for the few columns of these reports. The
      // header is in row 1 and data row r in row r + 2.
      const std::string col(1, static_cast<char>('A' + c));
      want[col + "1"] = captions[c];
      for (size_t r = 0; r < t.Rows.size(); ++r) want[col + std::to_string(r + 2)] = t.Rows[r][c];
      // An empty style means the cell has no s attribute.
      EXPECT_FALSE(styles[col + "1"].empty());  // the header's own (bold) format
      // Data cells carry no format, except in the detail list, where they may.
      EXPECT_TRUE(styles[col + "2"].empty() || kind == TReportKind::DetailtListReport);
    }
    // Comparing whole maps also proves there are no cells beyond the header and the data.
    EXPECT_EQ(cells, want);
    const std::string styleXml = Tool("unzip", {"-p", xlsx, "xl/styles.xml"});
    EXPECT_TRUE(HasLine(styleXml, "<font><b/>")) << styleXml;
    const std::string sheet = Tool("unzip", {"-p", xlsx, "xl/worksheets/sheet1.xml"});
    // Column A fits "Online Banking" (14 characters) and a little more.
    std::smatch m;
    // Only the first column's width is checked; it holds the service names.
    ASSERT_TRUE(std::regex_search(sheet, m, std::regex("<col min=\"1\" max=\"1\" width=\"([0-9.]+)\"")));
    EXPECT_GE(std::stod(m[1]), 14);
    EXPECT_LE(std::stod(m[1]), 20);
    EXPECT_TRUE(HasLine(Tool("unzip", {"-p", xlsx, "docProps/core.xml"}), "<dc:creator>ZD PassVLT</dc:creator>"));
  }
}

TEST_F(ReportFiles, AStoppedExportLeavesNoFileAndAFailedOneSaysWhy) {
  const TReportTable t = Sample(TReportKind::EMailList);
  const std::string pdf = dir.file("stopped.pdf");
  // A progress callback that returns false stops the export, which must then throw
  // TReportCancelled.
  EXPECT_THROW(ExportReport(t, TExportFormat::Pdf, pdf, stamp, [](int, int) { return false; }), TReportCancelled);
  EXPECT_THROW(ExportReport(t, TExportFormat::Xlsx, dir.file("stopped.xlsx"), stamp, [](int, int) { return false; }),
               TReportCancelled);
  // Neither cancelled export may leave a partial file behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  for (TExportFormat f : {TExportFormat::Pdf, TExportFormat::Xlsx, TExportFormat::Csv})
    EXPECT_THROW(ExportReport(t, f, dir.file("no/such/folder/out"), stamp), orb::EORBException);
}

}  // namespace
