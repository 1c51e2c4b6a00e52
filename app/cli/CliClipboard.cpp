// The clipboard of `passvlt-cli show --clip`.
#include "CliClipboard.h"

#include <cstdlib>

#ifdef PASSVLT_CLI_CLIPBOARD
#include <QEventLoop>
#include <QGuiApplication>
#include <QTimer>

#include "SecretClipboard.h"
#endif

namespace passvlt {

#ifdef PASSVLT_CLI_CLIPBOARD
namespace {

// Constructing this class creates the process's QGuiApplication, so QGuiApplication::clipboard()
// can be used for as long as the object lives.
class TQtClipboard : public TCliClipboard {
 public:
  TQtClipboard() : app_(argc_, argv_) {}
  void SetClipboardSecret(const TSecret& s) override { PutSecret(QGuiApplication::clipboard(), s); }
  std::optional<TSecret> ClipboardText() override { return ReadClipboard(QGuiApplication::clipboard()); }
  void ClearClipboard() override { QGuiApplication::clipboard()->clear(); }
  // Runs a local Qt event loop that a single-shot timer quits after `ms`. While it runs, Qt can
  // answer paste requests from other programs.
  void Serve(int64_t ms) override {
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(ms), &loop, &QEventLoop::quit);
    loop.exec();
  }

 private:
  // QGuiApplication is given these as argc and argv. Being static, they outlive app_, and the
  // program name sits in a writable array.
  static inline int argc_ = 1;
  static inline char name_[] = "passvlt-cli";
  static inline char* argv_[] = {name_, nullptr};
  QGuiApplication app_;
};

// True when either variable is set to a non-empty value. An empty DISPLAY counts as unset.
bool HasDisplay() {
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* d = std::getenv(v); d && *d) return true;
  return false;
}

}  // namespace
#endif

// The result is non-null only in a build with Qt clipboard support and only when a display exists.
// Every other path leaves its reason in `why`.
std::unique_ptr<TCliClipboard> TCliClipboard::Open(std::string& why) {
#ifdef PASSVLT_CLI_CLIPBOARD
  if (HasDisplay()) return std::make_unique<TQtClipboard>();
  why = "No clipboard is available: there is no display (DISPLAY and WAYLAND_DISPLAY are unset).";
#else
  why = "No clipboard is available: passvlt-cli was built without the Qt GUI library.";
#endif
  return nullptr;
}

}  // namespace passvlt
