// Reports on paper and in files: QPainter pages, PDF through QPdfWriter,
// spreadsheets through libxlsxwriter, CSV from the vault logic.
#include "ReportRenderer.h"

#include <fcntl.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <QBuffer>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPageLayout>
#include <QPageSize>
#include <QPainterPath>
#include <QPdfWriter>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>

#include "orb/ORBExcept.h"

namespace passvlt {

namespace {

// The same 1200 dpi is used both for measuring and as the PDF writer's resolution, so widths found
// during layout match widths drawn on the page.
constexpr double kMeasureDpi = 1200;
constexpr double kMmPerInch = 25.4;

// Converts from UTF-8 with the explicit length, so bytes after an embedded NUL are kept.
QString Q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace

// Kerning is off and outlines are forced, so a text measures the same on the 1200 dpi image as
// when it is drawn into the PDF.
QFont ReportQFont(const TReportFont& font) {
  QFont f(font.FixedPitch ? "DejaVu Sans Mono" : "DejaVu Sans");
  f.setPointSizeF(font.SizePt);
  f.setBold(font.Bold);
  f.setHintingPreference(QFont::PreferNoHinting);
  f.setStyleStrategy(QFont::ForceOutline);
  f.setKerning(false);
  return f;
}

TQtReportMeasurer::TQtReportMeasurer() : device_(1, 1, QImage::Format_RGB32) {
  // Dots per metre for 1200 dpi: 1200 / 25.4 * 1000 = 47244.09, and adding 0.5 before truncating
  // rounds it to 47244.
  const int dpm = static_cast<int>(kMeasureDpi / kMmPerInch * 1000 + 0.5);
  device_.setDotsPerMeterX(dpm);
  device_.setDotsPerMeterY(dpm);
}

// A linear search, since a report uses few fonts. A deque keeps earlier elements in place when
// emplace_back appends, so the returned reference stays valid.
const QFontMetricsF& TQtReportMeasurer::Metrics(const TReportFont& font) {
  for (const auto& [f, m] : metrics_)
    if (f == font) return m;
  return metrics_.emplace_back(font, QFontMetricsF(ReportQFont(font), &device_)).second;
}

double TQtReportMeasurer::TextWidth(const TReportFont& font, const std::string& text) {
  // Words come back again and again (paging asks for each word of each cell).
  std::string key = text;
  // The key is the text, then one character with Bold in bit 0 and FixedPitch in bit 1, then the
  // point size as to_string writes it. For example, "Total" in bold 10 pt becomes "Total", byte 1,
  // "10.000000".
  key += static_cast<char>(font.Bold | font.FixedPitch << 1);
  key += std::to_string(font.SizePt);
  if (const auto it = widths_.find(key); it != widths_.end()) return it->second;
  // Once the cache holds more than 200000 widths, it is emptied all at once rather than trimmed,
  // which bounds its memory.
  if (widths_.size() > 200000) widths_.clear();
  // Device dots become millimetres through / 1200 * 25.4. For example, an advance of 600 dots is
  // 12.7 mm.
  return widths_[key] = Metrics(font).horizontalAdvance(Q(text)) / kMeasureDpi * kMmPerInch;
}

double TQtReportMeasurer::LineHeight(const TReportFont& font) {
  // Line spacing goes through the same dots-to-millimetre conversion as the widths.
  return Metrics(font).lineSpacing() / kMeasureDpi * kMmPerInch;
}

namespace {

// The program's mark: a vault door with its handle.
void DrawLogo(QPainter& p, const QRectF& r) {
  // Saving and restoring the painter keeps the logo's antialiasing, brushes and pen out of the
  // report's later lines and text.
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x1f, 0x3a, 0x5f));
  p.drawRoundedRect(r, r.width() * 0.18, r.width() * 0.18);
  const QPointF c = r.center();
  const double d = r.width();
  p.setBrush(QColor(0xe8, 0xb9, 0x3c));
  // The order of drawing makes the shapes: a gold disc of radius 0.30d, a navy disc of 0.21d over
  // it (leaving a gold ring 0.09d wide) and a gold hub of 0.08d.
  p.drawEllipse(c, d * 0.30, d * 0.30);
  p.setBrush(QColor(0x1f, 0x3a, 0x5f));
  p.drawEllipse(c, d * 0.21, d * 0.21);
  p.setBrush(QColor(0xe8, 0xb9, 0x3c));
  p.drawEllipse(c, d * 0.08, d * 0.08);
  QPen spoke(QColor(0xe8, 0xb9, 0x3c), d * 0.05, Qt::SolidLine, Qt::RoundCap);
  p.setPen(spoke);
  // Three spokes 120 degrees apart run from the centre out to the ring's inner edge (0.21d). The
  // first points straight up (angle 90).
  for (int i = 0; i < 3; ++i) {
    QLineF l(c, c + QPointF(d * 0.21, 0));
    l.setAngle(90 + i * 120);
    p.drawLine(l);
  }
  p.restore();
}

}  // namespace

