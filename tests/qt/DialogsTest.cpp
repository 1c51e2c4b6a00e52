// The dialogs on their own: the password prompt's Caps Lock warning and the
// engine's wait window, answered from inside their event loops (no sleeps).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "PasswordBox.h"
#include "QtEngineUI.h"
#include "QtVaultUI.h"

using namespace passvlt;

namespace {

// Returns the first push button whose text matches exactly, or nullptr when there is none.
QPushButton* Button(QWidget* in, const QString& text) {
  for (QPushButton* b : in->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

TEST(Dialogs, PasswordPromptWarnsWhileCapsLockIsOn) {
  // The test drives the Caps Lock state with key events alone, so a display that reports a real
  // state would interfere.
  if (PlatformCapsLock()) GTEST_SKIP() << "the display reports the real Caps Lock state";
  TQtVaultUI ui;
  // AskPassword blocks in the dialog's own event loop, so this zero-delay timer runs only once
  // that loop is running and the dialog is the active modal widget.
  QTimer::singleShot(0, [] {
    QWidget* d = QApplication::activeModalWidget();
    ASSERT_NE(d, nullptr);
    auto* box = dynamic_cast<TPasswordBox*>(d->findChild<QLineEdit*>());
    auto* caps = d->findChild<QLabel*>("capsWarning");
    ASSERT_TRUE(box && caps);
    EXPECT_EQ(caps->text(), "CAPS lock key is on!");
    EXPECT_FALSE(caps->isVisible());
    // Capital letters typed without Shift are taken as a sign that Caps Lock is on.
    QTest::keyClicks(box, "AB");  // capitals without Shift
    EXPECT_TRUE(caps->isVisible());
    QTest::keyClick(box, 'c');
    EXPECT_FALSE(caps->isVisible());
    QTest::keyClick(box, 'D', Qt::ShiftModifier);
    EXPECT_FALSE(caps->isVisible());
    // Pressing the Caps Lock key itself turns the warning on again after the lower-case 'c' and
    // the shifted 'D' turned it off.
    QTest::keyClick(box, Qt::Key_CapsLock);
    EXPECT_TRUE(caps->isVisible());
    QTest::keyClick(box, 'e', Qt::ShiftModifier);  // Caps Lock with Shift gives lower case
    EXPECT_TRUE(caps->isVisible());
    QTest::mouseClick(Button(d, "Ok"), Qt::LeftButton);
  });
  // The five clicks A, B, c, D, e leave "ABcDe" in the box, and Ok returns that text.
  EXPECT_EQ(ui.AskPassword(" Program access PASSWORD: /tmp/v", "A1B2-C3D4"), std::optional<std::string>("ABcDe"));
}

// Shows the wait window over a visible main window and checks its progress value, Background Mode
// and Abort.
TEST(Dialogs, WaitWindowShowsProgressGoesToTheBackgroundAndObeysAbort) {
  QWidget main;
  main.show();
  TQtEngineUI port;
  port.SetParent(&main);
  port.ShowWait("Repairing Database...");
  QDialog* wait = port.WaitDialog();
  ASSERT_NE(wait, nullptr);
  EXPECT_TRUE(wait->isVisible());
  EXPECT_EQ(wait->windowTitle(), "Please Wait...");
  EXPECT_EQ(wait->findChild<QLabel*>()->text(), "Repairing Database...");
  port.UpdateWait(30);
  EXPECT_EQ(wait->findChild<QProgressBar*>()->value(), 30);
  EXPECT_FALSE(port.WaitAborted());

  // Background Mode hides the wait window and minimizes its parent; restoring the parent and
  // processing events makes the wait window visible again.
  QTest::mouseClick(Button(wait, "Background Mode"), Qt::LeftButton);
  EXPECT_FALSE(wait->isVisible());
  EXPECT_TRUE(main.isMinimized());
  main.showNormal();
  QCoreApplication::processEvents();
  EXPECT_TRUE(wait->isVisible());
  EXPECT_FALSE(port.WaitAborted());

  // Abort only sets the flag; the window stays until HideWait, which removes it, so WaitDialog
  // returns nullptr afterwards.
  QTest::mouseClick(Button(wait, "Abort"), Qt::LeftButton);
  EXPECT_TRUE(port.WaitAborted());
  port.HideWait();
  EXPECT_EQ(port.WaitDialog(), nullptr);

  // A new job starts with a fresh Abort.
  port.ShowWait("Changing Database Password...");
  // Each ShowWait clears the abort flag left over from the previous job.
  EXPECT_FALSE(port.WaitAborted());
  port.HideWait();
}

}  // namespace
