// The Reports menu and the List button open the preview; paging, zoom and
// export in the preview. Dialogs are answered through the vault's port.
#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QTest>
#include <fstream>
#include <sstream>

#include "ReportPreview.h"
#include "WindowFixture.h"

using namespace passvlt;

namespace {

class ReportWindow : public TWindowFixture {
 protected:
  void SetUp() override {
    TWindowFixture::SetUp();
    if (HasFatalFailure()) return;
    TKeyLedger& v = w->Ledger();
    for (int i = 0; i < 60; ++i) {
      v.PWT.Append();
      v.PWT.FieldByName("Service").SetAsString("Service " + std::to_string(100 + i));
      v.PWT.FieldByName("UserName").SetAsString("user" + std::to_string(i));
      v.PWT.FieldByName("Password").SetAsString("secret" + std::to_string(i));
      v.PWT.FieldByName("CAT").SetAsString(i % 2 ? "WEB" : "EMail");
      v.PWT.FieldByName("Description").SetAsString(std::string(static_cast<size_t>(i * 8), 'x'));
      v.PWT.Post();
    }
    v.RefreshCategoryLists();
    v.SortMenuClick(0);
    w->RefreshAll();
  }
  QAction* ReportsItem(const QString& item) { return MenuAction("Reports", item); }
  // The kind of the preview open now, after the command ran.
  std::optional<TReportKind> Shown() {
    Settle();
    TReportPreview* p = w->Reports().Preview();
    if (!p || !p->isVisible()) return std::nullopt;
    return p->Document().Template->Kind;
  }
};

TEST_F(ReportWindow, EachCommandOpensItsReportInThePreview) {
  ASSERT_NE(ReportsItem("PW List"), nullptr);
  ReportsItem("Detail List")->trigger();
  EXPECT_EQ(Shown(), TReportKind::DetailtListReport);
  TReportPreview* detail = w->Reports().Preview();
  EXPECT_EQ(detail->Table().Rows.size(), 60u);
  EXPECT_GT(detail->PageCount(), 1);
  EXPECT_FALSE(detail->PageView->pixmap().isNull());
  EXPECT_GT(detail->PageView->pixmap().width(), detail->PageView->pixmap().height());  // landscape

  ReportsItem("Serivice List")->trigger();
  EXPECT_EQ(Shown(), TReportKind::EMailList);  // the old pages went with their window
  EXPECT_LT(w->Reports().Preview()->PageView->pixmap().width(), w->Reports().Preview()->PageView->pixmap().height());

  // List: the program password was the last one entered, passwords hidden: the service list.
  w->Reports().Preview()->close();
  QTest::mouseClick(w->ListButton, Qt::LeftButton);
  EXPECT_EQ(Shown(), TReportKind::EMailList);
  ui.passwords = {"pw"};
  QTest::mouseClick(w->ToggleButton, Qt::LeftButton);
  ReportsItem("PW List")->trigger();
  ASSERT_EQ(Shown(), TReportKind::PasswordListB);
  EXPECT_EQ(w->Reports().Preview()->Table().Rows[0][2], "secret0");
  // A wrong password at the next prompt: List shows nothing.
  w->Reports().Preview()->close();
  QTest::mouseClick(w->ToggleButton, Qt::LeftButton);  // hide
  ui.passwords = {"nope"};
  QTest::mouseClick(w->ToggleButton, Qt::LeftButton);
  QTest::mouseClick(w->ListButton, Qt::LeftButton);
  EXPECT_EQ(Shown(), std::nullopt);
  EXPECT_TRUE(ui.passwords.empty());

  // Under a category filter the report holds that category only.
  w->Ledger().State.CurrentCategory = "WEB";
  w->Ledger().ApplyCategoryFilter();
  ReportsItem("Detail List")->trigger();
  ASSERT_EQ(Shown(), TReportKind::DetailtListReport);
  EXPECT_EQ(w->Reports().Preview()->Table().Rows.size(), 30u);
  EXPECT_EQ(w->Reports().Preview()->Table().Rows[0][0], "Service 101");
}

TEST_F(ReportWindow, ThePreviewPagesZoomsAndExports) {
  ReportsItem("Detail List")->trigger();
  ASSERT_EQ(Shown(), TReportKind::DetailtListReport);
  TReportPreview* p = w->Reports().Preview();
  const int pages = p->PageCount();
  EXPECT_EQ(p->PageLabel->text(), QString("Page 1 of %1").arg(pages));
  for (QPushButton* b : p->findChildren<QPushButton*>())
    if (b->text() == ">|") QTest::mouseClick(b, Qt::LeftButton);
  EXPECT_EQ(p->CurrentPage(), pages - 1);
  for (QPushButton* b : p->findChildren<QPushButton*>())
    if (b->text() == "<") QTest::mouseClick(b, Qt::LeftButton);
  EXPECT_EQ(p->CurrentPage(), pages - 2);
  const int width = p->PageView->pixmap().width();
  p->SetZoom(2);
  EXPECT_NEAR(p->PageView->pixmap().width(), 2 * width, 2);

  ASSERT_TRUE(p->ExportTo(dir.file("list.csv"), TExportFormat::Csv));
  std::ifstream in(dir.file("list.csv"), std::ios::binary);
  std::stringstream csv;
  csv << in.rdbuf();
  EXPECT_EQ(csv.str().substr(0, csv.str().find("\r\n")), "Service;CAT;User Name;Description;No.");
  EXPECT_NE(csv.str().find("Service 159;WEB;user59;"), std::string::npos);
  ASSERT_TRUE(p->ExportTo(dir.file("list.pdf"), TExportFormat::Pdf));
  EXPECT_GT(orbtest::ReadFile(dir.file("list.pdf")).size(), 1000u);
  // A failed export is shown as a message, not thrown at the window.
  EXPECT_FALSE(p->ExportTo(dir.file("missing/list.xlsx"), TExportFormat::Xlsx));
  ASSERT_FALSE(ui.messages.empty());
  EXPECT_NE(ui.messages.back().find("Cannot write the spreadsheet"), std::string::npos);
}

}  // namespace
