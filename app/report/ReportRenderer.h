// The list reports drawn with QPainter (no widgets): the font measurements
// the paging uses, pages for the preview, PDF, and the offscreen application
// a command-line export needs.
#pragma once
#include <QFont>
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>

#include "VaultReports.h"

namespace passvlt {

// The report's fonts as Qt fonts (DejaVu Sans, unhinted, so that widths are
// the same on every device).
QFont ReportQFont(const TReportFont& font);

// Measures on a 1200 dpi image, the resolution PDFs are drawn at.
class TQtReportMeasurer : public TReportMeasurer {
 public:
  TQtReportMeasurer();
  double TextWidth(const TReportFont& font, const std::string& text) override;
  double LineHeight(const TReportFont& font) override;

 private:
  const QFontMetricsF& Metrics(const TReportFont& font);
  QImage device_;
  std::deque<std::pair<TReportFont, QFontMetricsF>> metrics_;  // stable references
  std::unordered_map<std::string, double> widths_;
};

// Draws one page on a painter whose device has `dpi` dots per inch, the
// page's top left corner at the device's origin.
void DrawReportPage(QPainter& painter, const TReportDocument& doc, int page, double dpi);
// One page as an image at `dpi` (the preview's zoom), white paper.
QImage RenderReportPage(const TReportDocument& doc, int page, double dpi);

// Makes a QGuiApplication on the "offscreen" platform (unless QT_QPA_PLATFORM
// says otherwise) when the process has no Qt application yet.
void EnsureReportApplication();

enum class TExportFormat { Pdf, Xlsx, Csv };

// The PDF of a laid-out report: A4 in the template's orientation, creator
// "ZD PassVLT"; written to a temporary file renamed over `path`.
void WriteReportPdf(const TReportDocument& doc, const std::string& path, const TReportProgress& progress = {});
// The spreadsheet: a bold header row, one row per record (the row number as
// a number), columns as wide as their longest line.
void WriteReportXlsx(const TReportTable& table, const std::string& path, const TReportProgress& progress = {});
// Lays out (for PDF) and writes `table` in `format`.
void ExportReport(const TReportTable& table, TExportFormat format, const std::string& path,
                  const TReportStamp& printed, const TReportProgress& progress = {});

}  // namespace passvlt
