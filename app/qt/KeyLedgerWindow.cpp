// The Key Ledger window: tabs, grid, record panel, menus and shortcuts, each
// wired to a handler of the vault logic.
#include "KeyLedgerWindow.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <array>
#include <filesystem>

#include "PassVLTVersion.h"
#include "ReportPreview.h"
#include "VaultStrength.h"
#include "VaultTotp.h"
#include "VaultUtil.h"
#include "WindowExtras.h"
#include "orb/ORBText.h"
#include "orb/ORBVariant.h"

namespace passvlt {

namespace {

// Converts a std::string to a QString, reading its bytes as UTF-8.
QString Q(const std::string& s) { return QString::fromStdString(s); }

// Start widths in pixels for the grid's eight columns, indexed by column number in
// BuildServicesTab. The password column stays fixed at its width and column 3 stretches, so only
// the others keep these values after a resize.
constexpr int kColumnWidths[] = {200, 150, 120, 240, 90, 90, 100, 44};
// The four generated-password lengths. Position i in this array stands for the column pair i*2 and
// i*2+1 in the picture lists, and for the suffix i+1 of the "PD" and "SPW" fields, so index 2
// means length 16, columns 4 and 5, and SPW3.
constexpr std::array<int, 4> kLengths = {8, 12, 16, 24};

// The picture of a generated password's length in the current row of `t`.
QPixmap PictureOf(const orb::TORBTable& t, int length) {
  // The picture is stored as raw bytes in a field of the current row. The field for each length
  // comes from the ledger.
  const std::string bytes = t.FieldByName(TKeyLedger::PictureField(length)).AsString();
  QPixmap pm;
  // loadFromData works out the image format from the bytes. On empty or unreadable data the pixmap
  // stays null, and every caller checks isNull before using it.
  pm.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<uint>(bytes.size()));
  return pm;
}

// Moves a table to its first, prior, next or last record.
void Move(orb::TORBTable& t, int kind) {
  // Kinds 0 to 2 pick first, prior and next. Any other value, 3 included, goes to the last record.
  if (kind == 0) t.First();
  else if (kind == 1) t.Prior();
  else if (kind == 2) t.Next();
  else t.Last();
}

// Formats a date field with the current date format, or gives an empty string for a null field.
std::string ShortDate(const orb::TField& f) {
  if (f.IsNull()) return "";
  int y, m, d;
  // The whole-day part of the stored date-time is shifted by the epoch offset into a day number,
  // which is then split into year, month and day.
  orb::DecodeDayNumber(static_cast<int32_t>(f.AsDateTime()) + orb::kDateTimeEpochDay, &y, &m, &d);
  return orb::TORBDateFormats::Current().FormatDate(y, m, d);
}

}  // namespace

// ---- the grid's model ----------------------------------------------------------

TRecordTableModel::TRecordTableModel(TKeyLedger& ledger, QObject* parent)
    : QAbstractTableModel(parent), ledger_(ledger), rows_(std::make_unique<TVaultRowModel>(ledger)) {
  // Every change the row model reports is turned into a single queued reset of this model.
  rows_->OnChanged = [this] { Reset(); };
}

void TRecordTableModel::Reset() {
  // Changes arrive in bursts and often while the view is inside a call of
  // ours (an editor committing): reset once, after the call returned.
  if (resetPending_) return;
  // The flag makes a burst of calls collapse into one queued reset. Three changes during one
  // editor commit queue the lambda once, and the second and third calls return above.
  resetPending_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        // The flag is cleared before the reset runs, so a change raised while the view reloads
        // queues a fresh reset instead of being lost.
        resetPending_ = false;
        beginResetModel();
        endResetModel();
      },
      Qt::QueuedConnection);
}

int TRecordTableModel::rowCount(const QModelIndex& parent) const {
  // A flat table: only the invisible root has rows, and no cell has children.
  return parent.isValid() ? 0 : rows_->RowCount();
}

int TRecordTableModel::columnCount(const QModelIndex& parent) const {
  // The column count comes from the row model's column list, so titles, fields and widths all
  // follow that list's order.
  return parent.isValid() ? 0 : static_cast<int>(TVaultRowModel::Columns().size());
}

QVariant TRecordTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  if (role == Qt::DisplayRole || role == Qt::EditRole) {
    // With passwords hidden, the editor of the password column opens empty, so editing it does not
    // bring the stored value into a text box.
    if (role == Qt::EditRole && index.column() == TVaultRowModel::kPasswordColumn && !ledger_.PasswordsShown) return QString();
    // Display and edit text both come from the row model's cell text for this row and column.
    QString text = Q(rows_->CellText(index.row(), index.column()));
    // One line per row shows the first line of a longer text.
    if (role == Qt::DisplayRole && ledger_.State.LinesSetting == "1" && text.contains('\n'))
      text = text.left(text.indexOf('\n')) + QString::fromUtf8(" \u2026");
    // With the lines setting at "1", a cell holding "abc\ndef" shows as "abc …". The edit role
    // always gets the full text.
    return text;
  }
  if (role == Qt::ToolTipRole) {
    // The tooltip lists the health problems found for the texts of columns 0 and 1 of this row. An
    // empty answer gives no tooltip.
    const std::string problems = ledger_.HealthProblems(rows_->CellText(index.row(), 0), rows_->CellText(index.row(), 1));
    return problems.empty() ? QVariant() : QVariant(Q(problems));
  }
  // Columns 4 and 7 are centred. Every other column is left-aligned, and all cells align to the
  // top so wrapped rows read from their first line.
  if (role == Qt::TextAlignmentRole && (index.column() == 4 || index.column() == 7))
    return QVariant(Qt::AlignHCenter | Qt::AlignTop);
  if (role == Qt::TextAlignmentRole) return QVariant(Qt::AlignLeft | Qt::AlignTop);
  // The first two columns are bold.
  if (role == Qt::FontRole && index.column() <= 1) {
    QFont f;
    f.setBold(true);
    return f;
  }
  if (role == Qt::FontRole && index.column() == TVaultRowModel::kPasswordColumn)
    return QFontDatabase::systemFont(QFontDatabase::FixedFont);
  return {};
}

QVariant TRecordTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole) return {};
  if (orientation == Qt::Horizontal) return Q(TVaultRowModel::Columns()[static_cast<size_t>(section)].Title);
  // The vertical header shows the marker only on the section equal to the row model's current row.
  // When the current row is -1, no section matches and every header is blank.
  return section + 1 == rows_->CurrentRow() + 1 ? QString::fromUtf8("\u25B6") : QString();
}

Qt::ItemFlags TRecordTableModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags f = QAbstractTableModel::flags(index);
  // A selection kept across a queued reset asks about indexes that are gone.
  if (!index.isValid()) return f;
  // Columns with an empty field name are never editable.
  const std::string& field = TVaultRowModel::Columns()[static_cast<size_t>(index.column())].Field;
  // A cell is editable only when it has a field, when it is not the password column with passwords
  // hidden, and when the row model does not mask it.
  if (!field.empty() && (index.column() != TVaultRowModel::kPasswordColumn || ledger_.PasswordsShown) &&
      !rows_->CellMasked(index.row(), index.column()))
    f |= Qt::ItemIsEditable;
  return f;
}

bool TRecordTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  // Only edits from an editor are written. Other roles and stale indexes are refused.
  if (role != Qt::EditRole || !index.isValid()) return false;
  const std::string& field = TVaultRowModel::Columns()[static_cast<size_t>(index.column())].Field;
  if (field.empty()) return false;
  // The ledger decides whether the text is accepted. The view is redrawn through the row model's
  // change callback, not here.
  return ledger_.EditCell(index.row(), field, value.toString().toStdString());
}

// ---- the window ----------------------------------------------------------------