void DrawReportPage(QPainter& painter, const TReportDocument& doc, int page, double dpi) {
  // at() throws std::out_of_range for a page number past the end of the document.
  const TReportPage& p = doc.Pages.at(static_cast<size_t>(page));
  // k is dots per millimetre, since the layout works in millimetres. At 1200 dpi, k is about
  // 47.24.
  const double k = dpi / kMmPerInch;
  if (p.Logo) DrawLogo(painter, QRectF(p.LogoX * k, p.LogoY * k, p.LogoSize * k, p.LogoSize * k));
  QPen pen(Qt::black);
  // The ruled lines are 0.25 mm wide at any resolution.
  pen.setWidthF(0.25 * k);
  painter.setPen(pen);
  for (const TReportLine& l : p.Lines) painter.drawLine(QPointF(l.X1 * k, l.Y1 * k), QPointF(l.X2 * k, l.Y2 * k));
  painter.setPen(Qt::black);
  for (const TReportText& t : p.Texts) {
    if (t.Lines.empty()) continue;
    painter.setFont(ReportQFont(t.Font));
    // A text box's height is split evenly among its lines. For example, H = 12 mm with 3 lines
    // gives 4 mm per line, with line i at Y + 4i.
    const double line = t.H / static_cast<double>(t.Lines.size());
    const int align = Qt::AlignTop | Qt::TextSingleLine | (t.Align == TReportAlign::Right ? Qt::AlignRight : Qt::AlignLeft);
    for (size_t i = 0; i < t.Lines.size(); ++i) {
      // The box is a little wider than measured: rounding must never cut a glyph.
      const QRectF box((t.X - 0.5) * k, (t.Y + line * static_cast<double>(i)) * k, (t.W + 1) * k, line * k * 1.5);
      QRectF at = box;
      if (t.Align == TReportAlign::Left) at.translate(0.5 * k, 0);
      else at.translate(-0.5 * k, 0);
      painter.drawText(at, align, Q(t.Lines[i]));
    }
  }
}

QImage RenderReportPage(const TReportDocument& doc, int page, double dpi) {
  const double k = dpi / kMmPerInch;
  // The image size is rounded to the nearest pixel. For example, 210 mm at 96 dpi is 793.70, plus
  // 0.5 gives 794 pixels.
  QImage image(static_cast<int>(doc.PageWidthMm * k + 0.5), static_cast<int>(doc.PageHeightMm * k + 0.5),
               QImage::Format_RGB32);
  // The image's dots per metre are set to the same dpi as the coordinates, so fonts sized in
  // points come out at the scale of the page.
  const int dpm = static_cast<int>(dpi / kMmPerInch * 1000 + 0.5);
  image.setDotsPerMeterX(dpm);
  image.setDotsPerMeterY(dpm);
  // A new QImage's pixels are not initialised, so the page is filled white before anything is
  // drawn.
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::TextAntialiasing);
  DrawReportPage(painter, doc, page, dpi);
  return image;
}

void EnsureReportApplication() {
  // Does nothing once any Qt application, GUI or core, already exists. This leaves the window
  // program's own application untouched.
  if (QCoreApplication::instance()) return;
  // A platform the user has chosen through QT_QPA_PLATFORM is kept.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Without a window, the platform's notes (no runtime folder, no screen) only clutter a terminal.
  static const QtMessageHandler previous = qInstallMessageHandler(
      [](QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (type != QtCriticalMsg && type != QtFatalMsg) return;
        if (previous) previous(type, context, text);
        else std::fprintf(stderr, "%s\n", qPrintable(text));
      });
  // argc and argv must stay valid for as long as the application lives, so they are static, like
  // the application itself, which lasts until the process exits.
  static int argc = 1;
  static char name[] = "passvlt";
  static char* argv[] = {name, nullptr};
  static QGuiApplication app(argc, argv);
}

