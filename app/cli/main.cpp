// passvlt-cli: the vault from the command line, over the same logic as the window.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <map>
#include <vector>

#include "CliConsole.h"
#include "CliExtras.h"
#include "KeyLedger.h"
#include "PassVLTVersion.h"
#include "ReportRenderer.h"
#include "VaultGenerator.h"
#include "VaultRowModel.h"
#include "VaultSettings.h"
#include "VaultUtil.h"
#include "orb/ORBText.h"
#include "orb/ORBVariant.h"

using namespace passvlt;
using namespace orb;

namespace {

// Printed by help and after every usage error.
const char* kUsage =
    "usage: passvlt-cli [--folder DIR] [--wait SECONDS] COMMAND [ARGS]\n"
    "       passvlt-cli --version | help\n"
    "\n"
    "Commands:\n"
    "  init                      create a vault in the folder\n"
    "  ls [--sort service|set|set-r|user|none|category] [--category C]...\n"
    "     [--search TEXT] [--age 30|60|90|reset30|reset60|reset90]\n"
    "     [--show-passwords] [--csv]\n"
    "                            list the records; passwords show as ******** unless\n"
    "                            --show-passwords (asks the program password again)\n"
    "  export --report list|service|detail [--format pdf|xlsx|csv] --output FILE\n"
    "     [the selection options of ls] [--show-passwords]\n"
    "                            a report of the list; the password list needs\n"
    "                            --show-passwords (asks the program password again),\n"
    "                            without it \"list\" gives the service list when the\n"
    "                            program password was the last one entered\n"
    "  find TEXT [--next]        the service of the first record holding TEXT (--next:\n"
    "                            of the one after it)\n"
    "  show RECORD [--clip]       one record, passwords included, with the password's\n"
    "                            strength (--clip: copies the password instead, waits\n"
    "                            and clears the clipboard; see settings)\n"
    "  add [FIELDS]              a new record\n"
    "  edit RECORD [FIELDS]      change a record\n"
    "  rm RECORD                 delete a record\n"
    "  move-to-old RECORD        the password becomes the old password, set today\n"
    "  generate --length N [--numbers] [--symbols]\n"
    "                            print a new password (no vault needed)\n"
    "  backup                    copy the data store to DOZivevDBK1.orb .. BK3 beside it\n"
    "  compact                   rebuild the data store without its free space\n"
    "  repair                    the same, listing what could not be read\n"
    "  passwd                    change the program and data access passwords (an older\n"
    "                            vault's files move to the Argon2id key derivation)\n"
    "  info                      which key derivation each vault file uses\n"
    "  store create NAME         make a new data store in the folder NAME and use it\n"
    "  store set PATH            use an existing data store\n"
    "  health                    records with a reused, weak or due password\n"
    "  import FILE [--dry-run] [--map FIELD=COLUMN,...]\n"
    "                            add the records of another manager's CSV file (header\n"
    "                            line needed; FIELD: service, user, password, url, notes,\n"
    "                            category, totp); all or nothing; duplicates are\n"
    "                            skipped\n"
    "  export-all FILE           every record to a new, NOT encrypted CSV file (asks the\n"
    "                            program password again)\n"
    "  settings [--clipboard-seconds N] [--idle-lock-minutes N|off]\n"
    "                            show or change this vault folder's settings\n"
    "\n"
    "RECORD is a service name, or a record's No. in the list (ls) when services repeat.\n"
    "FIELDS: --service S --user U --category C --date-set YYYY-MM-DD\n"
    "        --date-reset YYYY-MM-DD --description TEXT, and --password or\n"
    "        --new-password (no value: the password is read as the next line of\n"
    "        input) or --generate N (a new password of N characters).\n"
    "\n"
    "The vault folder is $XDG_DATA_HOME/passvlt (~/.local/share/passvlt) unless\n"
    "--folder says otherwise. A vault open in another PassVLT window or command\n"
    "is waited for --wait seconds (5 unless said; 0: fail at once).\n"
    "Passwords and answers are never taken from the\n"
    "command line: they are asked on the terminal without echo, or read one per\n"
    "line from standard input, in this order: the program access password, the\n"
    "control answer on a computer new to the vault, the data access password when\n"
    "it differs, then what the command asks.\n"
    "New vault files derive their keys with Argon2id, 64 MiB, with passes set so\n"
    "that one derivation takes about half a second here. PASSVLT_KDF_MEMORY_KIB\n"
    "and PASSVLT_KDF_PASSES replace that memory (KiB, at least 8) and those passes\n"
    "(1 to 64) for the files made (the tests make small vaults so).\n"
    "Exit status: 0 success, 1 error, 2 usage error.\n";

// A separate type, so that main can report it with the usage text and exit status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The first non-empty choice wins: $XDG_DATA_HOME/passvlt, then $HOME/.local/share/passvlt, else
// "passvlt" relative to the working directory. Run makes it absolute later.
std::string DefaultFolder() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return std::string(xdg) + "/passvlt";
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.local/share/passvlt";
  return "passvlt";
}

