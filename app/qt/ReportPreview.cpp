// The report preview: pages drawn by the report renderer, navigation, zoom,
// printing through Qt's print support and the three exports.
#include "ReportPreview.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPrintDialog>
#include <QPrinter>
#include <QProgressDialog>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>

namespace passvlt {

namespace {

// Pixels per inch of a page at zoom 1. ShowPage renders at kScreenDpi * zoom_, so 150% renders at
// 144 dpi.
constexpr double kScreenDpi = 96;
// These are the Zoom box choices, labelled as whole percents (0.75 becomes "75%"). Index 2, which
// is 100%, matches the starting zoom_ of 1.
constexpr double kZooms[] = {0.5, 0.75, 1.0, 1.25, 1.5, 2.0};

}  // namespace

// The job gets a callback (done, total) that moves the bar, handles events and returns false once
// Cancel was clicked. The job stops by throwing TReportCancelled, which gives false here. Any
// other exception passes through to the caller.
bool WithProgress(QWidget* parent, const QString& label, const std::function<void(const TReportProgress&)>& job) {
  QProgressDialog dialog(label, "Cancel", 0, 100, parent);
  dialog.setWindowModality(Qt::WindowModal);
  // The dialog appears only if the job is still running after 500 ms.
  dialog.setMinimumDuration(500);
  // With autoClose off, reaching 100 does not hide the dialog partway through a multi-stage job.
  dialog.setAutoClose(false);
  dialog.setValue(0);
  try {
    job([&](int done, int total) {
      // A total of zero counts as finished. For example, 3 done of 12 gives 25.
      dialog.setValue(total ? done * 100 / total : 100);
      // The job runs on this thread, so events must be handled here for the dialog to repaint and
      // for a Cancel click to register.
      QCoreApplication::processEvents();
      return !dialog.wasCanceled();
    });
  } catch (const TReportCancelled&) {
    return false;
  }
  return true;
}

TReportPreview::TReportPreview(TKeyLedger& ledger, TReportTable table, TReportDocument doc, QWidget* parent)
    : QDialog(parent), ledger_(ledger), table_(std::move(table)), doc_(std::move(doc)) {
  setWindowTitle(QString("Report Preview - ") + QString::fromStdString(doc_.Template->Name));
  // Closing deletes the dialog. TWindowReportPort keeps it in a QPointer, which turns null once it
  // is gone.
  setAttribute(Qt::WA_DeleteOnClose);
  auto* layout = new QVBoxLayout(this);
  auto* bar = new QHBoxLayout;
  // autoDefault is off so that Enter does not press whichever toolbar button has focus.
  const auto button = [&](const char* text, const char* tip, auto f) {
    auto* b = new QPushButton(text, this);
    b->setToolTip(tip);
    b->setAutoDefault(false);
    QObject::connect(b, &QPushButton::clicked, this, f);
    bar->addWidget(b);
    return b;
  };
  button("Print...", "Print the report", [this] { Print(); });
  button("Export...", "Save the report as PDF, spreadsheet or CSV", [this] { Export(); });
  bar->addSpacing(12);
  button("|<", "First page", [this] { ShowPage(0); });
  // ShowPage clamps the number, so Prior on the first page stays on it.
  button("<", "Prior page", [this] { ShowPage(page_ - 1); });
  PageLabel = new QLabel(this);
  bar->addWidget(PageLabel);
  button(">", "Next page", [this] { ShowPage(page_ + 1); });
  button(">|", "Last page", [this] { ShowPage(PageCount() - 1); });
  bar->addSpacing(12);
  ZoomBox = new QComboBox(this);
  for (double z : kZooms) ZoomBox->addItem(QString::number(static_cast<int>(z * 100)) + "%", z);
  ZoomBox->setCurrentIndex(2);
  // activated fires only when the user picks an item, not for the setCurrentIndex call above.
  QObject::connect(ZoomBox, &QComboBox::activated, this, [this](int i) { SetZoom(ZoomBox->itemData(i).toDouble()); });
  bar->addWidget(new QLabel("Zoom", this));
  bar->addWidget(ZoomBox);
  bar->addStretch(1);
  button("Close", "Close the preview", [this] { close(); });
  layout->addLayout(bar);
  scroll_ = new QScrollArea(this);
  scroll_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  scroll_->setBackgroundRole(QPalette::Dark);
  PageView = new QLabel;
  PageView->setAlignment(Qt::AlignCenter);
  scroll_->setWidget(PageView);
  layout->addWidget(scroll_, 1);
  resize(doc_.Template->Landscape ? 1180 : 860, 980);
  // This call comes last because ShowPage needs PageView and PageLabel to exist.
  ShowPage(0);
}

void TReportPreview::ShowPage(int page) {
  // A page outside the range is pulled to the nearest end. For example, page 7 of 5 pages becomes
  // 4, shown as "Page 5 of 5".
  page_ = std::clamp(page, 0, PageCount() - 1);
  const QImage image = RenderReportPage(doc_, page_, kScreenDpi * zoom_);
  PageView->setPixmap(QPixmap::fromImage(image));
  // The label is resized to the image so the scroll area can scroll over the whole page.
  PageView->resize(image.size());
  PageLabel->setText(QString("Page %1 of %2").arg(page_ + 1).arg(PageCount()));
}

void TReportPreview::SetZoom(double zoom) {
  // Zoom is limited to 0.25 to 4, wider than the box's 0.5 to 2 choices.
  zoom_ = std::clamp(zoom, 0.25, 4.0);
  ShowPage(page_);
}

void TReportPreview::Print() {
  QPrinter printer(QPrinter::HighResolution);
  printer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4),
                                    doc_.Template->Landscape ? QPageLayout::Landscape : QPageLayout::Portrait,
                                    QMarginsF(0, 0, 0, 0)));
  // Zero margins with full-page mode put page coordinates at the paper's corner.
  printer.setFullPage(true);
  printer.setDocName(QString::fromStdString(doc_.Template->Name));
  printer.setCreator(kReportAuthor);
  printer.setFromTo(1, PageCount());
  QPrintDialog dialog(&printer, this);
  if (dialog.exec() != QDialog::Accepted) return;
  // Pages are counted from 0 here. A 1-based range is shifted and clipped: pages 2 to 9 of 5 give
  // first 1 and last 4.
  int first = 0, last = PageCount() - 1;
  if (printer.printRange() == QPrinter::PageRange) {
    first = std::max(0, printer.fromPage() - 1);
    last = std::min(last, printer.toPage() - 1);
  } else if (printer.printRange() == QPrinter::CurrentPage) {
    first = last = page_;
  }
  QPainter painter;
  // If the painter cannot begin, nothing is printed and no message is shown.
  if (!painter.begin(&printer)) return;
  WithProgress(this, "Printing...", [&](const TReportProgress& progress) {
    for (int i = first; i <= last; ++i) {
      // Progress is checked before each page. A cancel throws, WithProgress catches it, and
      // painter.end below still runs.
      if (!progress(i - first, last - first + 1)) throw TReportCancelled{};
      // A new sheet is started only between pages, so no blank first sheet comes out.
      if (i > first) printer.newPage();
      DrawReportPage(painter, doc_, i, printer.resolution());
    }
  });
  painter.end();
}

