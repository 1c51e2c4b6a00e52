// The window's password-manager comforts: the clipboard's timed clear, the
// idle lock, the health view, CSV import with its preview, the export of
// the whole vault and the settings dialog.
#pragma once
#include <QObject>
#include <QString>
#include <string>

#include "KeyLedger.h"
#include "VaultSettings.h"

class QDialog;
class QMenu;
class QTimer;
class QWidget;

namespace passvlt {

class TKeyLedgerWindow;

class TWindowExtras : public QObject {
 public:
  TWindowExtras(TKeyLedgerWindow& window, TKeyLedger& ledger, TVaultUI& ui);
  ~TWindowExtras() override;

  void AddMenus(QMenu* file, QMenu* filter);
  // Reads passvlt.conf from the vault folder and applies it.
  void LoadSettings();
  void ApplySettings();
  TVaultSettings Settings;

  // Lock: an open cell editor is committed and the idle timer stops; Resume
  // starts it again once the vault is open.
  void BeforeLock();
  void Resume();
  // The idle time ran out: the window locks.
  void OnIdle();
  QTimer* IdleTimer = nullptr;

  void ShowHealth();
  // Plans the file, shows the preview and imports on OK.
  void ImportFile(const QString& path);
  // The preview: what will be added and what is a duplicate; OK imports.
  static QDialog* BuildImportPreview(const TImportPlan& plan, const QString& file, QWidget* parent);
  void ExportAll();
  void EditSettings();
  // In the health view the record panel names the record's problems.
  void ShowPanelHealth(const std::string& service, const std::string& userName);
  // "Strength: Fair, 52 bits" with the colour of its step.
  static QString StrengthHtml(const std::string& password);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  TKeyLedgerWindow& window_;
  TKeyLedger& ledger_;
  TVaultUI& ui_;
  QTimer* clipboardTimer_ = nullptr;
};

}  // namespace passvlt