// Text without comma, quote, CR or LF is returned unchanged. Otherwise it is wrapped in quotes and
// each inner quote is doubled: a,"b becomes "a,""b".
std::string Csv(const std::string& v) {
  if (v.find_first_of(",\"\r\n") == std::string::npos) return v;
  std::string out = "\"";
  for (char c : v) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// Options of a command: valued ones (repeatable), flags, the rest positional.
struct Args {
  // Positional words, in the order given.
  std::vector<std::string> positional;
  // A multimap, so a repeated option such as --category keeps every value. Get returns just one of
  // them.
  std::multimap<std::string, std::string> options;
  std::vector<std::string> flags;
  // True for a valued option and for a flag alike.
  bool Has(const std::string& name) const {
    return options.count(name) || std::find(flags.begin(), flags.end(), name) != flags.end();
  }
  std::string Get(const std::string& name) const {
    auto it = options.find(name);
    return it == options.end() ? std::string() : it->second;
  }
};

// Words not starting with "--" are positional. A valued option always takes the next word, even
// one starting with "--": in "--search --csv", "--csv" is the search text. Options not listed for
// the command throw.
Args Parse(const std::vector<std::string>& words, const std::vector<std::string>& valued,
           const std::vector<std::string>& flags) {
  Args a;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.rfind("--", 0) != 0) {
      a.positional.push_back(w);
    } else if (std::find(flags.begin(), flags.end(), w) != flags.end()) {
      a.flags.push_back(w);
    } else if (std::find(valued.begin(), valued.end(), w) != valued.end()) {
      if (i + 1 >= words.size()) throw UsageError("option " + w + " needs a value");
      a.options.emplace(w, words[++i]);
    } else {
      throw UsageError("unknown option " + w);
    }
  }
  return a;
}

// YYYY-MM-DD as days since 1899-12-30.
int ParseDate(const std::string& text) {
  // The trailing %c catches extra text. "YYYY-MM-DDx" converts four fields and is refused, as is
  // any impossible day.
  int y = 0, m = 0, d = 0;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3 || !IsValidDate(y, m, d))
    throw UsageError("a date is written YYYY-MM-DD, not " + text);
  // Converts the calendar day number into the engine's day count.
  return DayNumber(y, m, d) - kDateTimeEpochDay;
}

const std::map<std::string, int>& SortCodes() {
  // The integer given to SortMenuClick for each --sort word.
  static const std::map<std::string, int> codes = {{"service", 0}, {"set", 1},  {"set-r", 2},
                                                   {"user", 3},    {"none", 4}, {"category", 5}};
  return codes;
}

const std::map<std::string, std::pair<int, bool>>& AgeViews() {
  // The day count and the reset choice (true for the reset words), both given to AgeViewClick.
  static const std::map<std::string, std::pair<int, bool>> views = {
      {"30", {30, false}},     {"60", {60, false}},     {"90", {90, false}},
      {"reset30", {30, true}}, {"reset60", {60, true}}, {"reset90", {90, true}}};
  return views;
}

// What can be refused before any password is asked.
TExportFormat ExportFormat(const Args& a) {
  std::string format = a.Get("--format");
  if (format.empty()) {
    // Without --format, the output's extension is used without its dot: "a.pdf" gives "pdf". The
    // match is case-sensitive, so "a.PDF" is refused.
    format = std::filesystem::path(a.Get("--output")).extension().string();
    if (!format.empty()) format.erase(0, 1);
  }
  if (format == "pdf") return TExportFormat::Pdf;
  if (format == "xlsx") return TExportFormat::Xlsx;
  if (format == "csv") return TExportFormat::Csv;
  throw UsageError("unknown export format " + format + " (pdf, xlsx or csv)");
}