TKeyLedgerWindow::TKeyLedgerWindow(TVaultUI& ui, TVaultPlatform& platform, const std::string& folder)
    : ui_(ui),
      ledger_(std::make_unique<TKeyLedger>(ui, platform, folder)),
      reports_(std::make_unique<TWindowReportPort>(*ledger_, this)) {
  // The tabs are built before TWindowExtras and the menus, because BuildMenus uses the grid and
  // the services buttons and hands menus to Extras.
  setWindowTitle("Key Ledger");
  resize(1180, 720);
  Tabs = new QTabWidget(this);
  Tabs->addTab(BuildServicesTab(), "Services");
  Tabs->addTab(BuildAdminTab(), "Admin");
  Tabs->addTab(BuildSetUpTab(), "Set Up");
  setCentralWidget(Tabs);
  // Extras must exist before BuildMenus, which calls Extras->AddMenus.
  Extras = new TWindowExtras(*this, *ledger_, ui_);
  BuildMenus();
  // Connected only after the three tabs were added, so adding the first tab does not run
  // OnTabChanged before the ledger is started.
  QObject::connect(Tabs, &QTabWidget::currentChanged, this, [this](int i) { OnTabChanged(i); });
}

TKeyLedgerWindow::~TKeyLedgerWindow() {
  // The view goes before the model it reads and the ledger the model reads.
  delete Tabs;
  // Tabs is cleared after deletion; the pages and widgets inside it were deleted with it.
  Tabs = nullptr;
}

// Returns false when no vault could be opened or created, or when the ledger ended the session.
// Returns true once the window has been filled from the opened vault.
bool TKeyLedgerWindow::Start() {
  TKeyLedger& v = *ledger_;
  // FormCreate reports how startup went. With no vault yet, one is created and startup runs a
  // second time against it.
  TKeyLedger::TStartup started = v.FormCreate();
  if (started == TKeyLedger::TStartup::NoVault) {
    if (!v.CreateVault()) return false;
    started = v.FormCreate();
  }
  // Another PassVLT has the vault: the ledger has said so; this window ends.
  if (started == TKeyLedger::TStartup::Ended || started == TKeyLedger::TStartup::InUse || v.Ended()) return false;
  infoPanel_->setText(Q("User: " + v.State.UserName + "\nComputer: " + v.State.MachineId + "\nWorkStation: " +
                        v.State.ComputerName));
  // setChecked emits toggled, which writes the same value back into State.SaveDesktop.
  SaveDesktopBox->setChecked(v.State.SaveDesktop);
  // The grid is refreshed before Extras loads its settings.
  RefreshAll();
  Extras->LoadSettings();
  return true;
}