void WriteReportPdf(const TReportDocument& doc, const std::string& path, const TReportProgress& progress) {
  // The whole PDF is built in memory and handed to WriteFileReplacing only once it is complete.
  QByteArray bytes;
  {
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    // The writer's resolution equals kMeasureDpi, so DrawReportPage's k maps layout millimetres
    // onto this device exactly as they were measured.
    writer.setResolution(static_cast<int>(kMeasureDpi));
    writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4),
                                     doc.Template->Landscape ? QPageLayout::Landscape : QPageLayout::Portrait,
                                     QMarginsF(0, 0, 0, 0)));
    writer.setCreator(kReportAuthor);
    writer.setTitle(kReportTitle);
    QPainter painter;
    // If the painter cannot start, the exception is thrown before anything reaches path.
    if (!painter.begin(&writer)) throw orb::EORBException("Cannot write the PDF " + path, 1);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const int pages = static_cast<int>(doc.Pages.size());
    for (int i = 0; i < pages; ++i) {
      // progress is asked before each page with the number of pages done so far. A false answer
      // ends the painter and throws TReportCancelled, and path is never written.
      if (progress && !progress(i, pages)) {
        painter.end();
        throw TReportCancelled{};
      }
      // The writer already has a first page when painting begins, so newPage is called only
      // between pages.
      if (i) writer.newPage();
      DrawReportPage(painter, doc, i, kMeasureDpi);
    }
    painter.end();
  }
  // This runs after the inner block, once the painter has ended and the writer and buffer are
  // destroyed, so bytes holds the finished PDF.
  WriteFileReplacing(path, std::string(bytes.constData(), static_cast<size_t>(bytes.size())));
}

namespace {

// Characters (not bytes) of the longest line of `s`.
size_t LongestLine(const std::string& s) {
  // Skips UTF-8 continuation bytes (10xxxxxx) and carriage returns, so "é" counts as one character
  // and CRLF lines are not one longer. For example, "ab\ncdé" gives 3.
  size_t best = 0, run = 0;
  for (unsigned char c : s) {
    if (c == '\n') {
      best = std::max(best, run);
      run = 0;
    } else if ((c & 0xC0) != 0x80 && c != '\r') {
      ++run;
    }
  }
  return std::max(best, run);
}

struct TWorkbookCloser {
  // The deleter calls workbook_close, which also writes the file. On cancel the workbook is
  // written into the .part file, which is then removed.
  void operator()(lxw_workbook* w) const { workbook_close(w); }
};

}  // namespace

