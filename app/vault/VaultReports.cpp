// The list reports: templates, rows from the record list, the commands that
// open them, paging from measured text, and CSV.
#include "VaultReports.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "KeyLedger.h"
#include "VaultRowModel.h"
#include "VaultSecretBuffer.h"
#include "orb/ORBExcept.h"

namespace passvlt {

// ---- templates --------------------------------------------------------------

const TReportTemplate& TReportTemplate::Of(TReportKind kind) {
  // Widths fill the space between the margins: 184.6 mm portrait, 271.6 mm landscape.
  static const TReportTemplate templates[] = {
      {TReportKind::PasswordListB,
       "PasswordListB",
       false,
       {{"Service", 0, 56}, {"CAT", 6, 28}, {"Password", 2, 46, true}, {"User Name", 1, 44.6}, {"", 7, 10}},
       true,
       false,
       false,
       "PassVLTPassList 28fEB08 1.3"},
      {TReportKind::EMailList,
       "EMailList",
       false,
       {{"Service", 0, 70}, {"User Name", 1, 70}, {"CAT", 6, 34.6}, {"", 7, 10}},
       false,
       false,
       true,
       "EMailList  28fEB08 1.3"},
      {TReportKind::DetailtListReport,
       "DetailtListReport",
       true,
       {{"Service", 0, 55}, {"CAT", 6, 28}, {"User Name", 1, 50}, {"Description", 3, 128.6}, {"", 7, 10}},
       true,
       true,
       false,
       "PassVLTDetailList 28Feb07 1.3"},
  };
  // Indexed by the kind's value, so the array must list templates in TReportKind's order.
  return templates[static_cast<int>(kind)];
}

std::vector<std::string> TReportTable::ExportCaptions() const {
  std::vector<std::string> out;
  for (const TReportColumn& c : TReportTemplate::Of(Kind).Columns)
    out.push_back(c.Caption.empty() ? kRowNumberCaption : c.Caption);
  return out;
}

TReportStamp TReportStamp::Now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min};
}

std::string TReportStamp::DateText() const {
  static const char* months[] = {"January", "February", "March",     "April",   "May",      "June",
                                 "July",    "August",   "September", "October", "November", "December"};
  char buf[48];
  // An out-of-range Month is clamped into January..December so the lookup stays inside the table;
  // the day is zero-padded to two digits.
  std::snprintf(buf, sizeof buf, "%s %02d, %04d", months[std::clamp(Month, 1, 12) - 1], Day, Year);
  return buf;
}

std::string TReportStamp::TimeText() const {
  // Hour 0 prints as 12 am, 12 as 12 pm, 13 as 01 pm.
  const int h12 = Hour % 12 == 0 ? 12 : Hour % 12;
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02d:%02d %s", h12, Minute, Hour < 12 ? "am" : "pm");
  return buf;
}

// ---- rows and commands --------------------------------------------------------

TReportTable::~TReportTable() {
  // Cells may hold passwords, so every cell string is wiped before the rows are freed.
  for (auto& row : Rows) WipeStrings(row);
}

TReportTable CollectReport(TKeyLedger& ledger, TReportKind kind, const TReportProgress& progress) {
  TReportTable table;
  table.Kind = kind;
  TVaultRowModel rows(ledger);
  const auto& columns = TReportTemplate::Of(kind).Columns;
  const int n = rows.RowCount();
  table.Rows.reserve(static_cast<size_t>(n));
  for (int r = 0; r < n; ++r) {
    // Progress is offered at rows 0, 100, 200 and so on; a false answer stops collecting by
    // throwing TReportCancelled.
    if (progress && r % 100 == 0 && !progress(r, n)) throw TReportCancelled{};
    std::vector<std::string> cells;
    cells.reserve(columns.size());
    // Each cell is the row model's text for the grid column the template names.
    for (const TReportColumn& c : columns) cells.push_back(rows.CellText(r, c.GridColumn));
    table.Rows.push_back(std::move(cells));
  }
  return table;
}

std::optional<TReportKind> TVaultReports::ListReportKind() const {
  // A list report exists only when the entered password is the admin password; otherwise
  // ListReportClick does nothing.
  if (ledger_.State.EnteredPassword != ledger_.State.AdminPassword) return std::nullopt;
  // With passwords shown, the list includes them; otherwise it is the e-mail list.
  return ledger_.PasswordsShown ? TReportKind::PasswordListB : TReportKind::EMailList;
}

void TVaultReports::ListReportClick() {
  if (const auto kind = ListReportKind()) port_.ShowReport(*kind);
}