void TReportPreview::Export() {
  const QString folder = QString::fromStdString(ledger_.State.ProgramFolder);
  QString filter;
  // The suggested name is kReportAuthor in the program folder. The dialog asks nothing about
  // overwriting.
  QString path = QFileDialog::getSaveFileName(this, "Export Report", folder + "/" + kReportAuthor,
                                              "PDF (*.pdf);;Spreadsheet (*.xlsx);;CSV, \";\" separated (*.csv)",
                                              &filter, QFileDialog::DontConfirmOverwrite);
  if (path.isEmpty()) return;
  // The format comes from the first word of the chosen filter, and anything else means PDF.
  TExportFormat format = filter.startsWith("Spreadsheet") ? TExportFormat::Xlsx
                         : filter.startsWith("CSV")       ? TExportFormat::Csv
                                                          : TExportFormat::Pdf;
  const char* extension = format == TExportFormat::Xlsx ? ".xlsx" : format == TExportFormat::Csv ? ".csv" : ".pdf";
  // A missing extension is added: "report" with Spreadsheet becomes "report.xlsx". A name such as
  // "a.PDF" is kept as it is.
  if (!path.endsWith(extension, Qt::CaseInsensitive)) path += extension;
  ExportTo(path.toStdString(), format);
}

bool TReportPreview::ExportTo(const std::string& path, TExportFormat format) {
  bool done = false;
  ledger_.Guard([&] {
    done = WithProgress(this, "Exporting...", [&](const TReportProgress& progress) {
      // The PDF is the pages on screen, not a new layout.
      if (format == TExportFormat::Pdf) WriteReportPdf(doc_, path, progress);
      else ExportReport(table_, format, path, TReportStamp::Now(), progress);
    });
  });
  // True only when the export job ran to its end without a cancel.
  return done;
}

TWindowReportPort::TWindowReportPort(TKeyLedger& ledger, QWidget* parent)
    : Commands(ledger, *this), ledger_(ledger), parent_(parent) {}

// This deletes a preview that is still open. When it has already closed, the QPointer is null and
// the delete does nothing.
TWindowReportPort::~TWindowReportPort() { delete preview_.data(); }

void TWindowReportPort::ShowReport(TReportKind kind) {
  // Pages prepared before are discarded with their window.
  if (preview_) preview_->close();
  std::optional<TReportTable> table;
  std::optional<TReportDocument> doc;
  ledger_.Guard([&] {
    WithProgress(parent_, "Preparing the report...", [&](const TReportProgress& progress) {
      // Progress is split across one bar of 2×total steps. Collection fills the first half, and
      // layout offsets by its own total into the second half. With total 50, collection runs 0 to
      // 50 of 100 and layout 50 to 100. max(1, total) keeps the bar size above zero.
      table = CollectReport(ledger_, kind, [&](int done, int total) { return progress(done, 2 * std::max(1, total)); });
      TQtReportMeasurer measurer;
      doc = LayoutReport(*table, TReportStamp::Now(), measurer,
                         [&](int done, int total) { return progress(total + done, 2 * std::max(1, total)); });
    });
  });
  // No document after a cancel means no preview is opened.
  if (!doc) return;
  // The preview is parented to the window and tracked by the QPointer that Preview() returns.
  preview_ = new TReportPreview(ledger_, std::move(*table), std::move(*doc), parent_);
  preview_->show();
}

}  // namespace passvlt