void CheckOptions(const Args& a) {
  // Export checks run when either --output or --report appears. Other commands reject those
  // options earlier, in Parse.
  if (a.Has("--output") || a.Has("--report")) {
    if (a.Get("--output").empty()) throw UsageError("export needs --output FILE");
    const std::string r = a.Get("--report");
    if (r != "list" && r != "service" && r != "detail") throw UsageError("export needs --report list, service or detail");
    // Called only so that an unknown format throws now. The result is ignored.
    ExportFormat(a);
  }
  if (a.Has("--sort") && !SortCodes().count(a.Get("--sort"))) throw UsageError("unknown sort " + a.Get("--sort"));
  if (a.Has("--age") && !AgeViews().count(a.Get("--age"))) throw UsageError("unknown age view " + a.Get("--age"));
  if (a.Has("--at")) {
    const std::string t = a.Get("--at");
    // At most 12 digits and nothing else, so the later stoll cannot throw.
    if (t.empty() || t.size() > 12 || t.find_first_not_of("0123456789") != std::string::npos)
      throw UsageError("--at takes a time in seconds since 1970");
  }
  if (a.Has("--password") && a.Has("--generate")) throw UsageError("give --password or --generate, not both");
  for (const char* d : {"--date-set", "--date-reset"})
    if (a.Has(d)) ParseDate(a.Get(d));
  if (a.Has("--generate")) {
    const std::string n = a.Get("--generate");
    // The digit and size checks run before stoi, so stoi cannot throw. Accepted lengths are 4 to
    // 45.
    if (n.empty() || n.size() > 2 || n.find_first_not_of("0123456789") != std::string::npos || std::stoi(n) < 4 ||
        std::stoi(n) > 45)
      throw UsageError("--generate takes a length from 4 to 45");
  }
}

// Each public method runs one command on an opened vault through the same KeyLedger handlers the
// window uses. It returns the exit status.
class TCli {
 public:
  TCli(TCliConsole& console, TKeyLedger& vault) : console_(console), vault_(vault) {}

  // The list as the grid would show it: sort, filters, passwords. 0 when done.
  int ApplyListOptions(const Args& a) {
    // The order is fixed: sort, search, age view, each category, and only then the password
    // unlock.
    if (a.Has("--sort")) vault_.SortMenuClick(SortCodes().at(a.Get("--sort")));
    if (a.Has("--search")) vault_.FilterSearchButtonClick(a.Get("--search"));
    if (a.Has("--age")) vault_.AgeViewClick(AgeViews().at(a.Get("--age")).first, AgeViews().at(a.Get("--age")).second);
    for (auto [it, end] = a.options.equal_range("--category"); it != end; ++it) {
      const auto& items = vault_.CategoryFilterItems;
      const auto found = std::find(items.begin(), items.end(), it->second);
      if (found != items.end()) {
        // A known category is selected by its index in CategoryFilterItems.
        vault_.CMB1Change(static_cast<int>(found - items.begin()));
      } else {
        // A category no record has yet still filters (to nothing).
        vault_.State.CurrentCategory = it->second;
        vault_.ApplyCategoryFilter();
      }
    }
    if (a.Has("--show-passwords")) {
      // The toggle asks for the program password through the console. If PasswordsShown is still
      // false afterwards, the unlock was refused.
      vault_.TogglePasswordClick();
      if (!vault_.PasswordsShown) {
        std::cerr << "Wrong program access password: passwords stay hidden.\n";
        return 1;
      }
    }
    return 0;
  }

