// The engine's dialogs and wait window.
#include "QtEngineUI.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "PasswordBox.h"

namespace passvlt {

namespace {
QString Q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

// Background Mode hides the wait window and minimises the program; bringing
// the program back shows the wait window again.
class TQtEngineUI::TBackgroundWatch : public QObject {
 public:
  // Filters the top-level window's events so a restore from Background Mode can bring the wait
  // window back; with no window, nothing is watched.
  TBackgroundWatch(QWidget* window, QDialog* wait) : window_(window), wait_(wait) {
    if (window_) window_->installEventFilter(this);
  }
  // window_ is a QPointer, so if the window was destroyed first it reads null and removal is
  // skipped.
  ~TBackgroundWatch() override {
    if (window_) window_->removeEventFilter(this);
  }
  void GoBackground() {
    wait_->hide();
    if (window_) window_->showMinimized();
  }

 protected:
  // Fires when the window leaves the minimised state while the wait window is hidden. Returning
  // false lets every event carry on to the window as usual.
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (watched == window_ && e->type() == QEvent::WindowStateChange && !window_->isMinimized() && !wait_->isVisible())
      wait_->show();
    return false;
  }

 private:
  QPointer<QWidget> window_;
  // Not owned: HideWait destroys this watch before the dialog it points to.
  QDialog* wait_;
};

TQtEngineUI::TQtEngineUI() = default;

// Closes any wait window still open, which also pops its override cursor.
TQtEngineUI::~TQtEngineUI() { HideWait(); }

// Cancel or Esc returns false and leaves password untouched. The box takes up to 32767 characters,
// and its Caps Lock label is tied to it before the dialog runs.
bool TQtEngineUI::AskPassword(const std::string& databaseName, std::string& password) {
  QDialog d(parent_);
  d.setWindowTitle("Database authentication");
  auto* layout = new QVBoxLayout(&d);
  layout->addWidget(new QLabel(Q(databaseName), &d));
  layout->addWidget(new QLabel("Password:", &d));
  auto* box = new TPasswordBox(&d, 32767);
  layout->addWidget(box);
  auto* caps = new QLabel("CAPS lock key is on!", &d);
  caps->setStyleSheet("color: #b00000; font-weight: bold");
  layout->addWidget(caps);
  box->SetCapsWarning(caps);
  auto* buttons = new QDialogButtonBox(&d);
  buttons->addButton("OK", QDialogButtonBox::AcceptRole)->setDefault(true);
  buttons->addButton("Cancel", QDialogButtonBox::RejectRole);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &d, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &d, &QDialog::reject);
  layout->addWidget(buttons);
  box->setFocus();
  if (d.exec() != QDialog::Accepted) return false;
  password = box->text().toStdString();
  return true;
}

bool TQtEngineUI::AskYesNo(const std::string& question) {
  return QMessageBox::question(parent_, "PassVLT", Q(question), QMessageBox::Yes | QMessageBox::No) ==
         QMessageBox::Yes;
}

void TQtEngineUI::ShowInformation(const std::string& text) { QMessageBox::information(parent_, "PassVLT", Q(text)); }

void TQtEngineUI::ShowWarning(const std::string& text) { QMessageBox::warning(parent_, "PassVLT", Q(text)); }

void TQtEngineUI::ShowWait(const std::string& caption) {
  // Any earlier wait window goes first, so each setOverrideCursor below is matched by exactly one
  // restore in HideWait.
  HideWait();
  aborted_ = false;
  wait_ = std::make_unique<QDialog>(parent_, Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint |
                                                 Qt::WindowTitleHint);
  wait_->setWindowTitle("Please Wait...");
  wait_->setWindowModality(Qt::ApplicationModal);
  wait_->setMinimumWidth(360);
  auto* layout = new QVBoxLayout(wait_.get());
  waitText_ = new QLabel(caption.empty() ? QString("Wait...") : Q(caption), wait_.get());
  waitText_->setAlignment(Qt::AlignCenter);
  waitText_->setWordWrap(true);
  layout->addWidget(waitText_);
  waitBar_ = new QProgressBar(wait_.get());
  waitBar_->setRange(0, 100);
  waitBar_->setValue(0);
  layout->addWidget(waitBar_);
  auto* buttons = new QDialogButtonBox(wait_.get());
  QPushButton* abort = buttons->addButton("Abort", QDialogButtonBox::RejectRole);
  abort->setDefault(true);
  QPushButton* background = buttons->addButton("Background Mode", QDialogButtonBox::ActionRole);
  layout->addWidget(buttons);
  background_ = std::make_unique<TBackgroundWatch>(parent_ ? parent_->window() : nullptr, wait_.get());
  // Abort's button-box role is never wired to the dialog's reject, so clicking it only sets the
  // flag and the window stays up.
  QObject::connect(abort, &QPushButton::clicked, wait_.get(), [this] { aborted_ = true; });
  // Esc and the title bar's close mean Abort too, never "carry on unseen".
  QObject::connect(wait_.get(), &QDialog::rejected, wait_.get(), [this] {
    aborted_ = true;
    // reject() has already hidden the dialog; it is shown again and stays until HideWait.
    if (wait_) wait_->show();
  });
  QObject::connect(background, &QPushButton::clicked, wait_.get(), [this] { background_->GoBackground(); });
  QApplication::setOverrideCursor(Qt::WaitCursor);
  wait_->show();
  // Paints the window once before the job starts blocking this thread.
  QCoreApplication::processEvents();
}

void TQtEngineUI::UpdateWait(int percentDone) {
  if (!wait_) return;
  // Out-of-range progress is pinned, e.g. 120 shows 100 and -5 shows 0.
  waitBar_->setValue(std::clamp(percentDone, 0, 100));
  // The job runs on this thread: let the window repaint and Abort be clicked.
  QCoreApplication::processEvents();
}

void TQtEngineUI::HideWait() {
  if (!wait_) return;
  // The watch goes before the dialog, since it holds a raw pointer to it.
  background_.reset();
  wait_->hide();
  wait_.reset();
  // These labels were children of the dialog and died with it.
  waitText_ = nullptr;
  waitBar_ = nullptr;
  QApplication::restoreOverrideCursor();
}

}  // namespace passvlt
