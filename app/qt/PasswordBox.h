// A masked password box that warns, in a label beside it, while Caps Lock is on.
#pragma once
#include <QLineEdit>
#include <optional>

class QLabel;

namespace passvlt {

// True/false when the platform can say whether Caps Lock is on (X11), else empty.
std::optional<bool> PlatformCapsLock();

class TPasswordBox : public QLineEdit {
 public:
  explicit TPasswordBox(QWidget* parent, int maxLength = 65);
  // The label shown while Caps Lock is on; the box does not own it.
  void SetCapsWarning(QLabel* warning);
  bool CapsLockOn() const { return capsOn_; }

 protected:
  void focusInEvent(QFocusEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void SetCaps(bool on);
  QLabel* warning_ = nullptr;
  bool capsOn_ = false;
};

}  // namespace passvlt
