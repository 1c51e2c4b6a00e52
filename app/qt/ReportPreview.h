// The report preview window and the window's side of the Reports commands:
// rows collected with a progress dialog, pages laid out and shown with page
// navigation, zoom, printing and export.
#pragma once
#include <QDialog>
#include <QPointer>
#include <memory>

#include "KeyLedger.h"
#include "ReportRenderer.h"
#include "VaultReports.h"

class QComboBox;
class QLabel;
class QPushButton;
class QScrollArea;

namespace passvlt {

class TReportPreview : public QDialog {
 public:
  TReportPreview(TKeyLedger& ledger, TReportTable table, TReportDocument doc, QWidget* parent);

  const TReportTable& Table() const { return table_; }
  const TReportDocument& Document() const { return doc_; }
  int PageCount() const { return static_cast<int>(doc_.Pages.size()); }
  int CurrentPage() const { return page_; }
  void ShowPage(int page);
  // Scale of the page on screen: 1 is its size on paper at 96 dpi.
  void SetZoom(double zoom);
  void Print();
  // Export with a file dialog (no overwrite question), or straight to `path`.
  void Export();
  bool ExportTo(const std::string& path, TExportFormat format);

  QLabel* PageView = nullptr;
  QLabel* PageLabel = nullptr;
  QComboBox* ZoomBox = nullptr;

 private:
  TKeyLedger& ledger_;
  TReportTable table_;
  TReportDocument doc_;
  QScrollArea* scroll_ = nullptr;
  int page_ = 0;
  double zoom_ = 1;
};

// Shows the reports the commands ask for, one preview at a time.
class TWindowReportPort : public TReportPort {
 public:
  TWindowReportPort(TKeyLedger& ledger, QWidget* parent);
  ~TWindowReportPort() override;
  void ShowReport(TReportKind kind) override;
  // The preview open now (null when none).
  TReportPreview* Preview() const { return preview_; }
  TVaultReports Commands;

 private:
  TKeyLedger& ledger_;
  QWidget* parent_;
  QPointer<TReportPreview> preview_;
};

// Runs `job` with a progress dialog over `parent` that shows after half a
// second; false when the user cancelled it.
bool WithProgress(QWidget* parent, const QString& label, const std::function<void(const TReportProgress&)>& job);

}  // namespace passvlt