QWidget* TKeyLedgerWindow::BuildServicesTab() {
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  // Top bar: logo with the information panel, find, filters.
  auto* top = new QHBoxLayout;
  auto* logo = new QPushButton("PassVLT", page);
  logo->setFlat(true);
  logo->setStyleSheet("font-weight: bold; color: #1f4e8c");
  logo->setToolTip("Show or hide the information panel");
  infoPanel_ = new QLabel(page);
  infoPanel_->setVisible(false);
  // The logo button shows or hides the user, computer and workstation lines filled in by Start.
  QObject::connect(logo, &QPushButton::clicked, this, [this] { infoPanel_->setVisible(!infoPanel_->isVisible()); });
  top->addWidget(logo);
  top->addWidget(infoPanel_);
  FindBox = new QLineEdit(page);
  FindBox->setPlaceholderText("* to include CAT search");
  FindBox->setClearButtonEnabled(true);
  FindBox->setMinimumWidth(240);
  GoButton = new QPushButton("Go", page);
  GoButton->setToolTip("Find search");
  NextButton = new QPushButton("Next", page);
  NextButton->setToolTip("find next record matching key");
  FilterButton = new QPushButton("X", page);
  FilterButton->setToolTip("Filter records for this search key");
  ShowAllButton = new QPushButton("Show All", page);
  ShowAllButton->setToolTip("Clear FILTERs");
  FilterLabel = new QLabel("...", page);
  FilterLabel->setStyleSheet("color: #c00000; font-weight: bold");
  top->addWidget(FindBox);
  for (QPushButton* b : {GoButton, NextButton, FilterButton, ShowAllButton}) top->addWidget(b);
  top->addWidget(FilterLabel, 1);
  layout->addLayout(top);

  ServicesStack = new QStackedWidget(page);
  // Model is parented to the grid, so the grid owns it, while its rows read the ledger that this
  // window owns.
  Grid = new QTableView(ServicesStack);
  Model = new TRecordTableModel(*ledger_, Grid);
  Grid->setModel(Model);
  Grid->setSelectionBehavior(QAbstractItemView::SelectRows);
  // One row at a time is selected, matching the single current record of the ledger's table.
  Grid->setSelectionMode(QAbstractItemView::SingleSelection);
  // Editing starts on a double click or the edit key, not on a single click, so a plain click only
  // moves the current row.
  Grid->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
  Grid->setWordWrap(true);
  Grid->setAlternatingRowColors(true);
  Grid->horizontalHeader()->setSectionsClickable(true);
  Grid->horizontalHeader()->setHighlightSections(false);
  Grid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  Grid->verticalHeader()->setDefaultAlignment(Qt::AlignCenter);
  Grid->verticalHeader()->setMinimumWidth(18);
  Grid->verticalHeader()->setToolTip("Click: the record panel. Ctrl+click: copy the password");
  for (int c = 0; c < 8; ++c) Grid->setColumnWidth(c, kColumnWidths[c]);
  Grid->horizontalHeader()->setSectionResizeMode(TVaultRowModel::kPasswordColumn, QHeaderView::Fixed);
  Grid->horizontalHeader()->setSectionResizeMode(3, QHeaderView::Stretch);
  Grid->horizontalHeader()->setStretchLastSection(false);
  // The password column starts hidden. RefreshAll and the Toggle button later set it from
  // PasswordsShown.
  Grid->setColumnHidden(TVaultRowModel::kPasswordColumn, true);
  Grid->setContextMenuPolicy(Qt::CustomContextMenu);
  // Mouse presses on the cells go through eventFilter first, so Ctrl or Alt clicks on a category
  // can be caught before the view selects or edits.
  Grid->viewport()->installEventFilter(this);
  Grid->verticalHeader()->viewport()->installEventFilter(this);
  ServicesStack->addWidget(Grid);
  RecordPanel = BuildRecordPanel();
  ServicesStack->addWidget(RecordPanel);
  layout->addWidget(ServicesStack, 1);

  // The grid and the ledger each drive the other's current row. A row picked in the grid moves the
  // ledger here, and a move in the ledger comes back through OnScrolled to SyncSelection, which
  // blocks this signal so the two do not call each other in a loop.
  QObject::connect(Grid->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
                   [this](const QModelIndex& now) {
                     if (now.isValid()) ledger_->GoToRow(now.row());
                   });
  Model->Rows().OnScrolled = [this] { SyncSelection(); };
  // After each reset the selection is set again from the ledger's row, and the find buttons are
  // brought in line with the ledger.
  QObject::connect(Model, &QAbstractItemModel::modelReset, this, [this] {
    SyncSelection();
    UpdateButtons();
  });
  QObject::connect(Grid->horizontalHeader(), &QHeaderView::sectionClicked, this, [this](int c) {
    // A click on a column title passes that column's field name to the ledger. For a column
    // without a field, the name is empty.
    ledger_->XDBGrid1TitleClick(TVaultRowModel::Columns()[static_cast<size_t>(c)].Field);
  });
  // A click on a row indicator with Ctrl or Alt held copies that row's password. A plain click
  // opens or closes the record panel, as the ledger's PanelVisible says.
  QObject::connect(Grid->verticalHeader(), &QHeaderView::sectionClicked, this, [this](int row) {
    ledger_->GoToRow(row);
    const bool copy = (QApplication::keyboardModifiers() & (Qt::AltModifier | Qt::ControlModifier)) != 0;
    ledger_->XDBGrid1IndicatorClick(copy);
    if (!copy) ShowRecordPanel(ledger_->PanelVisible);
  });
  QObject::connect(Grid, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    // A right click on a cell first makes that row the current record, so the menu's actions work
    // on the row under the mouse. A click below the last row keeps the current record.
    const QModelIndex index = Grid->indexAt(at);
    if (index.isValid()) ledger_->GoToRow(index.row());
    QMenu menu(this);
    menu.addAction("Copy Password", this, [this] { CopyCurrentPassword(); });
    menu.addAction("Copy User Name", this, [this] { CopyCurrentUserName(); });
    menu.addAction("Filter Category", this, [this] { FilterCategoryOfCurrent(); });
    menu.addSeparator();
    QMenu* view = menu.addMenu("View");
    // After each view choice, ApplyLines resizes rows from the lines setting the ledger has just
    // stored.
    view->addAction("Single", this, [this] { ledger_->ViewMenuClick(1); ApplyLines(); });
    view->addAction("Double", this, [this] { ledger_->ViewMenuClick(4); ApplyLines(); });
    view->addAction("Block", this, [this] { ledger_->ViewMenuClick(12); ApplyLines(); });
    QMenu* sort = menu.addMenu("Sort");
    const char* names[] = {"Service", "Date PW Set", "Date PW Set R", "User Name", "None", "CATegory"};
    // The sort code passed on is the index in the names array, from 0 for Service to 5 for
    // CATegory.
    for (int code = 0; code < 6; ++code) sort->addAction(names[code], this, [this, code] { ledger_->SortMenuClick(code); });
    menu.addAction("Show All", this, [this] { ShowAllButton->click(); });
    // exec blocks until the menu closes. The menu lives on the stack and is destroyed when this
    // lambda returns.
    menu.exec(Grid->viewport()->mapToGlobal(at));
  });

  QObject::connect(GoButton, &QPushButton::clicked, this, [this] {
    ledger_->GoFindItemButtonClick(FindBox->text().toStdString());
    // After each find or filter action, the Next and filter buttons and the filter label are
    // updated from the ledger's flags.
    UpdateButtons();
  });
  // Enter in the find box runs the same search as Go.
  QObject::connect(FindBox, &QLineEdit::returnPressed, GoButton, &QPushButton::click);
  QObject::connect(NextButton, &QPushButton::clicked, this, [this] {
    ledger_->nFindItemNextButtonClick();
    UpdateButtons();
  });
  QObject::connect(FilterButton, &QPushButton::clicked, this, [this] {
    ledger_->FilterSearchButtonClick(FindBox->text().toStdString());
    UpdateButtons();
  });
  QObject::connect(ShowAllButton, &QPushButton::clicked, this, [this] {
    ledger_->BitBtn2Click();
    UpdateButtons();
  });

  // Bottom bar.
  auto* bottom = new QHBoxLayout;
  AddButton = new QPushButton("Add", page);
  SaveButton = new QPushButton("Save", page);
  DeleteButton = new QPushButton("Delete", page);
  SaveDesktopBox = new QCheckBox("Save Desktop", page);
  ToggleButton = new QPushButton("Toggle", page);
  ToggleButton->setToolTip("Show Passwords");
  ListButton = new QPushButton("List", page);
  ListButton->setToolTip("Show list report");
  ExitButton = new QPushButton("Exit", page);
  for (QWidget* w : std::initializer_list<QWidget*>{AddButton, SaveButton, DeleteButton, SaveDesktopBox, ToggleButton, ListButton})
    bottom->addWidget(w);
  bottom->addSpacing(16);
  const std::pair<const char*, int> moves[] = {{"|<", 0}, {"<", 1}, {">", 2}, {">|", 3}};
  for (const auto& [text, kind] : moves) {
    auto* b = new QPushButton(text, page);
    b->setMaximumWidth(40);
    // The pair from the structured binding is copied into the lambda, because the moves array is
    // gone once the constructor's loop ends.
    QObject::connect(b, &QPushButton::clicked, this, [this, kind = kind] {
      ledger_->Guard([&] {
        orb::TORBTable& t = ledger_->PWT;
        // A pending edit or insert is posted before the move, so an unsaved grid change is written
        // instead of left on the old record.
        if (t.State() == orb::dsEdit || t.State() == orb::dsInsert) t.Post();
        Move(t, kind);
      });
    });
    bottom->addWidget(b);
  }
  bottom->addStretch(1);
  bottom->addWidget(ExitButton);
  layout->addLayout(bottom);

  QObject::connect(AddButton, &QPushButton::clicked, this, [this] {
    ledger_->AddRecordButtonClick();
    // With the grid showing, the new record's first cell opens for typing. The current row is
    // clamped to 0 when the row model reports -1.
    if (!RecordPanel->isVisible()) {
      Grid->setFocus();
      const QModelIndex at = Model->index(std::max(0, Model->Rows().CurrentRow()), 0);
      Grid->setCurrentIndex(at);
      Grid->edit(at);
    } else {
      // With the panel showing, the new record is loaded into its boxes instead.
      LoadRecordPanel();
    }
  });
  QObject::connect(SaveButton, &QPushButton::clicked, this, [this] { ledger_->SaveButtonClick(); });
  QObject::connect(DeleteButton, &QPushButton::clicked, this, [this] {
    // Nothing happens on an empty table unless a new record is being inserted.
    if (ledger_->PWT.IsEmpty() && ledger_->PWT.State() != orb::dsInsert) return;
    const QString service = Q(ledger_->PWT.FieldByName("Service").AsString());
    // The question names the record by its service, or says it has none. Any answer but Yes leaves
    // the record in place.
    if (QMessageBox::question(this, "PassVLT", "Delete the record " + (service.isEmpty() ? "without a service" : service) + "?") !=
        QMessageBox::Yes)
      return;
    ledger_->DeleteRecordButtonClick();
  });
  QObject::connect(SaveDesktopBox, &QCheckBox::toggled, this, [this](bool on) { ledger_->State.SaveDesktop = on; });
  QObject::connect(ToggleButton, &QPushButton::clicked, this, [this] {
    ledger_->TogglePasswordClick();
    // The password column, the model's edit role and flags, and the panel's echo mode and memo
    // masking all follow PasswordsShown. Each is updated after the ledger switches the flag.
    Grid->setColumnHidden(TVaultRowModel::kPasswordColumn, !ledger_->PasswordsShown);
    Model->Reset();
    if (RecordPanel->isVisible()) LoadRecordPanel();
  });
  QObject::connect(ListButton, &QPushButton::clicked, this, [this] { reports_->Commands.ListReportClick(); });
  QObject::connect(ExitButton, &QPushButton::clicked, this, [this] { close(); });
  return page;
}