  int List(const Args& a) {
    if (const int status = ApplyListOptions(a)) return status;
    // Dates are written in ISO form.
    TVaultRowModel rows(vault_, TVaultRowModel::TDateStyle::Iso);
    const auto& columns = TVaultRowModel::Columns();
    // The window shows the password column only once it was unlocked.
    std::vector<int> shown;
    // Every column index is kept, so all columns are printed.
    for (int c = 0; c < static_cast<int>(columns.size()); ++c) shown.push_back(c);
    std::vector<std::vector<std::string>> table;
    std::vector<std::string> titles;
    for (int c : shown) titles.push_back(columns[static_cast<size_t>(c)].Title);
    const int n = rows.RowCount();
    for (int r = 0; r < n; ++r) {
      std::vector<std::string> cells;
      for (int c : shown) cells.push_back(rows.CellText(r, c));
      table.push_back(std::move(cells));
    }
    if (a.Has("--csv")) {
      const auto line = [](const std::vector<std::string>& cells) {
        for (size_t i = 0; i < cells.size(); ++i) std::cout << (i ? "," : "") << Csv(cells[i]);
        // CSV lines end in CRLF, with the title row first.
        std::cout << "\r\n";
      };
      line(titles);
      for (const auto& r : table) line(r);
      return 0;
    }
    // On a terminal: one line per record, long text cut to keep columns readable.
    const auto clip = [](std::string s) {
      for (char& ch : s)
        if (ch == '\n' || ch == '\r' || ch == '\t') ch = ' ';
      // Tabs and line breaks become spaces. Cells longer than 30 characters are cut to 29 plus
      // "~", so no cell exceeds 30.
      return s.size() > 30 ? s.substr(0, 29) + "~" : s;
    };
    std::vector<size_t> width(titles.size());
    for (size_t i = 0; i < titles.size(); ++i) width[i] = titles[i].size();
    for (auto& r : table)
      for (size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], (r[i] = clip(r[i])).size());
    const auto line = [&](const std::vector<std::string>& r) {
      for (size_t i = 0; i < r.size(); ++i)
        std::cout << (i ? "  " : "") << std::left << std::setw(i + 1 < r.size() ? static_cast<int>(width[i]) : 0) << r[i];
      std::cout << "\n";
    };
    line(titles);
    for (const auto& r : table) line(r);
    // The filter label goes to stderr unless it is empty or "...".
    if (!vault_.FilterLabel.empty() && vault_.FilterLabel != "...") std::cerr << vault_.FilterLabel << "\n";
    return 0;
  }

  int Export(const Args& a) {
    if (const int status = ApplyListOptions(a)) return status;
    // The report click ends in ShowReport when it goes ahead. If it refuses, `kind` stays empty.
    struct TChosen : TReportPort {
      std::optional<TReportKind> kind;
      void ShowReport(TReportKind k) override { kind = k; }
    } chosen;
    TVaultReports reports(vault_, chosen);
    const std::string report = a.Get("--report");
    if (report == "list") reports.ListReportClick();
    else if (report == "service") reports.EMailList1Click();
    else reports.DetailList1Click();
    if (!chosen.kind) {
      std::cerr << "The password list needs the program access password: add --show-passwords.\n";
      return 1;
    }
    // Progress only on a terminal: reading the records, then writing the file.
    const bool tty = isatty(STDERR_FILENO);
    const char* phase = "Reading";
    int shown = -1;
    // One callback serves both phases. It prints only when the percent changes, treats a total of
    // 0 as 100%, and always returns true. For example, 3 of 8 gives 37.
    const TReportProgress progress = [&](int done, int total) {
      const int percent = total ? done * 100 / total : 100;
      if (tty && percent != shown) std::cerr << "\r" << phase << " " << (shown = percent) << "%   " << std::flush;
      return true;
    };
    const TReportTable table = CollectReport(vault_, *chosen.kind, progress);
    const std::string output = a.Get("--output");
    phase = "Writing";
    // The phase and last percent are reset, so writing counts from 0 again on the same line.
    shown = -1;
    ExportReport(table, ExportFormat(a), output, TReportStamp::Now(), progress);
    // Blanks out the progress line before the summary.
    if (tty) std::cerr << "\r              \r" << std::flush;
    std::cout << "exported " << table.Rows.size() << " records (" << TReportTemplate::Of(*chosen.kind).Name
              << ") to " << output << "\n";
    return 0;
  }

  int Find(const Args& a) {
    // Run has already checked that exactly one positional argument exists.
    const std::string text = a.positional.at(0);
    vault_.GoFindItemButtonClick(text);
    // --next moves on only after a first match.
    if (vault_.State.FindFound && a.Has("--next")) vault_.nFindItemNextButtonClick();
    if (!vault_.State.FindFound) {
      std::cout << "SEARCH END:  Search item not found.\n";
      return 1;
    }
    std::cout << vault_.PWT.FieldByName("Service").AsString() << "\n";
    return 0;
  }

  // Makes the named record current: a service (it must be the only one of
  // that name) or a No. of the list.
  bool Select(const std::string& name) {
    TORBTable& t = vault_.PWT;
    int matches = 0;
    TBookmark mark;
    // Walks the whole table, counting services that match case-insensitively after trimming, and
    // bookmarks the first match.
    for (t.First(); !t.Eof(); t.Next())
      if (SameText(Trimmed(t.FieldByName("Service").AsString()), Trimmed(name))) {
        if (!matches++) mark = t.GetBookmark();
      }
    if (matches == 1) {
      t.GotoBookmark(mark);
      return true;
    }
    if (matches > 1) {
      std::cerr << matches << " records have the service " << name
                << "; name one by its No. in the list (passvlt-cli ls).\n";
      return false;
    }
    // Numbers are tried only when no service matched, so a service named "3" wins over record No.
    // 3. Fewer than 9 digits keeps stoi within int, and No. is 1-based up to RecordCount.
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos && name.size() < 9) {
      const int no = std::stoi(name);
      if (no >= 1 && no <= t.RecordCount()) {
        t.RecNo(no);
        return true;
      }
    }
    std::cerr << "No record is named " << name << ".\n";
    return false;
  }

  int Show(const Args& a, int clipboardSeconds) {
    if (!Select(a.positional.at(0))) return 1;
    // With --clip nothing is printed. The password is copied and the vault is closed.
    if (a.Has("--clip")) return CopyPasswordAndWait(vault_, clipboardSeconds);
    TORBTable& t = vault_.PWT;
    for (const char* n : {"Service", "UserName", "Password", "OldPassword", "NewPassword", "CAT"})
      std::cout << n << ": " << t.FieldByName(n).AsString() << "\n";
    std::cout << StrengthLine(vault_.CurrentPassword()) << "\n";
    for (const char* n : {"DateSet", "DateReset", "DateCycle"}) std::cout << n << ": " << IsoDate(t.FieldByName(n)) << "\n";
    std::cout << "Description: " << t.FieldByName("Description").AsString() << "\n";
    return 0;
  }

  int Totp(const Args& a, TVaultPlatform& platform) {
    if (!Select(a.positional.at(0))) return 1;
    // --at is in seconds. Otherwise the platform's milliseconds are divided by 1000.
    const int64_t at = a.Has("--at") ? std::stoll(a.Get("--at")) : platform.UnixTimeMs() / 1000;
    const auto code = vault_.OneTimeCodeAt(at);
    // No value means the record has no key URI. A value with an empty Code means the key exists
    // but the code failed, and Error says why.
    if (!code) {
      std::cerr << "The record " << a.positional[0] << " has no otpauth:// key URI in its Description.\n";
      return 1;
    }
    if (code->Code.empty()) {
      std::cerr << "No one-time code: " << code->Error << "\n";
      return 1;
    }
    std::cout << code->Code << "\n";
    // The seconds left go to stderr, and only when stdout is a terminal, so piped output is the
    // bare code.
    if (isatty(STDOUT_FILENO)) std::cerr << "valid for " << code->SecondsLeft << " s\n";
    return 0;
  }

  // The fields of add and edit, checked before anything changes.
  int Change(const Args& a, bool adding) {
    // Everything is gathered and checked first: dates, field texts, typed passwords, the record
    // selection and the field lengths. The record changes only afterwards.
    std::optional<int> dateSet, dateReset;
    if (a.Has("--date-set")) dateSet = ParseDate(a.Get("--date-set"));
    if (a.Has("--date-reset")) dateReset = ParseDate(a.Get("--date-reset"));
    std::map<std::string, std::string> texts;
    if (a.Has("--service")) texts["Service"] = a.Get("--service");
    if (a.Has("--user")) texts["UserName"] = a.Get("--user");
    if (a.Has("--category")) texts["CAT"] = a.Get("--category");
    if (a.Has("--description")) texts["Description"] = a.Get("--description");
    // The generated password uses both symbols and numbers.
    if (a.Has("--generate")) texts["Password"] = GeneratePassword(std::stoi(a.Get("--generate")), true, true);
    if (a.Has("--password")) {
      // This line is read after the vault's own passwords, then the next password if asked for,
      // matching the order in the usage text.
      const auto p = console_.ReadLine("Password: ", true);
      if (!p) return InputEnded();
      texts["Password"] = *p;
    }
    if (a.Has("--new-password")) {
      const auto p = console_.ReadLine("Next password: ", true);
      if (!p) return InputEnded();
      texts["NewPassword"] = *p;
    }
    if (!adding && !Select(a.positional.at(0))) return 1;
    // Every value is checked before the record is touched.
    for (const auto& [field, text] : texts) {
      const TField& f = vault_.PWT.FieldByName(field);
      // Only string fields are checked, by byte length against their Size.
      if (f.DataType() == TFieldType::ftString && text.size() > static_cast<size_t>(f.Size())) {
        std::cerr << "The " << field << " can be at most " << f.Size() << " characters long; nothing was changed.\n";
        return 1;
      }
    }
    if (adding) vault_.AddRecordButtonClick();
    else vault_.PWT.Edit();
    for (const auto& [field, text] : texts)
      if (!vault_.SetFieldText(field, text)) return 1;
    if (dateSet) vault_.PWT.FieldByName("DateSet").SetAsDateTime(*dateSet);
    if (dateReset) vault_.PWT.FieldByName("DateReset").SetAsDateTime(*dateReset);
    // An add without --date-set is posted directly, so the dates the add step set stay in place.
    // Everything else goes through SaveButtonClick.
    if (adding && !dateSet) {
      vault_.PWT.Post();  // the Add rule's dates stand
    } else {
      vault_.SaveButtonClick();
    }
    // A generated password is printed, since this output is the only place it appears.
    if (a.Has("--generate")) std::cout << "password: " << texts["Password"] << "\n";
    std::cout << (adding ? "added " : "changed ") << vault_.PWT.FieldByName("Service").AsString() << "\n";
    return 0;
  }

  int Remove(const Args& a) {
    if (!Select(a.positional.at(0))) return 1;
    // The service name is read before the record is deleted.
    const std::string service = vault_.PWT.FieldByName("Service").AsString();
    vault_.DeleteRecordButtonClick();
    std::cout << "removed " << service << "\n";
    return 0;
  }

  int MoveToOld(const Args& a) {
    if (!Select(a.positional.at(0))) return 1;
    // Label33Click performs the move to the old password.
    vault_.Label33Click();
    std::cout << "moved the password of " << vault_.PWT.FieldByName("Service").AsString() << " to the old password\n";
    return 0;
  }

  int Passwd() {
    const auto program = console_.ReadLine("New program access password: ", true);
    // Chained like AskNewVault, so if `data` arrived, all three lines were read.
    const auto again = program ? console_.ReadLine("The same again: ", true) : std::nullopt;
    const auto data = again ? console_.ReadLine("New data access password (empty: the same): ", true) : std::nullopt;
    if (!data) return InputEnded();
    // The two copies are compared only once all three lines are in.
    if (*program != *again) {
      std::cerr << "The two passwords differ.\n";
      return 1;
    }
    const std::string allClear = "ALL CLEAR:  The administrative and data files have been re-encrypted.";
    // The vault reports success through ShowMessage. Listing the message in Quiet keeps it off
    // stderr, and it is printed on stdout only on success.
    console_.Quiet.insert(allClear);
    if (!vault_.ChangePasswordButtonClick(*program, *data)) return 1;
    std::cout << allClear << "\n";
    return 0;
  }

 private:
  // Status 1 for input that ran out mid-command.
  static int InputEnded() {
    std::cerr << "Input ended before everything was read.\n";
    return 1;
  }
  TCliConsole& console_;
  TKeyLedger& vault_;
};