void WriteReportXlsx(const TReportTable& table, const std::string& path, const TReportProgress& progress) {
  // The spreadsheet is built under path + ".part" and renamed over path only after it has been
  // written without error.
  const std::string temp = path + ".part";
  // Made here first: a folder that cannot take it is reported in our words, and the file is the user's alone.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw orb::EORBException("Cannot write the spreadsheet " + path + ": " + std::strerror(errno), errno);
  ::close(fd);
  std::unique_ptr<lxw_workbook, TWorkbookCloser> book(workbook_new(temp.c_str()));
  if (!book) {
    // If workbook_new fails, the empty .part file made above is removed before throwing.
    std::remove(temp.c_str());
    throw orb::EORBException("Cannot write the spreadsheet " + path, 1);
  }
  lxw_worksheet* sheet = workbook_add_worksheet(book.get(), "PassVLT");
  lxw_format* bold = workbook_add_format(book.get());
  format_set_bold(bold);
  lxw_format* wrap = workbook_add_format(book.get());
  format_set_text_wrap(wrap);
  format_set_align(wrap, LXW_ALIGN_VERTICAL_TOP);
  const std::vector<std::string> captions = table.ExportCaptions();
  std::vector<size_t> width(captions.size());
  for (size_t c = 0; c < captions.size(); ++c) {
    worksheet_write_string(sheet, 0, static_cast<lxw_col_t>(c), captions[c].c_str(), bold);
    width[c] = LongestLine(captions[c]);
  }
  // The last caption's column holds the row number.
  const size_t number = captions.size() - 1;  // the row number, last
  const int n = static_cast<int>(table.Rows.size());
  for (int r = 0; r < n; ++r) {
    // progress is asked at rows 0, 100, 200 and so on. A false answer closes the workbook, removes
    // the .part file and throws TReportCancelled.
    if (progress && r % 100 == 0 && !progress(r, n)) {
      book.reset();
      std::remove(temp.c_str());
      throw TReportCancelled{};
    }
    const auto& row = table.Rows[static_cast<size_t>(r)];
    const auto at = static_cast<lxw_row_t>(r + 1);
    for (size_t c = 0; c < row.size() && c < captions.size(); ++c) {
      const std::string& v = row[c];
      // Only a non-empty row-number cell made of digits alone is written as a number. For example,
      // "42" becomes 42, while "42a" stays a string. Empty cells are left blank.
      if (c == number && !v.empty() && v.find_first_not_of("0123456789") == std::string::npos)
        worksheet_write_number(sheet, at, static_cast<lxw_col_t>(c), std::stod(v), nullptr);
      else if (!v.empty())
        worksheet_write_string(sheet, at, static_cast<lxw_col_t>(c), v.c_str(), v.find('\n') != std::string::npos ? wrap : nullptr);
      // Width comes from the longest line, so a note with several short lines does not widen its
      // column like one long line would.
      width[c] = std::max(width[c], LongestLine(v));
    }
  }
  // Column width is capped at 80 characters plus 2 of padding. For example, a 120-character note
  // column gets 82 and a 10-character one gets 12.
  for (size_t c = 0; c < width.size(); ++c)
    worksheet_set_column(sheet, static_cast<lxw_col_t>(c), static_cast<lxw_col_t>(c),
                         static_cast<double>(std::min<size_t>(width[c], 80)) + 2, nullptr);
  // The header row stays in view while scrolling.
  worksheet_freeze_panes(sheet, 1, 0);
  lxw_doc_properties properties{};
  // The property fields are non-const char pointers, so the constant names are cast. They are read
  // only when the workbook is closed.
  properties.author = const_cast<char*>(kReportAuthor);
  properties.title = const_cast<char*>(kReportTitle);
  workbook_set_properties(book.get(), &properties);
  // release() hands the workbook to workbook_close here, so the deleter does not close it a second
  // time. This call writes the file, and an error removes the .part file.
  const lxw_error err = workbook_close(book.release());
  if (err != LXW_NO_ERROR) {
    std::remove(temp.c_str());
    throw orb::EORBException("Cannot write the spreadsheet " + path + ": " + lxw_strerror(err), static_cast<int32_t>(err));
  }
  // On POSIX, rename replaces an existing file at path. On failure, the .part file is removed and
  // path is left as it was.
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    throw orb::EORBException("Cannot write the spreadsheet " + path, 1);
  }
}

void ExportReport(const TReportTable& table, TExportFormat format, const std::string& path,
                  const TReportStamp& printed, const TReportProgress& progress) {
  // CSV is written directly, without progress or a Qt application.
  switch (format) {
    case TExportFormat::Csv:
      WriteReportCsv(table, path);
      return;
    case TExportFormat::Xlsx:
      WriteReportXlsx(table, path, progress);
      return;
    case TExportFormat::Pdf: {
      // Only the PDF path needs a Qt GUI application, for fonts and QPdfWriter.
      EnsureReportApplication();
      TQtReportMeasurer measurer;
      // Laying out is the first half of the job, drawing the second.
      const auto half = [&](int base) -> TReportProgress {
        if (!progress) return {};
        // progress is captured by reference. It outlives both wrapped callbacks, since they are
        // used only within this call.
        return [&progress, base](int done, int total) { return progress(base + done * 50 / std::max(1, total), 100); };
      };
      const TReportDocument doc = LayoutReport(table, printed, measurer, half(0));
      WriteReportPdf(doc, path, half(50));
      return;
    }
  }
}

}  // namespace passvlt