QWidget* TKeyLedgerWindow::BuildRecordPanel() {
  auto* panel = new QWidget;
  auto* layout = new QVBoxLayout(panel);
  auto* title = new QLabel("<b>PassVLT Maintenance and Annotation</b>", panel);
  layout->addWidget(title);
  auto* columns = new QHBoxLayout;
  auto* form = new QFormLayout;
  const std::pair<const char*, const char*> boxes[] = {
      {"Service", "Service:"},          {"UserName", "User Name:"},       {"Password", "Password:"},
      {"DateSet", "Date Set:"},         {"DateReset", "Date Reset:"},     {"OldPassword", "Old Password:"},
      {"NewPassword", "New Password: My next password for this service"}, {"DateCycle", "PW Cycle Date:"}};
  for (const auto& [field, label] : boxes) {
    auto* box = new QLineEdit(panel);
    // The boxes are kept by field name. LoadRecordPanel fills every box from its field, but
    // SaveRecordPanel writes back only five of them; the two dates are written through their
    // editingFinished handlers, and the cycle date is read-only.
    panelBoxes_[field] = box;
    form->addRow(label, box);
    if (std::string(field) == "Password") {
      PanelStrength = new QLabel(panel);
      form->addRow("", PanelStrength);
      // The strength line under the password box is worked out again on each change of its text.
      QObject::connect(box, &QLineEdit::textChanged, this,
                       [this](const QString& text) { PanelStrength->setText(TWindowExtras::StrengthHtml(text.toStdString())); });
    }
  }
  panelBoxes_["DateCycle"]->setReadOnly(true);
  panelBoxes_["DateCycle"]->setStyleSheet("background: palette(window)");
  panelCategory_ = new QComboBox(panel);
  // The category list can be typed into, so a record can get a category that is not yet in
  // PanelCategoryItems.
  panelCategory_->setEditable(true);
  form->addRow("Select to change CAT:", panelCategory_);
  form->addRow("", new QLabel("Include an asterisk (*) for non-aging.", panel));
  auto* links = new QHBoxLayout;
  auto* moveOld = new QPushButton("Move to Old Password", panel);
  moveOld->setFlat(true);
  moveOld->setStyleSheet("color: #0050b0; text-decoration: underline");
  links->addWidget(moveOld);
  auto* selectPassword = new QPushButton("Select Password", panel);
  selectPassword->setFlat(true);
  selectPassword->setStyleSheet("color: #0050b0; text-decoration: underline");
  links->addWidget(selectPassword);
  links->addStretch(1);
  QObject::connect(selectPassword, &QPushButton::clicked, this, [this] { SelectPasswordByPicture(); });
  form->addRow("", links);
  columns->addLayout(form, 1);
  auto* right = new QVBoxLayout;
  panelPicture_ = new QLabel(panel);
  panelPicture_->setFixedSize(72, 72);
  // Hidden until LoadRecordPanel finds a generated password that matches this record.
  panelPicture_->setVisible(false);
  right->addWidget(panelPicture_);
  PanelCodeRow = new QWidget(panel);
  auto* codeRow = new QHBoxLayout(PanelCodeRow);
  codeRow->setContentsMargins(0, 0, 0, 0);
  codeRow->addWidget(new QLabel("One-time code:", PanelCodeRow));
  PanelCode = new QLabel(PanelCodeRow);
  QFont codeFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  codeFont.setPointSize(codeFont.pointSize() + 6);
  codeFont.setBold(true);
  PanelCode->setFont(codeFont);
  PanelCode->setTextInteractionFlags(Qt::NoTextInteraction);
  codeRow->addWidget(PanelCode);
  PanelCodeSeconds = new QLabel(PanelCodeRow);
  codeRow->addWidget(PanelCodeSeconds);
  PanelCodeCopy = new QPushButton("Copy Code", PanelCodeRow);
  codeRow->addWidget(PanelCodeCopy);
  codeRow->addStretch(1);
  // The one-time code row stays hidden until RefreshOneTimeCode gets a code for the record.
  PanelCodeRow->setVisible(false);
  right->addWidget(PanelCodeRow);
  QObject::connect(PanelCodeCopy, &QPushButton::clicked, this, [this] { ledger_->CopyOneTimeCode(); });
  // The timer ticks once a second for the window's life. RefreshOneTimeCode returns at once while
  // the panel is hidden, so it only costs work while the panel is shown.
  OneTimeCodeTimer = new QTimer(this);
  OneTimeCodeTimer->setInterval(1000);
  QObject::connect(OneTimeCodeTimer, &QTimer::timeout, this, [this] { RefreshOneTimeCode(); });
  OneTimeCodeTimer->start();
  right->addWidget(new QLabel("Record Details", panel));
  panelMemo_ = new QPlainTextEdit(panel);
  panelMemo_->setTabChangesFocus(false);
  right->addWidget(panelMemo_, 1);
  columns->addLayout(right, 1);
  layout->addLayout(columns, 1);
  auto* bar = new QHBoxLayout;
  auto* save = new QPushButton("Save", panel);
  auto* closeButton = new QPushButton("Close", panel);
  auto* show = new QPushButton("Show Password", panel);
  auto* add = new QPushButton("Add", panel);
  bar->addWidget(save);
  bar->addWidget(closeButton);
  bar->addWidget(show);
  const std::pair<const char*, int> moves[] = {{"|<", 0}, {"<", 1}, {">", 2}, {">|", 3}};
  for (const auto& [text, kind] : moves) {
    auto* b = new QPushButton(text, panel);
    b->setMaximumWidth(40);
    QObject::connect(b, &QPushButton::clicked, this, [this, kind = kind] {
      // Each step saves the panel's edits, moves the table, then shows the new record, so typed
      // text is written to the record it was typed on.
      SaveRecordPanel();
      ledger_->Guard([&] { Move(ledger_->PWT, kind); });
      LoadRecordPanel();
    });
    bar->addWidget(b);
  }
  bar->addWidget(add);
  bar->addStretch(1);
  layout->addLayout(bar);
  QObject::connect(save, &QPushButton::clicked, this, [this] { SaveRecordPanel(); });
  // Closing saves first, then tells the ledger, then shows the grid again.
  QObject::connect(closeButton, &QPushButton::clicked, this, [this] {
    SaveRecordPanel();
    ledger_->CloseEditPanelClick();
    ShowRecordPanel(false);
  });
  QObject::connect(show, &QPushButton::clicked, this, [this] { ToggleButton->click(); });
  // Add saves the open record before the new one is created.
  QObject::connect(add, &QPushButton::clicked, this, [this] {
    SaveRecordPanel();
    AddButton->click();
  });
  QObject::connect(moveOld, &QPushButton::clicked, this, [this] {
    SaveRecordPanel();
    // The panel is saved before the move and reloaded after it, so the password boxes show the
    // values the ledger has just moved.
    ledger_->Label33Click();
    LoadRecordPanel();
  });
  QObject::connect(panelBoxes_["DateSet"], &QLineEdit::editingFinished, this, [this] {
    // The date text is written through EditCell on the current row, clamped to 0. The ledger's
    // follow-up runs only when the text was accepted.
    if (ledger_->EditCell(std::max(0, Model->Rows().CurrentRow()), "DateSet", panelBoxes_["DateSet"]->text().toStdString()))
      ledger_->DBEdit8Exit();
    // The reload runs either way, so a rejected date goes back to the stored value.
    LoadRecordPanel();
  });
  QObject::connect(panelBoxes_["DateReset"], &QLineEdit::editingFinished, this, [this] {
    if (ledger_->EditCell(std::max(0, Model->Rows().CurrentRow()), "DateReset",
                          panelBoxes_["DateReset"]->text().toStdString()))
      ledger_->DBEdit9Exit();
    LoadRecordPanel();
  });
  return panel;
}

void TKeyLedgerWindow::ShowRecordPanel(bool show) {
  // The panel is filled before it becomes visible, so the old record's values never show.
  if (show) LoadRecordPanel();
  ServicesStack->setCurrentWidget(show ? RecordPanel : static_cast<QWidget*>(Grid));
  // The tab bar is off while the panel is open, so a tab change cannot skip the panel's save.
  Tabs->tabBar()->setEnabled(!show);
  // Called after the switch, because RefreshOneTimeCode does nothing while the panel is hidden.
  RefreshOneTimeCode();
}

