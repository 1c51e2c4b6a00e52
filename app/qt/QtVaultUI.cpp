// The vault's dialogs.
#include "QtVaultUI.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "PasswordBox.h"
#include "SecretClipboard.h"

namespace passvlt {

namespace {

// Converts through QString::fromStdString, which reads the bytes as UTF-8, so each vault text
// reaches the dialogs the same way.
QString Q(const std::string& s) { return QString::fromStdString(s); }

// Boxes made here are parented to `parent`, so they are deleted together with their dialog.
TPasswordBox* SecretBox(QWidget* parent) { return new TPasswordBox(parent); }

// The "CAPS lock key is on!" line of a dialog, shown by `box` while it is.
QLabel* AddCapsWarning(QVBoxLayout* layout, TPasswordBox* box, QWidget* parent) {
  // The label is parented to the dialog and placed in the layout before the box that follows it.
  // SetCapsWarning hands the label to `box`, which decides when it shows. The label is returned so
  // other boxes can share it, as AskNewVault does.
  auto* caps = new QLabel("CAPS lock key is on!", parent);
  caps->setObjectName("capsWarning");
  caps->setStyleSheet("color: #b00000; font-weight: bold");
  layout->addWidget(caps);
  box->SetCapsWarning(caps);
  return caps;
}

}  // namespace

std::optional<std::string> TQtVaultUI::AskPassword(const std::string& prompt, const std::string& knownMachines) {
  QDialog d(parent_);
  d.setWindowTitle("Enter PassVLT Control Password");
  // With the title-bar close button gone, Ok and Abort/Exit are the visible ways out. Escape still
  // rejects through QDialog.
  d.setWindowFlags(d.windowFlags() & ~Qt::WindowCloseButtonHint);
  auto* layout = new QVBoxLayout(&d);
  auto* heading = new QLabel("<b>Password Check</b>", &d);
  layout->addWidget(heading);
  layout->addWidget(new QLabel("Enter your password below", &d));
  // Leading and trailing whitespace of the prompt is trimmed so that it does not add blank space
  // to the label.
  auto* what = new QLabel(Q(prompt).trimmed(), &d);
  what->setWordWrap(true);
  layout->addWidget(what);
  // The machine list is shown as given, after the fixed text.
  auto* machines = new QLabel("Machines passed . . . . .  Machine ID: " + Q(knownMachines), &d);
  machines->setStyleSheet("color: gray");
  layout->addWidget(machines);
  auto* box = SecretBox(&d);
  AddCapsWarning(layout, box, &d);
  layout->addWidget(box);
  auto* buttons = new QDialogButtonBox(&d);
  QPushButton* ok = buttons->addButton("Ok", QDialogButtonBox::AcceptRole);
  buttons->addButton("Abort/Exit", QDialogButtonBox::RejectRole);
  ok->setDefault(true);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &d, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &d, &QDialog::reject);
  layout->addWidget(buttons);
  // Focus is set before exec so typing goes straight into the password.
  box->setFocus();
  // Any result other than Accepted gives nullopt, so the caller can tell a cancel from an empty
  // password, which comes back as "".
  if (d.exec() != QDialog::Accepted) return std::nullopt;
  return box->text().toStdString();
}

std::optional<std::string> TQtVaultUI::AskControlAnswer(const std::string& question) {
  QDialog d(parent_);
  d.setWindowTitle("PassVLT Unfamiliar System");
  d.setWindowFlags(d.windowFlags() & ~Qt::WindowCloseButtonHint);
  auto* layout = new QVBoxLayout(&d);
  layout->addWidget(new QLabel("<b>NEW SYSTEM:  Unfamiliar Computer</b>", &d));
  layout->addWidget(new QLabel("never done that, never been here", &d));
  auto* text = new QLabel(
      "You are attempting to use VLT on an unfamiliar computer system.  Please answer the check pass question "
      "below to continue.",
      &d);
  text->setWordWrap(true);
  layout->addWidget(text);
  // The question is shown in a read-only line edit, so it can be selected but not changed.
  auto* q = new QLineEdit(Q(question), &d);
  q->setReadOnly(true);
  layout->addWidget(q);
  auto* answer = new QLineEdit(&d);
  // This answer is a masked QLineEdit rather than a SecretBox, so it has no caps warning.
  answer->setEchoMode(QLineEdit::Password);
  layout->addWidget(answer);
  auto* buttons = new QDialogButtonBox(&d);
  buttons->addButton("OK", QDialogButtonBox::AcceptRole)->setDefault(true);
  buttons->addButton("Abort/Exit", QDialogButtonBox::RejectRole);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &d, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &d, &QDialog::reject);
  layout->addWidget(buttons);
  answer->setFocus();
  if (d.exec() != QDialog::Accepted) return std::nullopt;
  return answer->text().toStdString();
}

