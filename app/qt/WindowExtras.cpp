// Menus, timers and dialogs of the window's extras; every rule lives in the
// vault logic.
#include "WindowExtras.h"

#include <QAbstractItemDelegate>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFileDialog>
#include <QFormLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTableView>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <filesystem>

#include "KeyLedgerWindow.h"
#include "VaultStrength.h"

namespace passvlt {

namespace {

// Converts text with QString::fromStdString, as the other Qt files do.
QString Q(const std::string& s) { return QString::fromStdString(s); }

// The step is clamped before indexing, so step 7 takes the last colour and -1 the first. Only
// these five entries exist.
const char* StepColour(int step) {
  static const char* colours[] = {"#b00020", "#d35400", "#b7950b", "#2e7d32", "#1b5e20"};
  return colours[std::clamp(step, 0, 4)];
}

}  // namespace

TWindowExtras::TWindowExtras(TKeyLedgerWindow& window, TKeyLedger& ledger, TVaultUI& ui)
    : QObject(&window), window_(window), ledger_(ledger), ui_(ui) {
  IdleTimer = new QTimer(this);
  // The idle timer is single-shot. ApplySettings sets its interval and decides whether it runs.
  IdleTimer->setSingleShot(true);
  QObject::connect(IdleTimer, &QTimer::timeout, this, [this] { OnIdle(); });
  // The clear is due within half a second of its time.
  clipboardTimer_ = new QTimer(this);
  clipboardTimer_->setInterval(500);
  QObject::connect(clipboardTimer_, &QTimer::timeout, this, [this] { ledger_.Clipboard.Tick(); });
  // This timer runs from construction onward whatever the settings are. Clipboard.Tick is called
  // every half second.
  clipboardTimer_->start();
  // An application-wide filter sees input to every widget, dialogs included, so activity anywhere
  // restarts the idle countdown. The destructor removes it.
  qApp->installEventFilter(this);
}

TWindowExtras::~TWindowExtras() { qApp->removeEventFilter(this); }

void TWindowExtras::AddMenus(QMenu* file, QMenu* filter) {
  // New actions go in front of the menu's current first action. A null `first` appends them.
  QAction* first = file->actions().isEmpty() ? nullptr : file->actions().first();
  const auto add = [&](const char* text, const std::function<void()>& f) {
    auto* a = new QAction(text, file);
    QObject::connect(a, &QAction::triggered, this, f);
    // Each action is inserted before the same `first`, so the menu reads Import CSV, Export All,
    // Settings, a separator, and then the earlier items.
    file->insertAction(first, a);
  };
  add("Import CSV...", [this] {
    const QString path = QFileDialog::getOpenFileName(&window_, "Import CSV", QString(), "CSV files (*.csv);;All files (*)");
    if (!path.isEmpty()) ImportFile(path);
  });
  add("Export All...", [this] { ExportAll(); });
  add("Settings...", [this] { EditSettings(); });
  file->insertSeparator(first);
  filter->addSeparator();
  filter->addAction("Password Health", this, [this] { ShowHealth(); });
}

void TWindowExtras::LoadSettings() {
  Settings = TVaultSettings::Load(ledger_.State.ProgramFolder);
  ApplySettings();
}

void TWindowExtras::ApplySettings() {
  ledger_.ClipboardSeconds = Settings.ClipboardSeconds;
  // Minutes become milliseconds: 15 gives 900000. A running timer restarts with the full interval.
  IdleTimer->setInterval(Settings.IdleLockMinutes * 60 * 1000);
  if (Settings.IdleLock) IdleTimer->start();
  else IdleTimer->stop();
}

bool TWindowExtras::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
    case QEvent::MouseMove:
    case QEvent::Wheel:
      // Only an active timer is restarted, so a stopped one (idle lock off, or after BeforeLock)
      // stays stopped. start(ms) also resets the interval to the setting, which undoes the
      // one-second retry in OnIdle.
      if (IdleTimer->isActive()) IdleTimer->start(Settings.IdleLockMinutes * 60 * 1000);
      break;
    default:
      break;
  }
  // The event is always passed on and never consumed.
  return QObject::eventFilter(watched, event);
}

void TWindowExtras::BeforeLock() {
  // The timer is stopped so it cannot fire while locked. Resume starts it again through
  // ApplySettings.
  IdleTimer->stop();
  // A cell being edited is an unposted edit too.
  QTableView* grid = window_.Grid;
  if (QWidget* editor = QApplication::focusWidget(); grid && editor && grid->viewport()->isAncestorOf(editor))
    emit grid->itemDelegate()->commitData(editor);
}