void TKeyLedgerWindow::LoadRecordPanel() {
  orb::TORBTable& t = ledger_->PWT;
  // The panel has a record to show when the table is open and either has rows or is inserting one.
  // Otherwise every box is cleared.
  const bool has = t.Active() && (!t.IsEmpty() || t.State() == orb::dsInsert);
  for (auto& [field, box] : panelBoxes_) {
    const orb::TField* f = has ? t.FindField(field) : nullptr;
    if (!f) {
      box->clear();
      continue;
    }
    // Date fields show in the short date format. Every other field shows its text.
    box->setText(Q(f->DataType() == orb::TFieldType::ftDate ? ShortDate(*f) : f->AsString()));
  }
  // The password box hides its text unless passwords are shown.
  panelBoxes_["Password"]->setEchoMode(ledger_->PasswordsShown ? QLineEdit::Normal : QLineEdit::Password);
  if (has) Extras->ShowPanelHealth(t.FieldByName("Service").AsString(), t.FieldByName("UserName").AsString());
  panelCategory_->clear();
  for (const std::string& c : ledger_->PanelCategoryItems) panelCategory_->addItem(Q(c));
  // The category list is rebuilt from the ledger each time, and the box is set to the record's own
  // CAT text, even when that text is not in the list.
  panelCategory_->setCurrentText(has ? Q(t.FieldByName("CAT").AsString()) : QString());
  // A key URI line is a secret: masked like the password box.
  std::string memo = has ? t.FieldByName("Description").AsString() : std::string();
  panelMemo_->setPlainText(Q(ledger_->PasswordsShown ? memo : MaskOtpLines(memo)));
  // The local copy of the description is wiped once the memo box holds its text.
  WipeString(memo);
  RefreshOneTimeCode();
  // The picture of a generated password.
  panelPicture_->setVisible(false);
  if (has && ledger_->State.PictureTableExists) {
    // FindGeneratedLength gives the length of the generated password this record's password
    // matches, as text, or an empty string when it matches none.
    const std::string length = ledger_->FindGeneratedLength(t.FieldByName("Password").AsString());
    if (!length.empty()) {
      // The picture is read from the current row of QVT for that length. A null pixmap leaves the
      // picture hidden.
      if (const QPixmap pm = PictureOf(ledger_->QVT, std::stoi(length)); !pm.isNull()) {
        panelPicture_->setPixmap(pm.scaled(72, 72, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        panelPicture_->setVisible(true);
      }
    }
  }
}

void TKeyLedgerWindow::RefreshOneTimeCode() {
  // RecordPanel is null until BuildRecordPanel has returned.
  if (!RecordPanel || !RecordPanel->isVisible()) return;
  std::optional<TKeyLedger::TOneTimeCode> code;
  // The code is fetched inside Guard, and an empty optional hides the whole row.
  ledger_->Guard([&] { code = ledger_->CurrentOneTimeCode(); });
  PanelCodeRow->setVisible(code.has_value());
  if (!code) return;
  // An empty code with an error shows dashes and the error text in red, and copying is turned off.
  if (code->Code.empty()) {
    PanelCode->setText("------");
    PanelCodeSeconds->setText(Q(code->Error));
    PanelCodeSeconds->setStyleSheet("color: #b00020");
    PanelCodeCopy->setEnabled(false);
    return;
  }
  // Grouped for reading; the copy is the plain digits.
  const QString digits = Q(code->Code);
  // The digits are split into two groups, with the larger group first: 6 digits give "123 456", 7
  // give "1234 567", and 8 give "1234 5678".
  const int half = static_cast<int>(digits.size() + 1) / 2;
  PanelCode->setText(digits.left(half) + " " + digits.mid(half));
  PanelCodeSeconds->setText(QString("%1 s left").arg(code->SecondsLeft));
  // The seconds count turns red for the last 5 seconds of a code.
  PanelCodeSeconds->setStyleSheet(code->SecondsLeft <= 5 ? "color: #b00020" : "");
  PanelCodeCopy->setEnabled(true);
  // The copy of the code is wiped after display. Copy Code asks the ledger for the code, not the
  // label.
  WipeString(code->Code);
}

void TKeyLedgerWindow::SelectPasswordByPicture() {
  // The panel is saved before the dialog opens, so the chosen password lands on the saved record.
  SaveRecordPanel();
  if (!ledger_->State.PictureTableExists) {
    ui_.ShowMessage("PassVLT is missing the file QVImg.ORB.  The file must be present to set up a password store.");
    return;
  }
  QDialog d(this);
  d.setWindowTitle("Select Password");
  auto* layout = new QVBoxLayout(&d);
  auto* list = new QTableWidget(&d);
  list->setColumnCount(8);
  // Even columns show a picture for one length. Odd columns show the date that picture's password
  // was last used, from PD1 to PD4.
  list->setHorizontalHeaderLabels({"8", "used", "12", "used", "16", "used", "24", "used"});
  list->verticalHeader()->setDefaultSectionSize(60);
  list->setIconSize(QSize(52, 52));
  list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ledger_->Guard([&] {
    orb::TORBTable& t = ledger_->QVTSelect;
    // QVTSelect is opened on demand and read from its first row to the end, one dialog row per
    // table row.
    if (!t.Active()) t.Open();
    int row = 0;
    for (t.First(); !t.Eof(); t.Next(), ++row) {
      list->insertRow(row);
      for (int i = 0; i < 4; ++i) {
        const int length = kLengths[static_cast<size_t>(i)];
        auto* picture = new QTableWidgetItem;
        if (const QPixmap pm = PictureOf(t, length); !pm.isNull()) picture->setIcon(QIcon(pm));
        // A picture with no generated password yet gets a tooltip that points to the Set Up tab.
        picture->setToolTip(t.FieldByName(TKeyLedger::GeneratedField(length)).AsString().empty()
                                ? "No password yet: generate one on the Set Up tab"
                                : "Use this password");
        list->setItem(row, i * 2, picture);
        list->setItem(row, i * 2 + 1, new QTableWidgetItem(Q(ShortDate(t.FieldByName("PD" + std::to_string(i + 1))))));
      }
    }
  });
  for (int c = 0; c < 8; ++c) list->setColumnWidth(c, c % 2 ? 90 : 62);
  layout->addWidget(list);
  auto* buttons = new QDialogButtonBox(&d);
  buttons->addButton("Close", QDialogButtonBox::RejectRole);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &d, &QDialog::reject);
  layout->addWidget(buttons);
  d.resize(640, 520);
  QObject::connect(list, &QTableWidget::cellClicked, &d, [&](int row, int column) {
    // Clicks on date columns are ignored. A click on row 2, column 4 passes length 16 and record
    // 3, since record numbers start at 1.
    if (column % 2) return;
    ledger_->DBImageClick(kLengths[static_cast<size_t>(column / 2)], row + 1);
    d.accept();
  });
  d.exec();
  // The panel is reloaded whether a picture was chosen or the dialog was closed.
  LoadRecordPanel();
}

void TKeyLedgerWindow::SaveRecordPanel() {
  // Nothing is written while the grid is showing. The grid saves through its own editors and the
  // Save button.
  if (!RecordPanel->isVisible()) return;
  orb::TORBTable& t = ledger_->PWT;
  if (!t.Active() || (t.IsEmpty() && t.State() != orb::dsInsert)) return;
  bool changed = false;
  for (const char* field : {"Service", "UserName", "Password", "OldPassword", "NewPassword"}) {
    const std::string text = panelBoxes_[field]->text().toStdString();
    // Only fields whose text differs from the stored value are written.
    if (text == t.FieldByName(field).AsString()) continue;
    // When the ledger refuses a field, the save stops there. Later fields, the category and the
    // memo are not written, and the record is not saved.
    if (!ledger_->SetFieldText(field, text)) return;
    changed = true;
  }
  const std::string cat = panelCategory_->currentText().toStdString();
  // A refused category does not stop the save. It just does not count as a change.
  if (cat != t.FieldByName("CAT").AsString()) changed = ledger_->SetFieldText("CAT", cat) || changed;
  std::string stored = t.FieldByName("Description").AsString();
  std::string memo = panelMemo_->toPlainText().toStdString();
  // With passwords hidden, the memo box shows masked key URI lines. UnmaskOtpLines puts the stored
  // secrets back in place before the text is compared.
  if (!ledger_->PasswordsShown) memo = UnmaskOtpLines(memo, stored);
  if (memo != stored) changed = ledger_->SetFieldText("Description", memo) || changed;
  WipeString(memo);
  WipeString(stored);
  // The record is saved when something changed, or when the table is still in edit or insert, for
  // example after a date box edit.
  if (changed || t.State() == orb::dsEdit || t.State() == orb::dsInsert) ledger_->SaveMemoButtonClick();
  ledger_->RefreshCategoryLists();
  // A key URI just typed gives its code at once.
  RefreshOneTimeCode();
}

void TKeyLedgerWindow::SyncSelection() {
  const int row = Model->Rows().CurrentRow();
  // A current row of -1 means no record, and the selection is left as it is.
  if (row < 0) return;
  // The current column is kept, and column 0 is used when the grid has none.
  const QModelIndex at = Model->index(row, std::max(0, Grid->currentIndex().column()));
  if (Grid->currentIndex().row() != row) {
    // Signals are blocked so this move does not reach currentRowChanged and call GoToRow back.
    QSignalBlocker block(Grid->selectionModel());
    Grid->setCurrentIndex(at);
    Grid->selectionModel()->select(at, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  }
  Grid->scrollTo(at);
  // All vertical header sections are repainted so the marker moves to the new row. The max keeps
  // the range valid when there are no rows.
  emit Model->headerDataChanged(Qt::Vertical, 0, std::max(0, Model->rowCount() - 1));
}

void TKeyLedgerWindow::ApplyLines() {
  int lines = 1;
  try {
    // A lines setting that is not a number keeps 1 line.
    lines = std::stoi(ledger_->State.LinesSetting);
  } catch (const std::exception&) {
  }
  // Row height is the number of lines times the font's line spacing plus 8 pixels. With 4 lines
  // and a spacing of 16, rows are 72 pixels high.
  Grid->verticalHeader()->setDefaultSectionSize(lines * Grid->fontMetrics().lineSpacing() + 8);
}

void TKeyLedgerWindow::UpdateButtons() {
  NextButton->setEnabled(ledger_->NextEnabled);
  FilterButton->setEnabled(ledger_->FilterSearchEnabled);
  FilterLabel->setText(Q(ledger_->FilterLabel));
}

void TKeyLedgerWindow::RefreshAll() {
  // The reset is queued, so the grid redraws after this call returns.
  Model->Reset();
  // Lines per row decide how a long text is shown.
  ApplyLines();
  Grid->setColumnHidden(TVaultRowModel::kPasswordColumn, !ledger_->PasswordsShown);
  UpdateButtons();
}

// The same as a Ctrl or Alt click on the current row's indicator.
void TKeyLedgerWindow::CopyCurrentPassword() { ledger_->XDBGrid1IndicatorClick(true); }

void TKeyLedgerWindow::CopyCurrentUserName() {
  ledger_->Guard([&] {
    // On an empty table the clipboard is left unchanged.
    if (!ledger_->PWT.IsEmpty()) ui_.SetClipboardText(ledger_->PWT.FieldByName("UserName").AsString());
  });
}

void TKeyLedgerWindow::FilterCategoryOfCurrent() {
  // Acts as a Ctrl or Alt click on the category cell of the current record.
  ledger_->XDBGrid1CellClick("CAT", true);
  UpdateButtons();
}

void TKeyLedgerWindow::ChooseCategoryFilter() {
  QDialog d(this);
  d.setWindowTitle("Filter by CATegory");
  auto* layout = new QVBoxLayout(&d);
  auto* list = new QListWidget(&d);
  for (const std::string& c : ledger_->CategoryFilterItems) list->addItem(Q(c));
  layout->addWidget(list);
  auto* note = new QLabel("Including an asterisk (*) in the CAT field of a record prevents it from showing in a filtered list", &d);
  note->setWordWrap(true);
  layout->addWidget(note);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, &d);
  layout->addWidget(buttons);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &d, &QDialog::reject);
  // A single click or an activation picks a category. The list row index is passed to the ledger,
  // so the list must keep the order of CategoryFilterItems.
  QObject::connect(list, &QListWidget::itemActivated, &d, &QDialog::accept);
  QObject::connect(list, &QListWidget::itemClicked, &d, &QDialog::accept);
  if (d.exec() != QDialog::Accepted || !list->currentItem()) return;
  ledger_->CMB1Change(list->currentRow());
  UpdateButtons();
}