int Settings(const Args& a, const std::string& folder) {
  // Needs no vault and no password; it works on the folder's settings alone.
  TVaultSettings s = TVaultSettings::Load(folder);
  const auto number = [](const std::string& text, int low, int high) {
    // At most 4 digits, checked before stoi, and within [low, high]. Anything else is a usage
    // error (exit 2).
    if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(text) < low || std::stoi(text) > high)
      throw UsageError("a number from " + std::to_string(low) + " to " + std::to_string(high) + " expected, not " + text);
    return std::stoi(text);
  };
  if (a.Has("--clipboard-seconds")) s.ClipboardSeconds = number(a.Get("--clipboard-seconds"), 0, 3600);
  if (a.Has("--idle-lock-minutes")) {
    // "off" turns the idle lock off. Any other value must be a number from 1 to 1440.
    s.IdleLock = a.Get("--idle-lock-minutes") != "off";
    if (s.IdleLock) s.IdleLockMinutes = number(a.Get("--idle-lock-minutes"), 1, 1440);
  }
  // Saved only when an option changed something. The values are printed either way.
  if (a.Has("--clipboard-seconds") || a.Has("--idle-lock-minutes")) s.Save(folder);
  std::cout << "clipboard cleared after: " << s.ClipboardSeconds << " s\nidle lock: "
            << (s.IdleLock ? std::to_string(s.IdleLockMinutes) + " min" : std::string("off")) << "\n";
  return 0;
}

