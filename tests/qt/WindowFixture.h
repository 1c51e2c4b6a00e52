// A Key Ledger window after a first run on a fresh vault, its dialogs
// answered through the scripted port; shared by the window's test files.
#pragma once
#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <memory>

#include "KeyLedgerWindow.h"
#include "ScriptedPorts.h"
#include "TestSupport.h"

namespace passvlt {

class TWindowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ui.newVault = TVaultUI::TNewVault{"pw", "pw", "Pet?", "Rex", 30};
    ui.passwords = {"pw"};
    w = std::make_unique<TKeyLedgerWindow>(ui, platform, dir.file("vault"));
    ASSERT_TRUE(w->Start());
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  }
  void TearDown() override {
    if (w) w->close();
  }
  // Lets the window catch up with what changed (queued work, deleted editors).
  static void Settle() {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  QAction* MenuAction(const QString& menu, const QString& item) {
    for (QAction* m : w->menuBar()->actions())
      if (m->text().remove('&') == menu)
        for (QAction* a : m->menu()->actions())
          if (a->text() == item) return a;
    return nullptr;
  }
  orbtest::TempDir dir;
  TScriptUI ui;
  TFakePlatform platform;
  std::unique_ptr<TKeyLedgerWindow> w;
};

}  // namespace passvlt