// Order matters here. The panel is saved while it is still visible, since SaveRecordPanel does
// nothing when it is hidden. The ledger is closed and the grid emptied before the window hides,
// and the vault opens again through FormCreate.
void TKeyLedgerWindow::LockVault() {
  Extras->BeforeLock();
  SaveRecordPanel();
  ShowRecordPanel(false);
  ledger_->Close();
  Model->Reset();
  hide();
  // Passwords start hidden again after an unlock.
  ledger_->PasswordsShown = false;
  ledger_->FormCreate();
  if (ledger_->Ended()) {
    // exiting_ lets closeEvent accept without running the Exit steps on a closed ledger.
    exiting_ = true;
    close();
    return;
  }
  show();
  RefreshAll();
  Extras->Resume();
}

void TKeyLedgerWindow::BuildMenus() {
  QMenu* file = menuBar()->addMenu("&File");
  QAction* lock = file->addAction("Lock", this, [this] { LockVault(); });
  lock->setShortcut(QKeySequence("Ctrl+L"));
  QAction* exit = file->addAction("Exit", this, [this] { close(); });
  exit->setShortcut(QKeySequence("Ctrl+Q"));
  QMenu* sort = menuBar()->addMenu("&Sort");
  const char* names[] = {"Service Name", "Set Date", "Reset Date", "User Name", "None", "CATegory"};
  for (int code = 0; code < 6; ++code) sort->addAction(names[code], this, [this, code] { ledger_->SortMenuClick(code); });
  QMenu* view = menuBar()->addMenu("&View");
  view->addAction("Single", this, [this] { ledger_->ViewMenuClick(1); ApplyLines(); });
  view->addAction("Double", this, [this] { ledger_->ViewMenuClick(4); ApplyLines(); });
  view->addAction("Block", this, [this] { ledger_->ViewMenuClick(12); ApplyLines(); });
  QMenu* filter = menuBar()->addMenu("F&ilter");
  filter->addAction("Filter Category...", this, [this] { ChooseCategoryFilter(); });
  filter->addAction("Show All", this, [this] { ShowAllButton->click(); });
  // Extras adds its own entries to the File and Filter menus.
  Extras->AddMenus(file, filter);
  QMenu* age = menuBar()->addMenu("&Age");
  // The first three entries pass false and the last three pass true, for the same day counts.
  for (int days : {30, 60, 90})
    age->addAction(QString::number(days) + " Days", this, [this, days] {
      ledger_->AgeViewClick(days, false);
      UpdateButtons();
    });
  age->addSeparator();
  for (int days : {30, 60, 90})
    age->addAction(QString::number(days) + " Day Reset", this, [this, days] {
      ledger_->AgeViewClick(days, true);
      UpdateButtons();
    });
  QMenu* reports = menuBar()->addMenu("&Reports");
  reports->addAction("PW List", this, [this] { reports_->Commands.ListReportClick(); });
  reports->addAction("Serivice List", this, [this] { reports_->Commands.EMailList1Click(); });
  reports->addAction("Detail List", this, [this] { reports_->Commands.DetailList1Click(); });
  QMenu* help = menuBar()->addMenu("&Help");
  help->addAction("Quick Tips", this, [this] {
    QMessageBox::information(
        this, "Quick Tips",
        "To Filter CATegory:\nHold Ctrl (or Alt) and click in the name of the category you want listed.\n\n"
        "To Copy a password:\nHold Ctrl (or Alt) and click the row's indicator, or press Ctrl+C on the row. "
        "(Use Ctrl-V to paste to a password field).\n\n"
        "Ctrl+F find, Esc clear the search, Ctrl+N add, Ctrl+S save, Ctrl+B copy the user name, Ctrl+L lock.");
  });
  help->addAction("About PassVLT", this, [this] {
    QMessageBox::about(this, "About PassVLT",
                       "<h3>PassVLT</h3><p>Your passwords, kept in one encrypted vault on this computer.</p>"
                       "<p>PassVLT version " PASSVLT_VERSION "</p>");
  });

  // Shortcuts made here use the default window context, so they work from any widget in this
  // window.
  const auto shortcut = [this](const char* keys, const std::function<void()>& f) {
    auto* s = new QShortcut(QKeySequence(keys), this);
    QObject::connect(s, &QShortcut::activated, this, f);
  };
  shortcut("Ctrl+F", [this] {
    // Selecting the Services tab runs OnTabChanged, which saves any panel edits.
    Tabs->setCurrentIndex(0);
    FindBox->setFocus();
    FindBox->selectAll();
  });
  shortcut("Esc", [this] {
    FindBox->clear();
    ShowAllButton->click();
  });
  shortcut("Ctrl+N", [this] { AddButton->click(); });
  shortcut("Ctrl+S", [this] {
    // Ctrl+S saves the panel when it is open, and otherwise works as the grid's Save button.
    if (RecordPanel->isVisible()) SaveRecordPanel();
    else SaveButton->click();
  });
  shortcut("Ctrl+B", [this] { CopyCurrentUserName(); });
  // Copy and Delete belong to the grid alone, so Ctrl+C and Delete in a text box still act on that
  // box's text.
  auto* copy = new QShortcut(QKeySequence::Copy, Grid);
  copy->setContext(Qt::WidgetShortcut);
  QObject::connect(copy, &QShortcut::activated, this, [this] { CopyCurrentPassword(); });
  auto* del = new QShortcut(QKeySequence::Delete, Grid);
  del->setContext(Qt::WidgetShortcut);
  QObject::connect(del, &QShortcut::activated, DeleteButton, &QPushButton::click);
}

