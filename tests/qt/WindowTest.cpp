// The Key Ledger window on the offscreen platform, driven like a user would,
// with its dialogs answered through the same port the logic uses.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTest>
#include <filesystem>

#include <QDialog>
#include <QDialogButtonBox>
#include <QTimer>

#include "WindowFixture.h"
#include "WindowExtras.h"

using namespace passvlt;

namespace {

// Test helpers over the shared fixture; each helper reads the model only after Settle, so queued
// work and deleted editors are out of the way.
class Window : public TWindowFixture {
 protected:
  // An edit of a grid cell as its editor commits it.
  void TypeInto(int row, int column, const QString& text) {
    Settle();
    const QModelIndex at = w->Model->index(row, column);
    w->Grid->setCurrentIndex(at);
    ASSERT_TRUE(w->Model->flags(at) & Qt::ItemIsEditable);
    // Calls setData directly, as a committed editor would, and an ASSERT failure here returns only
    // from this helper.
    ASSERT_TRUE(w->Model->setData(at, text, Qt::EditRole));
  }
  std::string Cell(int row, int column) {
    Settle();
    return w->Model->Rows().CellText(row, column);
  }
  int Rows() {
    Settle();
    return w->Model->rowCount();
  }
  void AddRecord(const QString& service, const QString& user, const QString& cat) {
    QTest::mouseClick(w->AddButton, Qt::LeftButton);
    Settle();
    // After Add the new record is the current row; the row is read again before each later edit,
    // so each cell goes to wherever the record is at that moment.
    const int row = w->Model->Rows().CurrentRow();
    TypeInto(row, 0, service);
    TypeInto(w->Model->Rows().CurrentRow(), 1, user);
    TypeInto(w->Model->Rows().CurrentRow(), 6, cat);
  }
};

TEST_F(Window, FirstRunThenRecordsInTheGridAndThePanel) {
  EXPECT_EQ(w->windowTitle(), "Key Ledger");
  EXPECT_EQ(w->Tabs->tabText(0), "Services");
  EXPECT_TRUE(w->Grid->isColumnHidden(2));  // passwords hidden at start
  QAction* byService = MenuAction("Sort", "Service Name");
  ASSERT_NE(byService, nullptr);
  // Sorting by service name puts "bank" before "Mail" below, which shows the order ignores case,
  // because in ASCII 'M' (77) comes before 'b' (98).
  byService->trigger();
  AddRecord("Mail", "me@example.org", "EMail");
  AddRecord("bank", "alice", "Banking");
  ASSERT_EQ(Rows(), 2);
  EXPECT_EQ(Cell(0, 0), "bank");  // service order
  EXPECT_EQ(Cell(1, 1), "me@example.org");

  // The record panel over the grid: edit the password and save.
  w->Grid->setCurrentIndex(w->Model->index(0, 0));
  // A click on the row header opens the record panel over the grid, and the tab bar is disabled
  // while the panel is open.
  emit w->Grid->verticalHeader()->sectionClicked(0);
  ASSERT_EQ(w->ServicesStack->currentWidget(), w->RecordPanel);
  EXPECT_FALSE(w->Tabs->tabBar()->isEnabled());
  // The third line edit in the panel is the password box, and it starts masked.
  auto* password = w->RecordPanel->findChildren<QLineEdit*>().at(2);
  EXPECT_EQ(password->echoMode(), QLineEdit::Password);
  password->setText("s3cret");
  for (QPushButton* b : w->RecordPanel->findChildren<QPushButton*>())
    if (b->text() == "Close") QTest::mouseClick(b, Qt::LeftButton);
  EXPECT_EQ(w->ServicesStack->currentWidget(), w->Grid);
  EXPECT_EQ(w->Ledger().PWT.FieldByName("Password").AsString(), "s3cret");

  // Sorting by a title click: user names.
  emit w->Grid->horizontalHeader()->sectionClicked(1);
  EXPECT_EQ(Cell(0, 1), "alice");

  // Toggle: a wrong password keeps the column hidden, the right one shows it.
  ui.passwords = {"nope"};
  // Each toggle takes one password from ui.passwords, so the wrong one is used up first and the
  // right one is refilled before the second click.
  QTest::mouseClick(w->ToggleButton, Qt::LeftButton);
  EXPECT_TRUE(w->Grid->isColumnHidden(2));
  ui.passwords = {"pw"};
  QTest::mouseClick(w->ToggleButton, Qt::LeftButton);
  EXPECT_FALSE(w->Grid->isColumnHidden(2));
  EXPECT_EQ(Cell(0, 2), "s3cret");

  // Ctrl+click on a category filters by it.
  w->Ledger().SortMenuClick(0);
  // Row 0 is "bank" under the service order, so a Ctrl+click on its category cell keeps only
  // Banking, which is one record.
  const QRect cat = w->Grid->visualRect(w->Model->index(0, 6));
  QTest::mouseClick(w->Grid->viewport(), Qt::LeftButton, Qt::ControlModifier, cat.center());
  EXPECT_EQ(Rows(), 1);
  EXPECT_EQ(w->FilterLabel->text(), "Records are FILTERED.");
  QTest::mouseClick(w->ShowAllButton, Qt::LeftButton);
  EXPECT_EQ(Rows(), 2);

  // An age view: both were set today.
  QAction* age = MenuAction("Age", "30 Days");
  // Both records were created in this run, so a 30-day age view keeps both.
  ASSERT_NE(age, nullptr);
  age->trigger();
  EXPECT_EQ(Rows(), 2);
  EXPECT_TRUE(w->FilterLabel->text().startsWith("Passwords set since "));

  // Find.
  w->FindBox->setText("MAIL");
  // The search text "MAIL" finds "Mail", moves the table cursor to it and enables Next.
  QTest::mouseClick(w->GoButton, Qt::LeftButton);
  EXPECT_EQ(w->Ledger().PWT.FieldByName("Service").AsString(), "Mail");
  EXPECT_TRUE(w->NextButton->isEnabled());
}

TEST_F(Window, AdminTabUnlocksBacksUpAndSetUpGenerates) {
  // The wrong password leaves the admin stack on its locked page; going back to tab 0 lets the
  // next switch prompt again.
  ui.passwords = {"wrong"};
  w->Tabs->setCurrentIndex(1);
  EXPECT_EQ(w->AdminStack->currentIndex(), 0);  // locked
  w->Tabs->setCurrentIndex(0);
  ui.passwords = {"pw"};
  w->Tabs->setCurrentIndex(1);
  ASSERT_EQ(w->AdminStack->currentIndex(), 1);
  for (QPushButton* b : w->AdminStack->widget(1)->findChildren<QPushButton*>())
    if (b->text() == "Auto Backup") QTest::mouseClick(b, Qt::LeftButton);
  // Auto Backup writes the copy into the vault's VLTstore folder and reports it in a message.
  EXPECT_TRUE(std::filesystem::exists(dir.file("vault/VLTstore/DOZivevDBK1.orb")));
  EXPECT_NE(ui.messages.back().find("has been backed-up as"), std::string::npos);

  w->Tabs->setCurrentIndex(2);
  ASSERT_EQ(w->Tabs->currentIndex(), 2);
  ASSERT_EQ(w->SetUpList->rowCount(), 40);  // the pictures the first run made
  EXPECT_FALSE(w->SetUpList->item(0, 0)->icon().isNull());
  w->AllowNumbers->setChecked(true);
  for (QPushButton* b : w->Tabs->widget(2)->findChildren<QPushButton*>())
    if (b->text() == "Generate 12") QTest::mouseClick(b, Qt::LeftButton);
  // The generated cell holds two lines: a 12-character password and its strength in bits.
  const QStringList generated = w->SetUpList->item(0, 3)->text().split('\n');
  ASSERT_EQ(generated.size(), 2);  // the password and its strength
  EXPECT_EQ(generated[0].size(), 12);
  EXPECT_TRUE(generated[1].contains(" bits")) << generated[1].toStdString();
  EXPECT_TRUE(w->SetUpList->item(0, 1)->text().isEmpty());

  // A record given a generated password shows its picture in the panel.
  w->Tabs->setCurrentIndex(0);
  AddRecord("Forum", "me", "");
  // The click gives the current record the password generated above, and the panel then shows that
  // password's picture.
  w->Ledger().DBImageClick(12, 1);
  EXPECT_EQ(w->Ledger().PWT.FieldByName("Password").AsString(), generated[0].toStdString());
  w->ShowRecordPanel(true);
  bool picture = false;
  for (QLabel* l : w->RecordPanel->findChildren<QLabel*>()) picture |= l->isVisible() && !l->pixmap().isNull();
  EXPECT_TRUE(picture);
}

TEST_F(Window, ClosingTheWindowIsExit) {
  // Closing saves the record and the desktop settings; a second window on the same folder must
  // find both, after prompting again with a fresh password.
  AddRecord("kept", "", "");
  w->SaveDesktopBox->setChecked(true);
  w->Ledger().ViewMenuClick(4);
  w->close();
  EXPECT_TRUE(w->Ledger().Ended());
  w.reset();
  ui.passwords = {"pw"};
  w = std::make_unique<TKeyLedgerWindow>(ui, platform, dir.file("vault"));
  ASSERT_TRUE(w->Start());
  EXPECT_EQ(Rows(), 1);
  EXPECT_EQ(w->Ledger().State.LinesSetting, "4");
  EXPECT_TRUE(w->SaveDesktopBox->isChecked());
}

TEST_F(Window, IdleLockPostsThePendingEditAndLockClearsTheClipboard) {
  EXPECT_FALSE(w->Extras->IdleTimer->isActive());  // off by default
  w->Extras->Settings.IdleLock = true;
  w->Extras->ApplySettings();
  EXPECT_TRUE(w->Extras->IdleTimer->isActive());
  // 5 minutes is 300000 ms.
  EXPECT_EQ(w->Extras->IdleTimer->interval(), 5 * 60 * 1000);
  AddRecord("Mail", "me", "");
  w->ShowRecordPanel(true);
  const auto boxes = w->RecordPanel->findChildren<QLineEdit*>();
  // These edits are typed into the panel but not saved; OnIdle has to post them before it locks
  // and prompts again.
  boxes.at(0)->setText("Mail renamed");  // typed, not saved
  boxes.at(2)->setText("Summer2024");
  EXPECT_TRUE(w->PanelStrength->text().contains("Strength: Very weak, 15 bits"));
  ui.passwords = {"pw"};
  w->Extras->OnIdle();
  // After the unlock the window stays visible, the timer keeps running and the grid takes the
  // panel's place.
  EXPECT_EQ(ui.prompts.back(), " Program access PASSWORD: " + dir.file("vault"));
  EXPECT_TRUE(w->isVisible());
  EXPECT_TRUE(w->Extras->IdleTimer->isActive());
  EXPECT_EQ(w->ServicesStack->currentWidget(), w->Grid);
  w->Ledger().SortMenuClick(0);
  EXPECT_EQ(Cell(0, 0), "Mail renamed");
  EXPECT_EQ(w->Ledger().PWT.FieldByName("Password").AsString(), "Summer2024");

  // Ctrl+L (File > Lock) clears a password copied before.
  w->CopyCurrentPassword();
  // Copying marks the clipboard as secret, and Lock then clears it.
  EXPECT_EQ(ui.clipboard, "Summer2024");
  EXPECT_TRUE(ui.clipboardSecret);
  QAction* lock = MenuAction("File", "Lock");
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(lock->shortcut(), QKeySequence("Ctrl+L"));
  ui.passwords = {"pw"};
  lock->trigger();
  EXPECT_EQ(ui.clipboard, "");
}

TEST_F(Window, HealthViewAndImportPreviewFromTheMenus) {
  MenuAction("Sort", "Service Name")->trigger();
  // Mail and Shop get the same password and Wiki gets its own, so health finds 2 reused and shows
  // those 2 rows.
  AddRecord("Mail", "me", "");
  AddRecord("Shop", "me", "");
  AddRecord("Wiki", "me", "");
  orb::TORBTable& t = w->Ledger().PWT;
  for (t.First(); !t.Eof(); t.Next()) {
    t.Edit();
    t.FieldByName("Password").SetAsString(t.FieldByName("Service").AsString() == "Wiki" ? "zQ7!vR3#mK8@wT5^"
                                                                                        : "x7#Vq!9mZ$2pLw@4");
    t.Post();
  }
  QAction* health = MenuAction("Filter", "Password Health");
  ASSERT_NE(health, nullptr);
  health->trigger();
  EXPECT_EQ(Rows(), 2) << (ui.messages.empty() ? "" : ui.messages.back());
  EXPECT_EQ(w->FilterLabel->text(), "Password health: 2 reused, 0 weak, 0 past their DateCycle.");
  QTest::mouseClick(w->ShowAllButton, Qt::LeftButton);
  EXPECT_EQ(Rows(), 3);

  ASSERT_NE(MenuAction("File", "Import CSV..."), nullptr);
  ASSERT_NE(MenuAction("File", "Export All..."), nullptr);
  // The first row repeats an existing record, so MarkDuplicates marks it as skipped; the Import
  // button counts only the one row to add.
  TImportPlan plan = PlanImport("name,url,username,password\nMail,,me,x7#Vq!9mZ$2pLw@4\nNew,,you,pw\n");
  w->Ledger().MarkDuplicates(plan);
  std::unique_ptr<QDialog> preview(TWindowExtras::BuildImportPreview(plan, "sample.csv", w.get()));
  auto* list = preview->findChild<QTableWidget*>();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->rowCount(), 2);
  EXPECT_EQ(list->item(0, 1)->text(), "duplicate: skipped");
  EXPECT_EQ(list->item(1, 1)->text(), "add");
  EXPECT_EQ(list->item(1, 2)->text(), "New");
  QStringList buttons;
  for (QAbstractButton* b : preview->findChild<QDialogButtonBox*>()->buttons()) buttons << b->text();
  EXPECT_TRUE(buttons.contains("Import 1")) << buttons.join(",").toStdString();
}

}  // namespace

