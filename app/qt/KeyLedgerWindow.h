// The Key Ledger main window: three tabs over the vault logic. The window
// holds no vault rules; every command calls a handler of TKeyLedger.
#pragma once
#include <QAbstractTableModel>
#include <QMainWindow>
#include <map>
#include <memory>
#include <string>

#include "KeyLedger.h"
#include "VaultRowModel.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QStackedWidget;
class QTabWidget;
class QTableView;
class QTimer;
class QTableWidget;

namespace passvlt {

class TWindowReportPort;
class TWindowExtras;

// The record list for a QTableView, read through the logic's row model.
class TRecordTableModel : public QAbstractTableModel {
 public:
  explicit TRecordTableModel(TKeyLedger& ledger, QObject* parent = nullptr);
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  TVaultRowModel& Rows() { return *rows_; }
  void Reset();

 private:
  TKeyLedger& ledger_;
  std::unique_ptr<TVaultRowModel> rows_;
  bool resetPending_ = false;
};

class TKeyLedgerWindow : public QMainWindow {
 public:
  TKeyLedgerWindow(TVaultUI& ui, TVaultPlatform& platform, const std::string& folder);
  ~TKeyLedgerWindow() override;

  // Start-up (with the first run when there is no vault); false when the
  // program is to end.
  bool Start();
  TKeyLedger& Ledger() { return *ledger_; }
  // The Reports commands and their preview.
  TWindowReportPort& Reports() { return *reports_; }

  // The parts tests and screenshots reach.
  QTabWidget* Tabs = nullptr;
  QTableView* Grid = nullptr;
  TRecordTableModel* Model = nullptr;
  QLineEdit* FindBox = nullptr;
  QLabel* FilterLabel = nullptr;
  QPushButton *GoButton = nullptr, *NextButton = nullptr, *FilterButton = nullptr, *ShowAllButton = nullptr;
  QPushButton *AddButton = nullptr, *SaveButton = nullptr, *DeleteButton = nullptr, *ToggleButton = nullptr;
  QPushButton *ExitButton = nullptr, *ListButton = nullptr;
  QCheckBox* SaveDesktopBox = nullptr;
  QStackedWidget* ServicesStack = nullptr;  // the grid, or the record panel over it
  QWidget* RecordPanel = nullptr;
  QStackedWidget* AdminStack = nullptr;  // locked text, or the admin controls
  QTableWidget* SetUpList = nullptr;
  QCheckBox *AllowSymbols = nullptr, *AllowNumbers = nullptr;
  TWindowExtras* Extras = nullptr;  // clipboard clear, idle lock, health, import, export
  QLabel* PanelStrength = nullptr;
  // The record panel's one-time code: shown while the Description holds a
  // key URI, refreshed each second by OneTimeCodeTimer.
  QWidget* PanelCodeRow = nullptr;
  QLabel *PanelCode = nullptr, *PanelCodeSeconds = nullptr;
  QPushButton* PanelCodeCopy = nullptr;
  QTimer* OneTimeCodeTimer = nullptr;
  void RefreshOneTimeCode();

  // Commands as the menus and buttons run them.
  void ShowRecordPanel(bool show);
  void RefreshAll();
  void CopyCurrentPassword();
  void CopyCurrentUserName();
  void FilterCategoryOfCurrent();
  void LockVault();
  void ChooseCategoryFilter();
  // The selection panel: a click on a picture gives the record its password.
  void SelectPasswordByPicture();

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* BuildServicesTab();
  QWidget* BuildRecordPanel();
  QWidget* BuildAdminTab();
  QWidget* BuildSetUpTab();
  void BuildMenus();
  void OnTabChanged(int index);
  void SyncSelection();
  void ApplyLines();
  void LoadRecordPanel();
  void SaveRecordPanel();
  void LoadAdmin();
  void SaveAdmin();
  void ChangePasswords();
  void SetLocation();
  void CreateStore();
  void LoadSetUp();
  void UpdateButtons();

  TVaultUI& ui_;
  std::unique_ptr<TKeyLedger> ledger_;
  std::unique_ptr<TWindowReportPort> reports_;
  int shownTab_ = 0;
  bool exiting_ = false;
  QLabel* infoPanel_ = nullptr;
  // Record panel boxes by field name.
  std::map<std::string, QLineEdit*> panelBoxes_;
  QComboBox* panelCategory_ = nullptr;
  QPlainTextEdit* panelMemo_ = nullptr;
  QLabel* panelPicture_ = nullptr;
  // Admin boxes.
  QLineEdit *adminProgram_ = nullptr, *adminData_ = nullptr, *adminQuestion_ = nullptr, *adminAnswer_ = nullptr;
  QLineEdit *adminLocation_ = nullptr, *adminMachines_ = nullptr;
  QLabel* adminKeys_ = nullptr;  // which key derivation each vault file uses
  QSpinBox* adminDays_ = nullptr;
};

}  // namespace passvlt