void TVaultReports::EMailList1Click() { port_.ShowReport(TReportKind::EMailList); }

void TVaultReports::DetailList1Click() { port_.ShowReport(TReportKind::DetailtListReport); }

// ---- wrapping -------------------------------------------------------------------

namespace {

// Length of the UTF-8 character starting at s[i] (1 for a stray byte).
size_t CharLength(const std::string& s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The lead byte decides the length: 110xxxxx is 2 bytes, 1110xxxx is 3, 11110xxx is 4; é (C3 A9)
  // is 2.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  // A cut-off sequence, or a byte that is not a continuation byte, counts as 1, so bad text is
  // stepped over byte by byte.
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}

// Within this distance of the column width, the summed estimate is not trusted.
constexpr double kNearEdge = 0.5;  // mm

void WrapParagraph(const std::string& para, double width, const TReportFont& font, TReportMeasurer& m,
                   std::vector<std::string>& out) {
  std::string line;
  double lineWidth = 0;
  const double space = m.TextWidth(font, " ");
  size_t i = 0;
  while (i < para.size()) {
    // Runs of spaces collapse: words are joined by single spaces only.
    if (para[i] == ' ') {
      ++i;
      continue;
    }
    size_t end = para.find(' ', i);
    if (end == std::string::npos) end = para.size();
    std::string word = para.substr(i, end - i);
    i = end;
    // Widths add up (no kerning), so only a line near the edge is measured whole.
    const double wordWidth = m.TextWidth(font, word);
    // The joined width is estimated from its parts: a 40.0 mm line, a 1.2 mm space and a 3.5 mm
    // word give 44.7 mm. The whole string is measured only when that is within 0.5 mm of the
    // width.
    double joinedWidth = line.empty() ? wordWidth : lineWidth + space + wordWidth;
    const std::string joined = line.empty() ? word : line + " " + word;
    if (std::abs(joinedWidth - width) < kNearEdge) joinedWidth = m.TextWidth(font, joined);
    if (joinedWidth <= width) {
      line = joined;
      lineWidth = joinedWidth;
      continue;
    }
    // The word does not fit: the line so far is finished and the word starts a new one.
    if (!line.empty()) out.push_back(std::move(line));
    line.clear();
    // A word wider than the column alone is broken between characters.
    while (m.TextWidth(font, word) > width) {
      size_t cut = 0;
      while (cut < word.size()) {
        const size_t next = cut + CharLength(word, cut);
        if (cut > 0 && m.TextWidth(font, word.substr(0, next)) > width) break;
        cut = next;
      }
      out.push_back(word.substr(0, cut));
      word.erase(0, cut);
    }
    // What is left of the word opens the next line.
    lineWidth = m.TextWidth(font, word);
    line = std::move(word);
  }
  // The last line is kept even when empty, so an empty paragraph yields a blank line.
  out.push_back(std::move(line));
}

}  // namespace