int main(int argc, char** argv) {
  // Offscreen unless a display was chosen (the same tests also run under Xvfb).
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // QT_QPA_PLATFORM must be set before QApplication is built, since the platform is chosen when
  // the application object is constructed.
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

namespace {

// The fake clock is at second 1111111109, which is 29 seconds into a 30-second step (1111111080 +
// 29), so the first code shows "1 s left".
TEST_F(Window, RecordPanelShowsTheOneTimeCodeCountsDownAndCopiesIt) {
  AddRecord("Bank", "me", "");
  w->ShowRecordPanel(true);
  Settle();
  EXPECT_FALSE(w->PanelCodeRow->isVisible());
  auto* memo = w->RecordPanel->findChild<QPlainTextEdit*>();
  ASSERT_NE(memo, nullptr);
  // The RFC 6238 SHA-1 seed; the fake clock starts at 1111111109 s.
  memo->setPlainText("branch 12\notpauth://totp/Bank:me?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&digits=8");
  for (QPushButton* b : w->RecordPanel->findChildren<QPushButton*>())
    if (b->text() == "Save") QTest::mouseClick(b, Qt::LeftButton);
  Settle();
  ASSERT_TRUE(w->PanelCodeRow->isVisible());
  // digits=8 gives an eight-digit code, shown as two groups of four.
  EXPECT_EQ(w->PanelCode->text(), "0708 1804");
  EXPECT_EQ(w->PanelCodeSeconds->text(), "1 s left");
  // The panel's memo masks the key line too, and an edit around it keeps the key.
  const std::string uri = "otpauth://totp/Bank:me?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&digits=8";
  // Closing and reopening the panel reloads the memo from the record, with the key line masked.
  w->ShowRecordPanel(false);
  w->ShowRecordPanel(true);
  EXPECT_EQ(memo->toPlainText().toStdString(), "branch 12\n********");
  memo->setPlainText("branch 14\n********\nask for Ann");
  for (QPushButton* b : w->RecordPanel->findChildren<QPushButton*>())
    if (b->text() == "Save") QTest::mouseClick(b, Qt::LeftButton);
  Settle();
  // Saving puts the stored key line back in place of the mask and keeps the lines typed around it.
  EXPECT_EQ(w->Ledger().PWT.FieldByName("Description").AsString(), "branch 14\n" + uri + "\nask for Ann");
  EXPECT_TRUE(w->OneTimeCodeTimer->isActive());
  EXPECT_EQ(w->OneTimeCodeTimer->interval(), 1000);
  // One second on: a new step, a new code and a full countdown.
  platform.nowMs += 1000;
  // One second later the clock is at 1111111110, a multiple of 30, so a new step starts with 30 s
  // left; seven more seconds leave 23.
  w->RefreshOneTimeCode();
  EXPECT_EQ(w->PanelCode->text(), "1405 0471");
  EXPECT_EQ(w->PanelCodeSeconds->text(), "30 s left");
  platform.nowMs += 7000;
  w->RefreshOneTimeCode();
  EXPECT_EQ(w->PanelCodeSeconds->text(), "23 s left");

  QTest::mouseClick(w->PanelCodeCopy, Qt::LeftButton);
  // The copied code has no space in it and is marked as secret.
  EXPECT_EQ(ui.clipboard, "14050471");
  EXPECT_TRUE(ui.clipboardSecret);
  // Moving the clock past the clipboard period lets Tick clear the copied code.
  platform.nowMs += w->Ledger().ClipboardSeconds * 1000;
  w->Ledger().Clipboard.Tick();
  EXPECT_EQ(ui.clipboard, "");

  // A malformed key says why and offers no copy.
  memo->setPlainText("otpauth://totp/Bank?secret=GEZDGNBV&algorithm=MD5");
  // The MD5 algorithm is rejected, so the code reads "------", the reason is shown and Copy is
  // disabled.
  for (QPushButton* b : w->RecordPanel->findChildren<QPushButton*>())
    if (b->text() == "Save") QTest::mouseClick(b, Qt::LeftButton);
  Settle();
  EXPECT_EQ(w->PanelCode->text(), "------");
  EXPECT_TRUE(w->PanelCodeSeconds->text().contains("unknown algorithm"));
  EXPECT_FALSE(w->PanelCodeCopy->isEnabled());

  // The grid masks the key line and will not edit the masked text.
  w->ShowRecordPanel(false);
  const int row = w->Model->Rows().CurrentRow();
  // Column 3 shows the mask in place of the key line, and that cell cannot be edited.
  EXPECT_EQ(Cell(row, 3), "********");
  EXPECT_FALSE(w->Model->flags(w->Model->index(row, 3)) & Qt::ItemIsEditable);
}

}  // namespace
