// passvlt: the Key Ledger window.
#include <sys/stat.h>

#include <QApplication>
#include <QIcon>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "KeyLedgerWindow.h"
#include "PassVLTVersion.h"
#include "QtEngineUI.h"
#include "QtVaultUI.h"
#include "VaultSecret.h"

namespace {

// The vault folder when no --folder is given: $XDG_DATA_HOME/passvlt, else ~/.local/share/passvlt,
// else a "passvlt" folder relative to the working directory. A variable that is set but empty
// counts as unset.
std::string DefaultFolder() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return std::string(xdg) + "/passvlt";
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.local/share/passvlt";
  return "passvlt";
}

// If any one of the three variables is set and non-empty, a screen is taken to be there.
// QT_QPA_PLATFORM counts too, so an offscreen or other chosen platform passes the check.
bool HasDisplay() {
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
    if (const char* s = std::getenv(v); s && *s) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // From here on, every file and folder the process makes can be read and written by its owner
  // alone, because 077 masks all group and other bits.
  umask(077);
  passvlt::ForbidCoreDumps();
  std::string folder = DefaultFolder();
  for (int i = 1; i < argc; ++i) {
    // A trailing "--folder" with no value fails this test and falls through to the
    // unknown-argument branch, which exits with status 2.
    if (std::strcmp(argv[i], "--folder") == 0 && i + 1 < argc) {
      folder = argv[++i];
    } else if (std::strcmp(argv[i], "--version") == 0) {
      std::cout << "passvlt " PASSVLT_VERSION "\n";
      return 0;
    } else if (std::strcmp(argv[i], "--help") == 0) {
      std::cout << "usage: passvlt [--folder DIR] | --version | --help\n"
                   "The vault folder is $XDG_DATA_HOME/passvlt (~/.local/share/passvlt) unless --folder says otherwise.\n";
      return 0;
    } else {
      std::cerr << "passvlt: unknown argument " << argv[i] << " (usage: passvlt [--folder DIR])\n";
      return 2;
    }
  }
  // This runs before QApplication is built, so a missing display ends the program with this
  // message and status 1.
  if (!HasDisplay()) {
    std::cerr << "passvlt needs a graphical display, and there is none here (DISPLAY and WAYLAND_DISPLAY are not set).\n"
                 "Use the vault from the command line with passvlt-cli (passvlt-cli help), or run the window\n"
                 "without a screen with QT_QPA_PLATFORM=offscreen, or under xvfb-run.\n";
    return 1;
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName("PassVLT");
  QApplication::setApplicationDisplayName("PassVLT");
  QApplication::setApplicationVersion(PASSVLT_VERSION);
  // Ties the window to the installed desktop entry and its icon (docks, task bars).
  QGuiApplication::setDesktopFileName("org.passvlt.PassVLT");
  QApplication::setWindowIcon(QIcon::fromTheme("org.passvlt.PassVLT"));
  passvlt::TQtVaultUI ui;
  passvlt::TQtEngineUI engineUI;
  // The engine's wait window for long jobs; the headless port again before the dialogs go.
  struct TPortScope {
    // The port is set for the whole of main and cleared again in the destructor. portScope is
    // declared after engineUI, so it is destroyed first and the port never points at a destroyed
    // object.
    explicit TPortScope(orb::TORBUIPort* port) { orb::SetORBUIPort(port); }
    ~TPortScope() { orb::SetORBUIPort(nullptr); }
  } portScope(&engineUI);
  passvlt::TSystemPlatform platform;
  // The folder is made absolute and lexically normalised once here. For example, "--folder
  // ./v/../v" reaches the window as one plain absolute path.
  passvlt::TKeyLedgerWindow window(ui, platform, std::filesystem::absolute(folder).lexically_normal().string());
  ui.SetParent(&window);
  engineUI.SetParent(&window);
  // If Start fails, the program ends with status 0 without showing the window.
  if (!window.Start()) return 0;
  window.show();
  return QApplication::exec();
}