void TWindowExtras::Resume() {
  ApplySettings();
}

void TWindowExtras::OnIdle() {
  if (!window_.isVisible()) return;
  // A dialog of ours is open (its own loop is running): lock once it closes.
  if (QApplication::activeModalWidget()) {
    // While a modal widget is open, the check is retried every second. Input in the meantime
    // resets it to the full interval.
    IdleTimer->start(1000);
    return;
  }
  window_.LockVault();
}

void TWindowExtras::ShowHealth() {
  window_.Tabs->setCurrentIndex(0);
  window_.ShowRecordPanel(false);
  ledger_.HealthViewClick();
  window_.RefreshAll();
}

QDialog* TWindowExtras::BuildImportPreview(const TImportPlan& plan, const QString& file, QWidget* parent) {
  auto* d = new QDialog(parent);
  d->setWindowTitle("Import CSV");
  auto* layout = new QVBoxLayout(d);
  // The file name is escaped because the label is rich text.
  auto* intro = new QLabel(QString("<b>%1</b><br>%2 record(s) will be added; %3 duplicate(s) of records already in the "
                                   "vault will be skipped. Nothing is added until you click Import.")
                               .arg(file.toHtmlEscaped())
                               .arg(plan.ToAdd())
                               .arg(plan.Duplicates()),
                           d);
  intro->setWordWrap(true);
  layout->addWidget(intro);
  // There is one row per planned record, duplicates included, greyed and marked as skipped.
  auto* list = new QTableWidget(static_cast<int>(plan.Records.size()), 5, d);
  list->setHorizontalHeaderLabels({"Line", "Action", "Service", "User Name", "CAT"});
  list->verticalHeader()->setVisible(false);
  list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list->setSelectionMode(QAbstractItemView::NoSelection);
  list->setFocusPolicy(Qt::NoFocus);
  int row = 0;
  for (const TImportRecord& r : plan.Records) {
    const QString cells[] = {QString::number(r.Line), r.Duplicate ? "duplicate: skipped" : "add", Q(r.Service),
                             Q(r.UserName), Q(r.Category)};
    for (int c = 0; c < 5; ++c) {
      auto* item = new QTableWidgetItem(cells[c]);
      if (r.Duplicate) item->setForeground(QColor("#808080"));
      list->setItem(row, c, item);
    }
    ++row;
  }
  list->setColumnWidth(0, 50);
  list->setColumnWidth(1, 130);
  list->setColumnWidth(2, 200);
  list->setColumnWidth(3, 200);
  list->horizontalHeader()->setStretchLastSection(true);
  layout->addWidget(list, 1);
  auto* buttons = new QDialogButtonBox(d);
  QPushButton* ok = buttons->addButton(QString("Import %1").arg(plan.ToAdd()), QDialogButtonBox::AcceptRole);
  // Import is disabled when nothing would be added.
  ok->setEnabled(plan.ToAdd() > 0);
  buttons->addButton(QDialogButtonBox::Cancel);
  QObject::connect(buttons, &QDialogButtonBox::accepted, d, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, d, &QDialog::reject);
  layout->addWidget(buttons);
  d->resize(720, 440);
  return d;
}

void TWindowExtras::ImportFile(const QString& path) {
  // The first attempt uses an empty mapping. A header error can fill it and restart the loop.
  std::map<std::string, std::string> mapping;
  TImportPlan plan;
  for (;;) {
    try {
      plan = PlanImportFile(path.toStdString(), mapping);
      break;
    } catch (const EImportError& e) {
      // Without a header the known layouts use, the user may name the columns.
      const bool header = e.Line == 1 && std::string(e.what()).find("header") != std::string::npos;
      if (header) {
        bool ok = false;
        const QString text = QInputDialog::getText(
            &window_, "Import CSV",
            QString::fromStdString(e.what()) + "\n\nName the columns as FIELD=COLUMN, for example\n"
                                               "service=Site,user=Login,password=Secret (fields: service, user, "
                                               "password, url, notes, category):",
            QLineEdit::Normal, QString(), &ok);
        // A cancelled or blank answer returns without a message. A mapping that fails to parse
        // shows its error and returns.
        if (ok && !text.trimmed().isEmpty()) {
          try {
            mapping = ParseMappingText(text.toStdString());
            // The file is planned again with the new mapping, and another header error asks once
            // more.
            continue;
          } catch (const std::exception& m) {
            ui_.ShowMessage(m.what());
          }
        }
        return;
      }
      ui_.ShowMessage(std::string(e.what()) + "\nNothing was imported.");
      return;
    } catch (const std::exception& e) {
      ui_.ShowMessage(std::string(e.what()) + "\nNothing was imported.");
      return;
    }
  }
  // Duplicates are marked before the preview, so its counts and grey rows reflect the vault.
  ledger_.MarkDuplicates(plan);
  // unique_ptr deletes the dialog once exec returns, on either answer.
  std::unique_ptr<QDialog> preview(BuildImportPreview(plan, path, &window_));
  if (preview->exec() != QDialog::Accepted) return;
  const int added = ledger_.ImportRecords(plan);
  window_.RefreshAll();
  // A negative count from ImportRecords shows no message.
  if (added >= 0) ui_.ShowMessage("Imported " + std::to_string(added) + " record(s).");
}

