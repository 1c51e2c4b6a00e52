// The three list reports without a window: their templates, the rows they
// take from the record list, the commands that open them, the paging of a
// report from text measurements a renderer supplies, and the CSV export.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace passvlt {

class TKeyLedger;

enum class TReportKind { PasswordListB, EMailList, DetailtListReport };

struct TReportColumn {
  std::string Caption;  // "" for the row number
  int GridColumn;       // the record list's column (TVaultRowModel) it shows
  double WidthMm;
  bool FixedPitch = false;  // passwords: every character told apart
};

struct TReportTemplate {
  TReportKind Kind;
  std::string Name;
  bool Landscape;
  std::vector<TReportColumn> Columns;  // left to right; the row number last
  bool LineAboveHeader, LineUnderRows, PrintDate;
  std::string Footer;
  static const TReportTemplate& Of(TReportKind kind);
};

inline constexpr const char* kReportTitle = "PassVLT Service List";
// The exports' author and default file name.
inline constexpr const char* kReportAuthor = "ZD PassVLT";
// What exports call the row number column.
inline constexpr const char* kRowNumberCaption = "No.";

// A report's rows: for each record of the list, the template's cells.
struct TReportTable {
  TReportTable() = default;
  TReportTable(const TReportTable&) = default;
  TReportTable(TReportTable&&) noexcept = default;
  TReportTable& operator=(const TReportTable&) = default;
  TReportTable& operator=(TReportTable&&) noexcept = default;
  // The cells may hold passwords and key URIs (when they are shown).
  ~TReportTable();
  TReportKind Kind = TReportKind::EMailList;
  std::vector<std::vector<std::string>> Rows;
  // The captions as exports write them (the row number's is "No.").
  std::vector<std::string> ExportCaptions() const;
};

// When a report was printed (local time).
struct TReportStamp {
  int Year = 2000, Month = 1, Day = 1, Hour = 0, Minute = 0;
  static TReportStamp Now();
  std::string DateText() const;  // "March 01, 2027"
  std::string TimeText() const;  // "09:05 am"
};

// Told how far a long job got; answers false to stop it.
using TReportProgress = std::function<bool(int done, int total)>;

// Raised when a progress callback stopped the job.
struct TReportCancelled {};

// The records of the list as the grid shows them: current order and filter,
// passwords masked unless shown.
TReportTable CollectReport(TKeyLedger& ledger, TReportKind kind, const TReportProgress& progress = {});

// Where a report is shown (the preview window; tests record).
class TReportPort {
 public:
  virtual ~TReportPort() = default;
  virtual void ShowReport(TReportKind kind) = 0;
};

// The Reports menu and the List button.
class TVaultReports {
 public:
  TVaultReports(TKeyLedger& ledger, TReportPort& port) : ledger_(ledger), port_(port) {}
  // The password list, only right after the program password was entered:
  // with passwords when they are shown, else the service list.
  void ListReportClick();
  void EMailList1Click();
  void DetailList1Click();
  // What the List command would show now (nothing without the program password).
  std::optional<TReportKind> ListReportKind() const;

 private:
  TKeyLedger& ledger_;
  TReportPort& port_;
};

// ---- paging ---------------------------------------------------------------

struct TReportFont {
  double SizePt = 9;
  bool Bold = false;
  bool FixedPitch = false;
  bool operator==(const TReportFont&) const = default;
};

// Text measurements in millimetres, from the renderer's fonts.
class TReportMeasurer {
 public:
  virtual ~TReportMeasurer() = default;
  virtual double TextWidth(const TReportFont& font, const std::string& text) = 0;
  virtual double LineHeight(const TReportFont& font) = 0;
};

enum class TReportAlign { Left, Right };

// One text of a page: its box and the lines it was wrapped into.
struct TReportText {
  double X, Y, W, H;
  TReportFont Font;
  std::vector<std::string> Lines;
  TReportAlign Align = TReportAlign::Left;
};

struct TReportLine {
  double X1, Y1, X2, Y2;
};

// Rows started on a page: a row continued from the page before is not one.
struct TReportPage {
  std::vector<TReportText> Texts;
  std::vector<TReportLine> Lines;
  bool Logo = false;
  double LogoX = 0, LogoY = 0, LogoSize = 0;
  std::vector<int> RowsStarted;  // 0-based rows of the table
};

struct TReportDocument {
  const TReportTemplate* Template = nullptr;
  double PageWidthMm = 0, PageHeightMm = 0;
  std::vector<TReportPage> Pages;
};

inline constexpr double kA4ShortMm = 210, kA4LongMm = 297, kReportMarginMm = 12.7;

// Lays the report out on A4 pages: the title band on the first page, the
// column header on every page, rows as tall as their longest cell (a row
// taller than the space left continues on the next page), footer texts with
// "Page N of M".
TReportDocument LayoutReport(const TReportTable& table, const TReportStamp& printed, TReportMeasurer& measurer,
                             const TReportProgress& progress = {});

// `text` broken into lines no wider than `width` (at spaces where it can,
// inside a word only when the word alone is wider; never inside a character).
std::vector<std::string> WrapText(const std::string& text, double width, const TReportFont& font,
                                  TReportMeasurer& measurer);

// ---- CSV ------------------------------------------------------------------

// The table as UTF-8 CSV: ";" between fields, CRLF line ends, a field quoted
// (quotes doubled) when it holds ";", a quote or a line break; a header line.
std::string ReportCsv(const TReportTable& table);
// Written to `path` through a temporary file renamed over it; raises on failure.
void WriteReportCsv(const TReportTable& table, const std::string& path);
// Writes `bytes` to `path` through a temporary file beside it; raises on failure.
void WriteFileReplacing(const std::string& path, const std::string& bytes);

}  // namespace passvlt