std::vector<std::string> WrapText(const std::string& text, double width, const TReportFont& font,
                                  TReportMeasurer& measurer) {
  std::vector<std::string> out;
  // Empty text yields no lines at all.
  if (text.empty()) return out;
  std::string para;
  // The loop runs one past the end and treats that as a newline, flushing the last paragraph;
  // "a\r\n\r\nb" gives the lines "a", "", "b".
  for (size_t i = 0; i <= text.size(); ++i) {
    const char c = i < text.size() ? text[i] : '\n';
    if (c == '\r') continue;
    if (c == '\n') {
      WrapParagraph(para, width, font, measurer, out);
      para.clear();
    } else {
      // Tabs become spaces, so they separate words as spaces do.
      para += c == '\t' ? ' ' : c;
    }
  }
  // Trailing empty lines only make a row taller.
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// ---- layout ---------------------------------------------------------------------

namespace {

constexpr TReportFont kTitleFont{16, true};
constexpr TReportFont kHeaderFont{10, true};
constexpr TReportFont kCellFont{9, false};
constexpr TReportFont kFooterFont{8, false};
constexpr TReportFont kStampFont{9, false};
// Lengths are in millimetres; font sizes are in points.
constexpr double kPad = 1.0;   // above and below the text of a row or band
constexpr double kGap = 1.2;   // between a cell's text and its column's edge
constexpr double kLogo = 12.0;

TReportFont CellFont(const TReportColumn& c) { return {kCellFont.SizePt, false, c.FixedPitch}; }

class TLayout {
 public:
  // bottom_ is the last y available for rows: the page height less the margin and the footer band.
  TLayout(const TReportTemplate& t, TReportMeasurer& m, TReportDocument& doc) : t_(t), m_(m), doc_(doc) {
    left_ = kReportMarginMm;
    right_ = doc.PageWidthMm - kReportMarginMm;
    cellLine_ = m.LineHeight(kCellFont);
    headerH_ = m.LineHeight(kHeaderFont) + 2 * kPad;
    footerH_ = m.LineHeight(kFooterFont) + 2 * kPad;
    bottom_ = doc.PageHeightMm - kReportMarginMm - footerH_;
  }

  // Title band: the logo at the top-left, the title centred beside it, and with PrintDate the date
  // and time stacked at the right, meeting at the logo's middle. The column header follows.
  void Title(const TReportStamp& printed) {
    NewPage();
    TReportPage& p = Page();
    p.Logo = true;
    p.LogoX = left_;
    p.LogoY = y_;
    p.LogoSize = kLogo;
    const double th = m_.LineHeight(kTitleFont);
    const double tx = left_ + kLogo + 3;
    p.Texts.push_back({tx, y_ + (kLogo - th) / 2, right_ - tx, th, kTitleFont, {kReportTitle}});
    if (t_.PrintDate) {
      const double sh = m_.LineHeight(kStampFont);
      const double w = 60;
      p.Texts.push_back({right_ - w, y_ + kLogo / 2 - sh, w, sh, kStampFont, {printed.DateText()}, TReportAlign::Right});
      p.Texts.push_back({right_ - w, y_ + kLogo / 2, w, sh, kStampFont, {printed.TimeText()}, TReportAlign::Right});
    }
    y_ += kLogo + 3;
    Header();
  }

  void Row(int index, const std::vector<std::string>& cells) {
    std::vector<std::vector<std::string>> lines(t_.Columns.size());
    // At least one line, so a row with empty cells still takes height.
    size_t tallest = 1;
    for (size_t c = 0; c < t_.Columns.size() && c < cells.size(); ++c) {
      lines[c] = WrapText(cells[c], t_.Columns[c].WidthMm - 2 * kGap, CellFont(t_.Columns[c]), m_);
      tallest = std::max(tallest, lines[c].size());
    }
    const auto height = [&](size_t n) { return static_cast<double>(n) * cellLine_ + 2 * kPad; };
    // A row that would cross the bottom starts on a new page unless the page is still empty; only
    // a row taller than a whole page is split.
    if (y_ + height(tallest) > bottom_ && !emptyPage_) Continue();
    size_t from = 0;
    bool first = true;
    while (true) {
      // Lines that fit here; at least one, so a page always moves on.
      const size_t room = std::max<size_t>(1, static_cast<size_t>((bottom_ - y_ - 2 * kPad) / cellLine_ + 1e-9));
      const size_t take = std::min(room, tallest - from);
      Fragment(index, lines, from, take, first);
      from += take;
      first = false;
      if (from >= tallest) break;
      Continue();
    }
  }

  // Runs after all rows so the total page count is known for "Page i of n".
  void Finish() {
    const int total = static_cast<int>(doc_.Pages.size());
    for (int i = 0; i < total; ++i) {
      TReportPage& p = doc_.Pages[static_cast<size_t>(i)];
      const double y = doc_.PageHeightMm - kReportMarginMm - footerH_ + kPad;
      const double h = m_.LineHeight(kFooterFont);
      const double half = (right_ - left_) / 2;
      p.Texts.push_back({left_, y, half, h, kFooterFont, {t_.Footer}});
      p.Texts.push_back({left_ + half, y, half, h, kFooterFont,
                         {"Page " + std::to_string(i + 1) + " of " + std::to_string(total)}, TReportAlign::Right});
    }
  }

 private:
  TReportPage& Page() { return doc_.Pages.back(); }

  void NewPage() {
    doc_.Pages.emplace_back();
    y_ = kReportMarginMm;
    emptyPage_ = true;
  }

  void Continue() {
    NewPage();
    Header();
  }

  void Header() {
    TReportPage& p = Page();
    if (t_.LineAboveHeader) p.Lines.push_back({left_, y_, right_, y_});
    double x = left_;
    for (const TReportColumn& c : t_.Columns) {
      if (!c.Caption.empty())
        p.Texts.push_back({x + kGap, y_ + kPad, c.WidthMm - 2 * kGap, headerH_ - 2 * kPad, kHeaderFont, {c.Caption}});
      x += c.WidthMm;
    }
    y_ += headerH_;
  }

  void Fragment(int index, const std::vector<std::vector<std::string>>& lines, size_t from, size_t take, bool first) {
    TReportPage& p = Page();
    // RowsStarted lists the rows whose first fragment is on this page, not continuations.
    if (first) p.RowsStarted.push_back(index);
    const double h = static_cast<double>(take) * cellLine_ + 2 * kPad;
    double x = left_;
    for (size_t c = 0; c < t_.Columns.size(); ++c) {
      const TReportColumn& col = t_.Columns[c];
      // A column already out of lines gets no text in this fragment.
      if (from < lines[c].size()) {
        const auto begin = lines[c].begin() + static_cast<long>(from);
        const auto end = lines[c].begin() + static_cast<long>(std::min(lines[c].size(), from + take));
        p.Texts.push_back({x + kGap, y_ + kPad, col.WidthMm - 2 * kGap, static_cast<double>(end - begin) * cellLine_,
                           CellFont(col), std::vector<std::string>(begin, end),
                           col.Caption.empty() ? TReportAlign::Right : TReportAlign::Left});
      }
      x += col.WidthMm;
    }
    y_ += h;
    // With LineUnderRows, a rule ends each fragment.
    if (t_.LineUnderRows) p.Lines.push_back({left_, y_, right_, y_});
    emptyPage_ = false;
  }

  const TReportTemplate& t_;
  TReportMeasurer& m_;
  TReportDocument& doc_;
  double left_, right_, bottom_, cellLine_, headerH_, footerH_;
  // The pen position in millimetres from the top of the current page.
  double y_ = 0;
  bool emptyPage_ = true;
};

}  // namespace

TReportDocument LayoutReport(const TReportTable& table, const TReportStamp& printed, TReportMeasurer& measurer,
                             const TReportProgress& progress) {
  TReportDocument doc;
  doc.Template = &TReportTemplate::Of(table.Kind);
  // Landscape swaps the A4 sides.
  doc.PageWidthMm = doc.Template->Landscape ? kA4LongMm : kA4ShortMm;
  doc.PageHeightMm = doc.Template->Landscape ? kA4ShortMm : kA4LongMm;
  TLayout layout(*doc.Template, measurer, doc);
  // The title comes first because it opens the first page that Row writes into.
  layout.Title(printed);
  const int n = static_cast<int>(table.Rows.size());
  for (int r = 0; r < n; ++r) {
    if (progress && r % 100 == 0 && !progress(r, n)) throw TReportCancelled{};
    layout.Row(r, table.Rows[static_cast<size_t>(r)]);
  }
  // Footers come last, once the page count is final.
  layout.Finish();
  return doc;
}

// ---- CSV ------------------------------------------------------------------------

namespace {

// The rows may hold passwords (the password list): every growth of the
// text wipes what it leaves.
void CsvLine(std::string& out, const std::vector<std::string>& cells) {
  for (size_t i = 0; i < cells.size(); ++i) {
    // ';' separates fields and CRLF ends each line; each field goes through AppendCsvFieldWiping
    // with ';', '"', CR and LF as its special characters.
    if (i) AppendWiping(out, ';');
    AppendCsvFieldWiping(out, cells[i], ";\"\r\n");
  }
  AppendWiping(out, "\r\n");
}

}  // namespace

std::string ReportCsv(const TReportTable& table) {
  std::string out;
  // The caption line comes first, then one line per row in table order.
  CsvLine(out, table.ExportCaptions());
  for (const auto& row : table.Rows) CsvLine(out, row);
  return out;
}

void WriteFileReplacing(const std::string& path, const std::string& bytes) {
  // The bytes are written under path.part and renamed over path only after a full write and fsync,
  // so path holds either the old bytes or the new ones.
  const std::string temp = path + ".part";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw orb::EORBException("Cannot write " + path + ": " + std::strerror(errno), errno);
  size_t done = 0;
  int err = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A write interrupted by a signal is retried; a write of zero bytes is treated as EIO so the
    // loop cannot spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (!err && ::fsync(fd) != 0) err = errno;
  // Close errors count too, but do not hide an earlier error.
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && std::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  // On any failure the temp file is removed and the first error is thrown with its errno.
  if (err) {
    ::unlink(temp.c_str());
    throw orb::EORBException("Cannot write " + path + ": " + std::strerror(err), err);
  }
}

void WriteReportCsv(const TReportTable& table, const std::string& path) {
  std::string text = ReportCsv(table);
  // The CSV text may hold passwords; the guard is bound to it for this scope, so it is wiped
  // whether the write returns or throws.
  TWipeOnExit wipe(text);
  WriteFileReplacing(path, text);
}

}  // namespace passvlt
