// passvlt-screens: renders the window in its main states and the preview of
// each report to PNG files, from a demo vault made on the spot; with a second
// folder also the first PDF page of each report as poppler draws it (make
// screenshots).
#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QHeaderView>
#include <QProcess>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableView>
#include <deque>
#include <functional>
#include <filesystem>
#include <iostream>

#include "KeyLedgerWindow.h"
#include "ReportPreview.h"
#include "WindowExtras.h"
#include "orb/ORBVariant.h"

using namespace passvlt;

namespace {

// Answers every question of the demo without a person.
struct TDemoUI : TVaultUI {
  // Every password prompt gets "demo". AskNewVault gives that same text as both the program and
  // the data password, so the demo vault opens without anyone typing.
  std::optional<std::string> AskPassword(const std::string&, const std::string&) override { return "demo"; }
  std::optional<std::string> AskControlAnswer(const std::string&) override { return "blue"; }
  void ShowMessage(const std::string& text) override { std::cerr << "message: " << text << "\n"; }
  // The program and data passwords are both "demo". The answer matches AskControlAnswer, and the
  // last field is 90.
  std::optional<TNewVault> AskNewVault() override { return TNewVault{"demo", "demo", "Favourite colour?", "blue", 90}; }
};

// Runs three rounds of pending events and deferred deletes. Widgets shown, resized or closed just
// before are then laid out, or gone, by the time they are grabbed.
void Settle() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// Prints the path of each PNG it writes to stdout and each failure to stderr. A failed save does
// not change the exit status.
void Shoot(QWidget& w, const QString& dir, const char* name) {
  Settle();
  const QString path = dir + "/" + name;
  if (!w.grab().save(path)) std::cerr << "cannot write " << path.toStdString() << "\n";
  else std::cout << path.toStdString() << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::cerr << "usage: passvlt-screens OUTDIR [REPORTDIR]\n";
    return 2;
  }
  // Set before QApplication is constructed, so the tool runs with no display at all.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QApplication::setApplicationName("PassVLT");
  const QString out = QDir(argv[1]).absolutePath();
  QDir().mkpath(out);
  // The demo folder's name carries the process id, so two runs at once never share a vault.
  // Anything left over under that name is removed before the window creates a new vault there.
  const std::string folder = (std::filesystem::temp_directory_path() / ("passvlt-demo-" + std::to_string(getpid()))).string();
  std::filesystem::remove_all(folder);
  TDemoUI ui;
  TSystemPlatform platform;
  int status = 0;
  {
    // The window lives only inside this block. It is destroyed, and its files let go, before the
    // demo folder is removed at the end of main.
    TKeyLedgerWindow w(ui, platform, folder);
    if (!w.Start()) return 1;
    w.resize(1180, 640);
    w.show();
    TKeyLedger& v = w.Ledger();
    // DateSet is today minus the row's age in days, and DateCycle is 90 days after that. For
    // example, Router (age 400) passed its cycle date 310 days ago, while Library (age 3) reaches
    // it in 87 days.
    const int today = platform.Today();
    struct Row {
      const char* service;
      const char* user;
      const char* password;
      const char* cat;
      int age;
      const char* notes;
    };
    // Mail and Garden Forum share one password, and several passwords are short words with a
    // digit, which gives the health view findings to show.
    const Row rows[] = {
        {"Online Banking", "j.doe", "x7#Vq!9mZ$2pLw@4", "Banking", 12, "Card reader needed for transfers.\nThe daily limit is 5,000; raising it takes a visit to the branch with an ID. Security questions: first school, favourite film, street.\notpauth://totp/Online%20Banking:j.doe?secret=NB4B26ZGIVBZN3IAUYONU8XTTS&issuer=Online%20Banking"},
        {"Mail", "jane.doe@example.org", "Rowan0Mist!Quay7", "EMail", 40, "Recovery codes in the drawer."},
        {"Photo Cloud", "janedoe", "kettle-Harbour", "WEB", 75, ""},
        {"Pension Fund", "D-44810", "t8#Lq!v2Rw-Kp4", "Banking", 130, "Annual statement in March.\nAdvisor: M. Keller"},
        {"Library", "card 99213", "ReadMore0", "", 3, ""},
        {"Router", "admin", "Slate0Window", "*Home", 400, "Never ages: printed on the box."},
        {"Travel Club", "jane", "Pine!cone7Drift", "WEB", 95, ""},
        {"Health Insurance", "0815-JD", "Maple0Stone#Ridge", "Insurance", 20, "Member number on the card."},
        {"Garden Forum", "jdoe", "Rowan0Mist!Quay7", "WEB", 5, "Same password as the mail: change it."},
    };
    // Each row is appended, filled and posted as one record. CAT holds the category text as given,
    // including an empty one and "*Home".
    for (const Row& r : rows) {
      v.PWT.Append();
      v.PWT.FieldByName("Service").SetAsString(r.service);
      v.PWT.FieldByName("UserName").SetAsString(r.user);
      v.PWT.FieldByName("Password").SetAsString(r.password);
      v.PWT.FieldByName("CAT").SetAsString(r.cat);
      v.PWT.FieldByName("Description").SetAsString(r.notes);
      v.PWT.FieldByName("DateSet").SetAsDateTime(today - r.age);
      v.PWT.FieldByName("DateCycle").SetAsDateTime(today - r.age + 90);
      v.PWT.Post();
    }
    v.RefreshCategoryLists();
    v.SortMenuClick(0);
    w.RefreshAll();
    Shoot(w, out, "services.png");
    v.ViewMenuClick(4);
    w.RefreshAll();
    Shoot(w, out, "services-4-lines.png");
    v.ViewMenuClick(1);
    w.RefreshAll();
    // First followed by Next puts the second record in the current sort order into the record
    // panel.
    v.PWT.First();
    v.PWT.Next();
    w.ShowRecordPanel(true);
    Shoot(w, out, "record-panel.png");
    w.ShowRecordPanel(false);
    // A record whose Description holds a key URI: its one-time code.
    v.PWT.First();
    while (!v.PWT.Eof() && v.PWT.FieldByName("Service").AsString() != "Online Banking") v.PWT.Next();
    w.ShowRecordPanel(true);
    Shoot(w, out, "record-panel-code.png");
    w.ShowRecordPanel(false);
    v.CMB1Change(1);
    w.RefreshAll();
    Shoot(w, out, "filtered.png");
    v.BitBtn2Click();
    w.RefreshAll();
    w.Tabs->setCurrentIndex(1);
    Shoot(w, out, "admin.png");
    w.Tabs->setCurrentIndex(2);
    w.AllowSymbols->setChecked(true);
    w.AllowNumbers->setChecked(true);
    // Clicks every button on the third tab whose label is "Generate 16" or "Generate 24". Symbols
    // and numbers are switched on just before, so the generated passwords use them.
    for (QPushButton* b : w.Tabs->widget(2)->findChildren<QPushButton*>())
      if (b->text() == "Generate 16" || b->text() == "Generate 24") b->click();
    Shoot(w, out, "set-up.png");
    w.Tabs->setCurrentIndex(0);
    // Events are settled after switching back to the first tab and before the health view is
    // built.
    Settle();
    w.Extras->ShowHealth();
    Shoot(w, out, "health.png");
    // With the health view open, the record panel shows the first record and the problems found
    // for it.
    v.PWT.First();
    w.ShowRecordPanel(true);
    Shoot(w, out, "health-record.png");
    w.ShowRecordPanel(false);
    v.BitBtn2Click();
    w.RefreshAll();
    {
      // The import preview of a file with one record the vault holds already.
      TImportPlan plan = PlanImport(
          "Title,Username,Password,URL,Notes,Group\n"
          "Mail,jane.doe@example.org,Rowan0Mist!Quay7,https://mail.example.org,,EMail\n"
          "Book Club,jane,Chapter!Seven7,https://books.example.net,Meets on Thursdays,Hobby\n"
          "Tax Office,JD-2231,t8#Lq!v2Rw,https://tax.example.gov,,Finance\n"
          "Museum Friends,jane.doe,Gallery0Owl,,Card renews in May,\n");
      // The Mail row of the plan has the service, user name and password of a demo record.
      // MarkDuplicates checks the plan against the open vault, so the preview shows that row apart
      // from the new ones.
      v.MarkDuplicates(plan);
      // The unique_ptr deletes the dialog at the end of the block even though w is its parent.
      // Deleting a child widget takes it out of its parent first.
      std::unique_ptr<QDialog> preview(TWindowExtras::BuildImportPreview(plan, "/home/jane/Downloads/passwords.csv", &w));
      preview->show();
      Shoot(*preview, out, "import-preview.png");
    }
    // The reports: the service and detail lists, then the password list once passwords show.
    const QString reports = argc == 3 ? QDir(argv[2]).absolutePath() : QString();
    if (!reports.isEmpty()) QDir().mkpath(reports);
    // Runs a report command and grabs the preview it opens. No preview sets the exit status to 1
    // and skips that report. With REPORTDIR given, the document is also written as a PDF and its
    // first page turned into a PNG.
    const auto report = [&](const std::function<void()>& command, const char* name) {
      command();
      Settle();
      TReportPreview* preview = w.Reports().Preview();
      if (!preview) {
        std::cerr << "no preview for " << name << "\n";
        status = 1;
        return;
      }
      Shoot(*preview, out, (std::string("report-") + name + ".png").c_str());
      if (reports.isEmpty()) return;
      // The PDF goes into the demo folder, so it is removed with that folder at the end.
      const QString pdf = QString::fromStdString(folder) + "/" + name + ".pdf";
      WriteReportPdf(preview->Document(), pdf.toStdString());
      const QString png = reports + "/" + name;
      // -singlefile writes "name.png" with no page suffix, so the path printed below names the
      // real file. If pdftoppm fails or is missing, the status is set to 1 and the remaining
      // reports still run.
      if (QProcess::execute("pdftoppm", {"-png", "-r", "80", "-f", "1", "-l", "1", "-singlefile", pdf, png}) != 0) {
        std::cerr << "pdftoppm failed for " << name << "\n";
        status = 1;
      } else {
        std::cout << png.toStdString() << ".png\n";
      }
    };
    report([&] { w.Reports().Commands.EMailList1Click(); }, "service-list");
    report([&] { w.Reports().Commands.DetailList1Click(); }, "detail-list");
    w.ToggleButton->click();
    report([&] { w.Reports().Commands.ListReportClick(); }, "password-list");
    // The last preview is closed and its deletion processed before the vault is closed.
    w.Reports().Preview()->close();
    Settle();
    v.Close();
  }
  std::filesystem::remove_all(folder);
  return status;
}