void TWindowExtras::ExportAll() {
  // Cancel is the default button, and only Yes goes on.
  if (QMessageBox::warning(&window_, "Export All",
                           "The exported file is NOT encrypted: anyone who can read it sees every password.\n\n"
                           "Keep it on a device you control and delete it when you no longer need it. Continue?",
                           QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel) != QMessageBox::Yes)
    return;
  const QString path = QFileDialog::getSaveFileName(&window_, "Export All", "passvlt-export.csv",
                                                    "CSV files (*.csv)", nullptr, QFileDialog::DontConfirmOverwrite);
  if (path.isEmpty()) return;
  // The save dialog was told not to ask about overwriting, so an existing file is refused here.
  if (std::filesystem::exists(path.toStdString())) {
    ui_.ShowMessage(path.toStdString() + " exists; export writes a new file only.");
    return;
  }
  if (ledger_.ExportAllClick(path.toStdString())) ui_.ShowMessage("Every record was exported to " + path.toStdString() + ".");
}

void TWindowExtras::EditSettings() {
  QDialog d(&window_);
  d.setWindowTitle("Settings");
  auto* form = new QFormLayout(&d);
  auto* seconds = new QSpinBox(&d);
  seconds->setRange(0, 3600);
  seconds->setSuffix(" s");
  // The value 0 is shown as this text instead of "0 s".
  seconds->setSpecialValueText("only on lock and exit");
  seconds->setValue(Settings.ClipboardSeconds);
  form->addRow("Clear a copied password after:", seconds);
  auto* idle = new QCheckBox("Lock when idle", &d);
  idle->setChecked(Settings.IdleLock);
  auto* minutes = new QSpinBox(&d);
  minutes->setRange(1, 1440);
  minutes->setSuffix(" min");
  minutes->setValue(Settings.IdleLockMinutes);
  // The checkbox takes the row's label place, with the minutes box beside it.
  form->addRow(idle, minutes);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &d);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &d, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &d, &QDialog::reject);
  form->addRow(buttons);
  if (d.exec() != QDialog::Accepted) return;
  Settings.ClipboardSeconds = seconds->value();
  Settings.IdleLock = idle->isChecked();
  Settings.IdleLockMinutes = minutes->value();
  // A failed save shows its error, but the new values still apply in memory below.
  try {
    Settings.Save(ledger_.State.ProgramFolder);
  } catch (const std::exception& e) {
    ui_.ShowMessage(e.what());
  }
  ApplySettings();
}

void TWindowExtras::ShowPanelHealth(const std::string& service, const std::string& userName) {
  const std::string problems = ledger_.HealthProblems(service, userName);
  // A "To fix" line is added under the current strength text only when HealthProblems returns
  // something. It is escaped for the rich-text label.
  if (!problems.empty())
    window_.PanelStrength->setText(window_.PanelStrength->text() + "<br><b>To fix:</b> " + Q(problems).toHtmlEscaped());
}

QString TWindowExtras::StrengthHtml(const std::string& password) {
  // An empty password gives an empty string, so no strength line shows.
  if (password.empty()) return {};
  const TStrength s = EstimateStrength(password);
  // The colour comes from the step: step 0 gives "#b00020", and step 4 or more gives "#1b5e20".
  return QString("<span style='color:%1'>Strength: %2</span>").arg(StepColour(s.Step), Q(s.Text()));
}

}  // namespace passvlt