// Reads the global options and the command, checks all syntax, handles commands that need no
// vault, then opens the vault and runs the command inside Guard. Usage problems throw UsageError.
int Run(const std::vector<std::string>& all) {
  std::string folder = DefaultFolder();
  double waitSeconds = 5;
  size_t at = 0;
  // --folder and --wait are accepted only before the command. They may repeat, and the last one
  // wins.
  while (at < all.size() && (all[at] == "--folder" || all[at] == "--wait")) {
    if (at + 1 >= all.size()) throw UsageError(all[at] == "--folder" ? "--folder needs a folder" : "--wait needs seconds");
    if (all[at] == "--folder") {
      folder = all[at + 1];
    } else {
      const std::string& w = all[at + 1];
      char* end = nullptr;
      waitSeconds = std::strtod(w.c_str(), &end);
      // strtod must consume the whole word, so "5s" is refused and "2.5" accepted. NaN fails the
      // range comparison.
      if (w.empty() || *end || !(waitSeconds >= 0 && waitSeconds <= 3600))
        throw UsageError("--wait takes seconds from 0 to 3600");
    }
    at += 2;
  }
  if (at >= all.size()) throw UsageError("no command given");
  const std::string command = all[at++];
  const std::vector<std::string> rest(all.begin() + static_cast<long>(at), all.end());
  if (command == "help" || command == "--help") {
    std::cout << kUsage;
    return 0;
  }
  if (command == "--version") {
    std::cout << "passvlt-cli " PASSVLT_VERSION "\n";
    return 0;
  }
  struct Syntax {
    // The exact number of positional arguments the command takes.
    size_t positional;
    std::vector<std::string> valued, flags;
  };
  const std::vector<std::string> fields = {"--service",   "--user",        "--category", "--date-set",
                                           "--date-reset", "--description", "--generate"};
  const std::vector<std::string> fieldFlags = {"--password", "--new-password"};
  const std::map<std::string, Syntax> syntax = {
      {"init", {0, {}, {}}},
      {"ls", {0, {"--sort", "--category", "--search", "--age"}, {"--show-passwords", "--csv"}}},
      {"export", {0, {"--report", "--format", "--output", "--sort", "--category", "--search", "--age"}, {"--show-passwords"}}},
      {"find", {1, {}, {"--next"}}},
      {"show", {1, {}, {"--clip"}}},
      {"totp", {1, {"--at"}, {}}},
      {"health", {0, {}, {}}},
      {"import", {1, {"--map"}, {"--dry-run"}}},
      {"export-all", {1, {}, {}}},
      {"settings", {0, {"--clipboard-seconds", "--idle-lock-minutes"}, {}}},
      {"add", {0, fields, fieldFlags}},
      {"edit", {1, fields, fieldFlags}},
      {"rm", {1, {}, {}}},
      {"move-to-old", {1, {}, {}}},
      {"passwd", {0, {}, {}}},
      {"info", {0, {}, {}}},
      {"generate", {0, {"--length"}, {"--numbers", "--symbols"}}},
      {"backup", {0, {}, {}}},
      {"compact", {0, {}, {}}},
      {"repair", {0, {}, {}}},
      {"store", {2, {}, {}}},
  };
  const auto known = syntax.find(command);
  if (known == syntax.end()) throw UsageError("unknown command " + command);
  const Args a = Parse(rest, known->second.valued, known->second.flags);
  // The count must match exactly. For example, store needs both create or set and a name or path.
  if (a.positional.size() != known->second.positional)
    throw UsageError(command + " takes " + std::to_string(known->second.positional) + " argument(s)");
  if (command == "store" && a.positional[0] != "create" && a.positional[0] != "set")
    throw UsageError("store create NAME or store set PATH");
  if (command == "add" && !a.Has("--service")) throw UsageError("add needs --service");
  // All of the option checks run before any password is asked.
  CheckOptions(a);

  // generate needs no vault. Its --length runs from 1 to 45, not the 4 to 45 of --generate.
  if (command == "generate") {
    const std::string n = a.Get("--length");
    if (n.empty() || n.size() > 2 || n.find_first_not_of("0123456789") != std::string::npos || std::stoi(n) < 1 ||
        std::stoi(n) > 45)
      throw UsageError("generate needs --length N, from 1 to 45");
    std::cout << GeneratePassword(std::stoi(n), a.Has("--symbols"), a.Has("--numbers")) << "\n";
    return 0;
  }
  // Made absolute and normalized, so the vault, the messages and store creation all use one fixed
  // path.
  folder = std::filesystem::absolute(folder).lexically_normal().string();
  if (command == "settings") return Settings(a, folder);
  TCliConsole console;
  TSystemPlatform platform;
  TKeyLedger vault(console, platform, folder);
  // How long a vault held by another window or command is waited for.
  vault.WaitSeconds = waitSeconds;
  if (command == "init") {
    // init creates the vault before FormCreate, which would otherwise report it as missing.
    if (!vault.CreateVault()) return 1;
    std::cout << "created the vault in " << folder << "\n";
    return 0;
  }
  const TKeyLedger::TStartup started = vault.FormCreate();
  if (started == TKeyLedger::TStartup::NoVault) {
    std::cerr << "There is no vault in " << folder << ". Create one with: passvlt-cli init\n";
    return 1;
  }
  const bool settingStore = command == "store" && a.positional[0] == "set";
  // Only Ready goes on, except that a missing store may be replaced with store set.
  if (started != TKeyLedger::TStartup::Ready && !(started == TKeyLedger::TStartup::StoreMissing && settingStore))
    return 1;
  // A listing starts from the service order, whatever the window saved.
  if ((command != "ls" && command != "export") || !a.Has("--sort")) vault.SortMenuClick(vault.State.SortOrder);
  TCli cli(console, vault);
  int status = 0;
  // Guard runs the command. If it returns false, the exit status is 1 whatever the command set.
  const bool ok = vault.Guard([&] {
    if (command == "ls") status = cli.List(a);
    else if (command == "export") status = cli.Export(a);
    else if (command == "find") status = cli.Find(a);
    else if (command == "show") status = cli.Show(a, TVaultSettings::Load(folder).ClipboardSeconds);
    else if (command == "totp") status = cli.Totp(a, platform);
    else if (command == "health") status = HealthCommand(vault);
    else if (command == "import") status = ImportCommand(vault, a.positional[0], a.Has("--dry-run"), a.Get("--map"));
    else if (command == "export-all") status = ExportAllCommand(vault, a.positional[0]);
    else if (command == "add") status = cli.Change(a, true);
    else if (command == "edit") status = cli.Change(a, false);
    else if (command == "rm") status = cli.Remove(a);
    else if (command == "move-to-old") status = cli.MoveToOld(a);
    else if (command == "passwd") status = cli.Passwd();
    else if (command == "info") std::cout << vault.KeyDerivationText() << "\n";
    else if (command == "backup") status = vault.AutoBackupButtonClick() ? 0 : 1;
    else if (command == "compact" || command == "repair")
      status = vault.CompactRepairDatabaseClick(command == "repair") ? 0 : 1;
    else if (a.positional[0] == "create") {
      // Makes a new store named by the second argument under the vault folder.
      status = vault.CreateNewDataStoreHereClick(folder, a.positional[1]) ? 0 : 1;
      if (!status) std::cout << "now using the data store " << vault.State.DataStorePath << "\n";
    } else {
      // The admin file is opened first. An existing path is made canonical, and a missing one is
      // passed as given.
      vault.OpenAdminFile();
      std::string path = a.positional[1];
      if (std::filesystem::exists(path)) path = std::filesystem::canonical(path).string();
      status = vault.AdoptLocation(path) ? 0 : 1;
      if (!status) std::cout << "now using the data store " << vault.State.DataStorePath << "\n";
    }
  });
  // Closed on every path, including after --clip has already closed the vault.
  vault.Close();
  return ok ? status : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Vault files, stores and their folders are the user's alone.
  umask(077);
  // Lives for the whole of main, so the engine's progress port is set until the program returns.
  passvlt::TCliProgress progress;
  // Core dumps are turned off before any password is read.
  ForbidCoreDumps();
  try {
    return Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& e) {
    std::cerr << "passvlt-cli: " << e.what() << "\n\n" << kUsage;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "passvlt-cli: " << e.what() << "\n";
    return 1;
  }
}