void TQtVaultUI::ShowMessage(const std::string& text) {
  QString t = Q(text);
  // Carriage returns are dropped, so text with CR LF line ends keeps only the LF breaks.
  t.remove('\r');
  QMessageBox::information(parent_, "PassVLT", t);
}

std::optional<TVaultUI::TNewVault> TQtVaultUI::AskNewVault() {
  // After a mismatch the loop builds the whole dialog again, so every field comes back empty and
  // must be typed again.
  for (;;) {
    QDialog d(parent_);
    d.setWindowTitle("PassVLT - New Vault");
    auto* layout = new QVBoxLayout(&d);
    auto* intro = new QLabel(
        "There is no vault here yet. Choose the passwords that will protect it.\n"
        "CAUTION:  There is no way to recover a forgotten password. It is strongly suggested that you use a phrase "
        "rather than a word as your password!",
        &d);
    intro->setWordWrap(true);
    layout->addWidget(intro);
    auto* form = new QFormLayout;
    TPasswordBox* program = SecretBox(&d);
    TPasswordBox* again = SecretBox(&d);
    TPasswordBox* data = SecretBox(&d);
    data->setPlaceholderText("empty: the same as the program password");
    auto* question = new QLineEdit(&d);
    // The question is capped at 125 characters and the answer at 175, both by the widgets
    // themselves.
    question->setMaxLength(125);
    TPasswordBox* answer = SecretBox(&d);
    answer->setMaxLength(175);
    auto* days = new QSpinBox(&d);
    // Due days run from 1 to 3650, with 30 days as the default.
    days->setRange(1, 3650);
    days->setValue(30);
    form->addRow("Program access password:", program);
    form->addRow("The same again:", again);
    form->addRow("Data access password:", data);
    form->addRow("Control question:", question);
    form->addRow("Control pass answer:", answer);
    form->addRow("Days before a password is due:", days);
    layout->addLayout(form);
    // One warning label is created for the program box and then attached to the other three secret
    // boxes, so a single line serves all four.
    QLabel* caps = AddCapsWarning(layout, program, &d);
    for (TPasswordBox* box : {again, data, answer}) box->SetCapsWarning(caps);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &d);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &d, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &d, &QDialog::reject);
    layout->addWidget(buttons);
    if (d.exec() != QDialog::Accepted) return std::nullopt;
    // Only the program password is typed twice and compared. On a mismatch the message is shown
    // and the loop starts over.
    if (program->text() != again->text()) {
      ShowMessage("The two program passwords differ. Please type them again.");
      continue;
    }
    TNewVault v;
    v.ProgramPassword = program->text().toStdString();
    // An empty data field means the data password is the program password. For example, program
    // "blue river" with an empty data field stores "blue river" for both.
    v.DataPassword = data->text().isEmpty() ? v.ProgramPassword : data->text().toStdString();
    v.Question = question->text().toStdString();
    v.Answer = answer->text().toStdString();
    v.DaysReset = days->value();
    return v;
  }
}

void TQtVaultUI::SetClipboardText(const std::string& text) { QApplication::clipboard()->setText(Q(text)); }

// PutSecret sets the text together with the password-manager hint, unlike SetClipboardText, which
// sets plain text.
void TQtVaultUI::SetClipboardSecret(const TSecret& secret) { PutSecret(QApplication::clipboard(), secret); }

// ReadClipboard always returns a TSecret, so the optional here always holds a value.
std::optional<TSecret> TQtVaultUI::ClipboardText() { return ReadClipboard(QApplication::clipboard()); }

void TQtVaultUI::ClearClipboard() { QApplication::clipboard()->clear(); }

// Qt stacks override cursors, so each SetBusy(true) needs a matching SetBusy(false), or the wait
// cursor stays.
void TQtVaultUI::SetBusy(bool on) {
  if (on) {
    QApplication::setOverrideCursor(Qt::WaitCursor);
  } else {
    QApplication::restoreOverrideCursor();
  }
}

}  // namespace passvlt