bool TKeyLedgerWindow::eventFilter(QObject* watched, QEvent* event) {
  // Alt+click is often taken by the window manager: Ctrl+click does the same.
  if (event->type() == QEvent::MouseButtonPress && watched == Grid->viewport()) {
    auto* e = static_cast<QMouseEvent*>(event);
    if (e->button() == Qt::LeftButton && (e->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
      // Only left presses with Ctrl or Alt on a cell of the category column are taken. The event
      // is consumed, so the view neither selects nor edits.
      const QModelIndex index = Grid->indexAt(e->position().toPoint());
      if (index.isValid() && index.column() == TVaultRowModel::kCategoryColumn) {
        ledger_->GoToRow(index.row());
        FilterCategoryOfCurrent();
        return true;
      }
    }
  }
  // Every other event goes on to the normal handling.
  return QMainWindow::eventFilter(watched, event);
}

void TKeyLedgerWindow::OnTabChanged(int index) {
  // Returns for the tab already shown, which includes the index set back below under a signal
  // blocker.
  if (index == shownTab_) return;
  SaveRecordPanel();
  // The ledger returns the tab it actually allows, which may differ from the one clicked.
  const int shown = ledger_->PageControl1Change(index);
  if (ledger_->Ended()) {
    exiting_ = true;
    close();
    return;
  }
  shownTab_ = shown;
  if (shown != index) {
    // Setting the allowed tab back is done with signals blocked, so it does not run this handler
    // again.
    QSignalBlocker block(Tabs);
    Tabs->setCurrentIndex(shown);
  }
  // Page 0 of the Admin stack is the locked notice and page 1 is the form. The form is filled only
  // when unlocked.
  AdminStack->setCurrentIndex(ledger_->State.AdminUnlocked ? 1 : 0);
  if (ledger_->State.AdminUnlocked) LoadAdmin();
  // Tab 2, Set Up, rebuilds its list from QVT each time it is shown.
  if (shown == 2) LoadSetUp();
  RefreshAll();
}

void TKeyLedgerWindow::closeEvent(QCloseEvent* event) {
  // A close started by Lock or a tab change after the ledger ended is accepted at once.
  if (exiting_ || ledger_->Ended()) {
    event->accept();
    return;
  }
  // Closing the window is Exit: the desktop and the data password are saved.
  SaveRecordPanel();
  // The window closes when the ledger's Exit succeeds or the ledger has ended. Otherwise the event
  // is ignored and the window stays open.
  if (ledger_->ExitButtonClick() || ledger_->Ended()) {
    exiting_ = true;
    event->accept();
    return;
  }
  event->ignore();
}

// ---- Admin tab -----------------------------------------------------------------

QWidget* TKeyLedgerWindow::BuildAdminTab() {
  AdminStack = new QStackedWidget;
  auto* locked = new QLabel("Can Not Locate Configuration Files");
  locked->setAlignment(Qt::AlignCenter);
  AdminStack->addWidget(locked);
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  auto* intro = new QLabel(
      "To Change your password and encrypt your password list, enter the new password below, along with the "
      "Control Question and Control Pass Answer.  When finished entering the data, click the CHANGE PASSWORD "
      "button.",
      page);
  intro->setWordWrap(true);
  layout->addWidget(intro);
  auto* caution = new QLabel(
      "CAUTION:  There is no way to recover a forgotten password. It is strongly suggested that you use a phrase "
      "rather than a word as your password!",
      page);
  caution->setWordWrap(true);
  caution->setStyleSheet("color: #c00000");
  layout->addWidget(caution);
  auto* form = new QFormLayout;
  adminProgram_ = new QLineEdit(page);
  // The secret boxes show their text only while being edited.
  adminProgram_->setEchoMode(QLineEdit::PasswordEchoOnEdit);
  adminData_ = new QLineEdit(page);
  adminData_->setEchoMode(QLineEdit::PasswordEchoOnEdit);
  adminDays_ = new QSpinBox(page);
  // The reset period is limited to 0 to 3650 days.
  adminDays_->setRange(0, 3650);
  adminQuestion_ = new QLineEdit(page);
  adminQuestion_->setMaxLength(125);
  adminAnswer_ = new QLineEdit(page);
  adminAnswer_->setEchoMode(QLineEdit::PasswordEchoOnEdit);
  adminLocation_ = new QLineEdit(page);
  adminMachines_ = new QLineEdit(page);
  adminMachines_->setReadOnly(true);
  adminKeys_ = new QLabel(page);
  adminKeys_->setObjectName("adminKeyDerivation");
  form->addRow("Program access  PASSWORD (enter new password and click CHANGE PASSWORD):", adminProgram_);
  form->addRow("Data access  PASSWORD:", adminData_);
  form->addRow("", new QLabel("LEAVE DATA ACCESS PASSWORD BLANK except for multiple data stores.", page));
  form->addRow("Number Days To Password Reset:", adminDays_);
  form->addRow("Control Question:", adminQuestion_);
  form->addRow("Control Pass Answer:", adminAnswer_);
  form->addRow("E-Database Location:", adminLocation_);
  form->addRow("", new QLabel("Include complete path and file name DOZivevD.orb for E-Database location.", page));
  form->addRow("Machines:", adminMachines_);
  form->addRow("Key derivation:", adminKeys_);
  layout->addLayout(form);
  auto* bar = new QHBoxLayout;
  auto* setLocation = new QPushButton("Set Location", page);
  auto* newStore = new QPushButton("Create New Store", page);
  auto* save = new QPushButton("Save", page);
  auto* change = new QPushButton("Change Password", page);
  auto* backup = new QPushButton("Auto Backup", page);
  auto* compact = new QPushButton("Compact/Repair", page);
  for (QPushButton* b : {setLocation, newStore, save, change, backup, compact}) bar->addWidget(b);
  bar->addStretch(1);
  layout->addLayout(bar);
  layout->addStretch(1);
  AdminStack->addWidget(page);
  QObject::connect(setLocation, &QPushButton::clicked, this, [this] { SetLocation(); });
  QObject::connect(newStore, &QPushButton::clicked, this, [this] { CreateStore(); });
  QObject::connect(save, &QPushButton::clicked, this, [this] { SaveAdmin(); });
  QObject::connect(change, &QPushButton::clicked, this, [this] { ChangePasswords(); });
  QObject::connect(backup, &QPushButton::clicked, this, [this] {
    // Backup and compact change what the admin record shows, so the form is reloaded after each.
    ledger_->AutoBackupButtonClick();
    LoadAdmin();
  });
  QObject::connect(compact, &QPushButton::clicked, this, [this] {
    ledger_->CompactRepairDatabaseClick(true);
    LoadAdmin();
  });
  return AdminStack;
}

void TKeyLedgerWindow::LoadAdmin() {
  ledger_->Guard([&] {
    orb::TORBTable& a = ledger_->lcAdminD;
    if (!a.Active()) a.Open();
    adminProgram_->setText(Q(ledger_->State.AdminPassword));
    // The data box is left blank when the data password equals the program password, as the form's
    // note asks.
    adminData_->setText(Q(ledger_->State.DataPassword == ledger_->State.AdminPassword ? "" : ledger_->State.DataPassword));
    adminDays_->setValue(a.FieldByName("DaysReset").AsInteger());
    adminQuestion_->setText(Q(a.FieldByName("sQuestion").AsString()));
    adminAnswer_->setText(Q(a.FieldByName("EDBPassword").AsString()));
    adminLocation_->setText(Q(a.FieldByName("EDBLocation").AsString()));
    adminMachines_->setText(Q(a.FieldByName("Misc2").AsString()));
    adminKeys_->setText(Q(ledger_->KeyDerivationText()));
  });
}

void TKeyLedgerWindow::SaveAdmin() {
  ledger_->Guard([&] {
    orb::TORBTable& a = ledger_->lcAdminD;
    if (!a.Active()) a.Open();
    // The three form values are put in the admin record while it is in edit. SaveADMINRecordClick
    // then gets the location text.
    a.Edit();
    a.FieldByName("DaysReset").SetAsInteger(adminDays_->value());
    a.FieldByName("sQuestion").SetAsString(adminQuestion_->text().toStdString());
    a.FieldByName("EDBPassword").SetAsString(adminAnswer_->text().toStdString());
  });
  ledger_->SaveADMINRecordClick(adminLocation_->text().toStdString());
  LoadAdmin();
}

void TKeyLedgerWindow::ChangePasswords() {
  ledger_->Guard([&] {
    orb::TORBTable& a = ledger_->lcAdminD;
    if (!a.Active()) a.Open();
    // The same three values are written first, so the password change sees the current question,
    // answer and days.
    a.Edit();
    a.FieldByName("DaysReset").SetAsInteger(adminDays_->value());
    a.FieldByName("sQuestion").SetAsString(adminQuestion_->text().toStdString());
    a.FieldByName("EDBPassword").SetAsString(adminAnswer_->text().toStdString());
  });
  // A blank data box is passed on as an empty string.
  ledger_->ChangePasswordButtonClick(adminProgram_->text().toStdString(), adminData_->text().toStdString());
  LoadAdmin();
}

void TKeyLedgerWindow::SetLocation() {
  // The file dialog runs inside a callback that BitBtn5Click calls. A cancelled dialog leaves the
  // location unchanged.
  ledger_->BitBtn5Click([this] {
    const QString file = QFileDialog::getOpenFileName(this, "Quorvane File Lookup", Q(ledger_->State.ProgramFolder),
                                                      "Vault files (*.orb);;All files (*)");
    if (file.isEmpty()) return;
    const std::filesystem::path p(file.toStdString());
    // The chosen path is split into its folder and its file name.
    ledger_->SelectFileButtonClick(p.parent_path().string(), p.filename().string());
  });
  LoadAdmin();
}

void TKeyLedgerWindow::CreateStore() {
  ledger_->BitBtn5Click([this] {
    const QString folder = QFileDialog::getExistingDirectory(this, "Where the new store's folder goes",
                                                             Q(ledger_->State.ProgramFolder));
    if (folder.isEmpty()) return;
    bool ok = false;
    const QString name = QInputDialog::getText(this, "Create New Store", "New Store Name Sub-Folder:",
                                               QLineEdit::Normal, QString(), &ok);
    // A cancelled name dialog stops here. An empty name with OK is passed on.
    if (!ok) return;
    ledger_->CreateNewDataStoreHereClick(folder.toStdString(), name.toStdString());
  });
  LoadAdmin();
}

// ---- Set Up tab ----------------------------------------------------------------

QWidget* TKeyLedgerWindow::BuildSetUpTab() {
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(new QLabel("<b>Password Selection</b>", page));
  SetUpList = new QTableWidget(page);
  SetUpList->setColumnCount(8);
  SetUpList->setHorizontalHeaderLabels({"", "8", "", "12", "", "16", "", "24"});
  SetUpList->verticalHeader()->setDefaultSectionSize(60);
  SetUpList->setIconSize(QSize(52, 52));
  SetUpList->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Even columns hold pictures.
  for (int c = 0; c < 8; c += 2) SetUpList->setColumnWidth(c, 62);
  // Room for the password and its strength line beside the check box.
  for (int c = 1; c < 8; c += 2) SetUpList->setColumnWidth(c, c == 7 ? 250 : c == 5 ? 200 : 165);
  layout->addWidget(SetUpList, 1);
  layout->addWidget(new QLabel("Place checkmark next to password to preserve", page));
  auto* bar = new QHBoxLayout;
  for (int length : {8, 12, 16, 24}) {
    auto* b = new QPushButton("Generate " + QString::number(length), page);
    QObject::connect(b, &QPushButton::clicked, this, [this, length] {
      // The check boxes are read when clicked, so creating them after this loop is fine. LoadSetUp
      // then shows the new passwords.
      ledger_->Generate8PWSClick(length, AllowSymbols->isChecked(), AllowNumbers->isChecked());
      LoadSetUp();
    });
    bar->addWidget(b);
  }
  AllowSymbols = new QCheckBox("Allow Symbols", page);
  AllowNumbers = new QCheckBox("Allow Numbers", page);
  bar->addWidget(AllowSymbols);
  bar->addWidget(AllowNumbers);
  bar->addStretch(1);
  layout->addLayout(bar);
  QObject::connect(SetUpList, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
    // Only the password cells carry check boxes. Picture cells and items without the check flag
    // are ignored.
    if (item->column() % 2 == 0 || !(item->flags() & Qt::ItemIsUserCheckable)) return;
    const bool keep = item->checkState() == Qt::Checked;
    ledger_->Guard([&] {
      orb::TORBTable& t = ledger_->QVT;
      // Row 0 is record 1. Column 5 writes SPW3, the keep flag for length 16, and posts it at
      // once.
      t.RecNo(item->row() + 1);
      t.Edit();
      t.FieldByName("SPW" + std::to_string(item->column() / 2 + 1)).SetAsBoolean(keep);
      t.Post();
    });
  });
  return page;
}

