// The password box's Caps Lock warning: asked of the X server where there is
// one, otherwise inferred from the letters typed (an upper-case letter without
// Shift, or a lower-case one with it, means Caps Lock is on).
#include "PasswordBox.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QtGui/qguiapplication_platform.h>

// Last: Xlib's macros (Bool, Status, None) would clash with Qt's names.
#include <X11/XKBlib.h>

namespace passvlt {

std::optional<bool> PlatformCapsLock() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !x11->display()) return std::nullopt;
  unsigned state = 0;
  if (XkbGetIndicatorState(x11->display(), XkbUseCoreKbd, &state) != Success) return std::nullopt;
  return (state & 1u) != 0;
}

TPasswordBox::TPasswordBox(QWidget* parent, int maxLength) : QLineEdit(parent) {
  setEchoMode(QLineEdit::Password);
  setMaxLength(maxLength);
  setMinimumWidth(320);
}

void TPasswordBox::SetCapsWarning(QLabel* warning) {
  warning_ = warning;
  if (warning_) warning_->setVisible(capsOn_);
}

void TPasswordBox::SetCaps(bool on) {
  capsOn_ = on;
  if (warning_) warning_->setVisible(on);
}

void TPasswordBox::focusInEvent(QFocusEvent* e) {
  QLineEdit::focusInEvent(e);
  if (auto caps = PlatformCapsLock()) SetCaps(*caps);
}

void TPasswordBox::keyPressEvent(QKeyEvent* e) {
  QLineEdit::keyPressEvent(e);
  if (auto caps = PlatformCapsLock()) {
    SetCaps(*caps);
    return;
  }
  if (e->key() == Qt::Key_CapsLock) {
    SetCaps(!capsOn_);
    return;
  }
  const QString text = e->text();
  if (text.size() != 1 || !text[0].isLetter() || text[0].isUpper() == text[0].isLower()) return;
  const bool shift = e->modifiers().testFlag(Qt::ShiftModifier);
  SetCaps(text[0].isUpper() != shift);
}

}  // namespace passvlt