void TKeyLedgerWindow::LoadSetUp() {
  // Signals are blocked while cells are built, so setting each check state does not fire
  // itemChanged and write the flags back.
  QSignalBlocker block(SetUpList);
  SetUpList->setRowCount(0);
  ledger_->Guard([&] {
    orb::TORBTable& t = ledger_->QVT;
    if (!t.Active()) t.Open();
    int row = 0;
    // One list row for each row of QVT, read from its first row to the end.
    for (t.First(); !t.Eof(); t.Next(), ++row) {
      SetUpList->insertRow(row);
      for (int i = 0; i < 4; ++i) {
        const int length = kLengths[static_cast<size_t>(i)];
        auto* picture = new QTableWidgetItem;
        if (const QPixmap pm = PictureOf(t, length); !pm.isNull()) picture->setIcon(QIcon(pm));
        SetUpList->setItem(row, i * 2, picture);
        // The password, and its strength on a second line.
        std::string text = t.FieldByName(TKeyLedger::GeneratedField(length)).AsString();
        // An empty generated field gives an empty cell. Otherwise the cell holds the password on
        // one line and its strength text on the next.
        auto* password = new QTableWidgetItem(text.empty() ? QString() : Q(text) + "\n" + Q(EstimateStrength(text).Text()));
        WipeString(text);
        password->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        // The password cell can be checked but not selected or edited.
        password->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        // The check box starts from the stored SPW flag for the same length.
        password->setCheckState(t.FieldByName("SPW" + std::to_string(i + 1)).AsBoolean() ? Qt::Checked : Qt::Unchecked);
        SetUpList->setItem(row, i * 2 + 1, password);
      }
    }
  });
}

}  // namespace passvlt
