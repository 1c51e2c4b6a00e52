// The vault as its user meets it, on a store of 10,000 LC records
// (bench/tables/Workload.h, its first records, with its small set of
// categories): start-up to the first screen of the grid, the search filter
// and a category filter, each against a goal of 100 ms; and the search
// filter against the same LIKE query on SQLCipher, as a ratio.
// - Everything goes through the vault logic and the row model a grid reads:
//   start-up is TKeyLedger + FormCreate (the password answered by a scripted
//   port) + RowCount + 30 rows x 8 columns of CellText; a filter is its
//   handler (FilterSearchButtonClick("bank"), CMB1Change(Banking)) + the
//   same reads.
// - Each timed run is a fresh process (this program again) on the same
//   files, so start-up pays what a real one pays (the collator, the first
//   open of each file) and each filter is the first one after a start-up.
//   The figures are the best of 5.
// - The SQLCipher peer (a process of its own: SQLite and SQLCipher export the
//   same symbols) holds the same rows with 4 KiB pages and the vault's
//   indexes. Each of its runs also starts fresh: open, key, the row count,
//   the first 30 rows and the distinct categories (what the vault's
//   start-up reads), then the timed query, stepped through to count its rows
//   while keeping the first 30.
// - Checks: every row count equals the one worked out from the records, and
//   every cell of every first screen (the peer's rows included) is the one
//   the records give, in insertion order (the vault's list, like SQL's rowid
//   order, is in physical order until the user sorts).
// Usage: vault [DIR]: files go to a fresh folder in DIR (default: the
// system's temporary folder) and are removed afterwards.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../BenchProcess.h"
#include "../BenchVaultUI.h"
#include "KeyLedger.h"
#include "VaultRowModel.h"
#include "Workload.h"
#include "access/ORBSession.h"
#include "orb/ORBText.h"
#include "orb/ORBVariant.h"
#include "storage/ORBCipher.h"
#include "tables/ORBDatabaseData.h"

using namespace passvlt;
using namespace tables;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRows = 10000;
constexpr int kRuns = 5;
constexpr int kScreenRows = 30;
constexpr double kGoalMs = 100;
constexpr const char* kPassword = "program";
constexpr const char* kSearch = "bank";
constexpr const char* kCategory = "Banking";
constexpr const char* kMachine = "BENCH-0001";

std::filesystem::path g_dir;
bool g_child = false;  // the folder is the parent's to remove

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "vault%s: %s\n", g_child ? " child" : "", what.c_str());
  std::error_code ec;
  if (!g_child && !g_dir.empty()) std::filesystem::remove_all(g_dir, ec);
  std::exit(1);
}

double Ms(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The user: the program password when asked, the new vault's settings on
// first run; anything else it is asked is a fault of the run.
struct TBenchUI : bench::TBenchVaultUI {
  TBenchUI() : TBenchVaultUI(kPassword) {}
  void RequireQuiet(const char* when) const {
    if (!messages.empty()) Fail(std::string(when) + ": the vault said: " + messages.front());
  }
};

struct TBenchPlatform : TVaultPlatform {
  std::string MachineId() override { return kMachine; }
  std::string UserName() override { return "bench"; }
  std::string ComputerName() override { return "bench"; }
  int Today() override { return orb::DayNumber(2025, 1, 15) - orb::kDateTimeEpochDay; }
};

std::string Folder() { return (g_dir / "program").string(); }

// ---- what the records say ----

std::string DateText(int32_t day) {
  if (day == kNoDate) return "";
  int y, m, d;
  orb::DecodeDayNumber(day, &y, &m, &d);
  return orb::TORBDateFormats::Current().FormatDate(y, m, d);
}

// A grid row as TVaultRowModel shows it: passwords masked, short dates.
using Row = std::vector<std::string>;
Row Cells(const Record& r, int row) {
  return {r.Service,         r.UserName,           r.Password.empty() ? "" : "********", r.Description,
          DateText(r.DateSet), DateText(r.DateCycle), r.Cat,                              std::to_string(row + 1)};
}

bool Contains(const std::string& value, const std::string& upperText) {
  return Upper(value).find(upperText) != std::string::npos;
}
bool MatchesSearch(const Record& r) {
  const std::string u = Upper(kSearch);
  return Contains(r.Service, u) || Contains(r.Password, u) || Contains(r.UserName, u) || Contains(r.Description, u) ||
         Contains(r.Cat, u);
}
bool InCategory(const Record& r) { return Upper(r.Cat) == Upper(kCategory); }

struct Screen {
  int Rows = 0;
  std::vector<Row> First;  // up to kScreenRows
};

Screen ExpectedScreen(const std::vector<Record>& records, const std::function<bool(const Record&)>& shown) {
  Screen s;
  for (const Record& r : records)
    if (shown(r) && s.Rows++ < kScreenRows) s.First.push_back(Cells(r, s.Rows - 1));
  return s;
}

// ---- the vault ----

// A new vault, started once (its first start imports the pictures) and
// filled as the ledger's own components would: PWT inside one transaction.
void MakeVault(const std::vector<Record>& records) {
  TBenchUI ui;
  TBenchPlatform platform;
  if (!TKeyLedger(ui, platform, Folder()).CreateVault()) Fail("CreateVault failed");
  ui.passwords = {kPassword};
  TKeyLedger ledger(ui, platform, Folder());
  if (ledger.FormCreate() != TKeyLedger::TStartup::Ready) Fail("the first start-up failed");
  orb::TORBTable& t = ledger.PWT;
  const auto field = [&](const char* name) { return &t.FieldByName(name); };
  orb::TField *service = field("Service"), *user = field("UserName"), *password = field("Password"),
              *dateSet = field("DateSet"), *dateReset = field("DateReset"), *oldPassword = field("OldPassword"),
              *newPassword = field("NewPassword"), *dateCycle = field("DateCycle"), *memo = field("Description"),
              *cat = field("CAT");
  const auto text = [](orb::TField* f, const std::string& v) {
    if (!v.empty()) f->SetAsString(v);
  };
  const auto date = [](orb::TField* f, int32_t day) {
    if (day != kNoDate) f->SetAsDateTime(day - orb::kDateTimeEpochDay);
  };
  ledger.PWTab.StartTransaction();
  for (const Record& r : records) {
    t.Append();
    text(service, r.Service);
    text(user, r.UserName);
    text(password, r.Password);
    date(dateSet, r.DateSet);
    date(dateReset, r.DateReset);
    text(oldPassword, r.OldPassword);
    text(newPassword, r.NewPassword);
    date(dateCycle, r.DateCycle);
    text(memo, r.Description);
    text(cat, r.Cat);
    t.Post();
  }
  ledger.PWTab.Commit();
  if (t.RecordCount() != static_cast<int>(records.size())) Fail("the store did not take every record");
  ui.RequireQuiet("filling the store");
}

Screen ReadScreen(TVaultRowModel& grid) {
  Screen s;
  s.Rows = grid.RowCount();
  for (int r = 0; r < std::min(s.Rows, kScreenRows); ++r) {
    Row& row = s.First.emplace_back();
    for (int c = 0; c < static_cast<int>(TVaultRowModel::Columns().size()); ++c) row.push_back(grid.CellText(r, c));
  }
  return s;
}

// A child: "--child startup|search|category DIR" times one start-up or the
// first filter after one and prints "<ms> <rows>", then the first screen's
// rows, cells separated by tabs.
int ChildMain(const std::string& what, const std::string& dir) {
  g_child = true;
  g_dir = dir;
  TBenchUI ui;
  TBenchPlatform platform;
  ui.passwords = {kPassword};
  auto t0 = Clock::now();
  TKeyLedger ledger(ui, platform, Folder());
  if (ledger.FormCreate() != TKeyLedger::TStartup::Ready) Fail("start-up failed");
  TVaultRowModel grid(ledger);
  Screen s = ReadScreen(grid);
  double ms = Ms(t0);
  if (what == "search") {
    t0 = Clock::now();
    ledger.FilterSearchButtonClick(kSearch);
    s = ReadScreen(grid);
    ms = Ms(t0);
  } else if (what == "category") {
    const auto& items = ledger.CategoryFilterItems;
    const auto at = std::find(items.begin(), items.end(), kCategory);
    if (at == items.end()) Fail(std::string("no ") + kCategory + " in the category filter list");
    t0 = Clock::now();
    ledger.CMB1Change(static_cast<int>(at - items.begin()));
    s = ReadScreen(grid);
    ms = Ms(t0);
  } else if (what != "startup") {
    Fail("unknown child " + what);
  }
  ui.RequireQuiet(what.c_str());
  if (what != "startup" && !ledger.PWT.Filtered()) Fail(what + ": the list is not filtered");
  std::printf("%.3f %d\n", ms, s.Rows);
  for (const Row& row : s.First) {
    std::string line;
    for (const std::string& cell : row) line += (line.empty() ? "" : "\t") + cell;
    std::printf("%s\n", line.c_str());
  }
  return 0;
}

std::vector<std::string> Split(const std::string& line, char by) {
  std::vector<std::string> out(1);
  for (char c : line)
    if (c == by) out.emplace_back();
    else out.back() += c;
  return out;
}

// Parses a child's or the peer's answer: a first line of `words` words
// (answered), then the rows, each turned into grid cells by `toRow`.
Screen ParseScreen(const std::string& out, int words, std::vector<std::string>& head,
                   const std::function<Row(const std::vector<std::string>&, int)>& toRow) {
  std::istringstream in(out);
  std::string line;
  std::getline(in, line);
  head.clear();
  std::istringstream first(line);
  for (std::string w; first >> w;) head.push_back(w);
  if (static_cast<int>(head.size()) != words) Fail("unexpected answer: " + line);
  Screen s;
  s.Rows = std::stoi(head.back());
  while (std::getline(in, line)) s.First.push_back(toRow(Split(line, '\t'), static_cast<int>(s.First.size())));
  return s;
}

void Check(const char* who, const char* what, const Screen& got, const Screen& want) {
  if (got.Rows != want.Rows)
    Fail(std::string(who) + " " + what + ": " + std::to_string(got.Rows) + " rows, expected " +
         std::to_string(want.Rows));
  if (got.First.size() != want.First.size()) Fail(std::string(who) + " " + what + ": first screen of the wrong size");
  for (size_t r = 0; r < want.First.size(); ++r)
    if (got.First[r] != want.First[r])
      Fail(std::string(who) + " " + what + ": row " + std::to_string(r + 1) + " is not the record's (" +
           (got.First[r].empty() ? std::string("empty") : got.First[r][0]) + " vs " + want.First[r][0] + ")");
}

// One timed run of a child: its milliseconds, its answer checked.
double RunChild(const char* what, const Screen& want) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> head;
  const Screen got = ParseScreen(bench::RunProgram({self, "--child", what, g_dir.string()}), 2, head,
                                 [](const std::vector<std::string>& cells, int) { return cells; });
  Check("orb", what, got, want);
  return std::stod(head[0]);
}

// ---- the peer ----

struct PeerRun {
  double QueryMs = 0, OpenMs = 0;
};

std::string PeerProgram(const char* op, int cacheKiB) {
  return bench::RunProgram(
      {ORB_VAULT_SQLCIPHER_PEER, op, g_dir.string(), std::to_string(kRows), std::to_string(cacheKiB), kSearch});
}

// The peer prints its rows' raw values: Service, UserName, Password,
// Description, DateSet, DateCycle, CAT (days as numbers, "" for NULL).
PeerRun RunPeer(int cacheKiB, const Screen& want) {
  std::vector<std::string> head;
  const Screen got = ParseScreen(PeerProgram("search", cacheKiB), 4, head, [](const std::vector<std::string>& v, int row) {
    if (v.size() != 7) Fail("sqlcipher: a row of " + std::to_string(v.size()) + " values");
    Record r;
    r.Service = v[0], r.UserName = v[1], r.Password = v[2], r.Description = v[3], r.Cat = v[6];
    r.DateSet = v[4].empty() ? kNoDate : std::stoi(v[4]);
    r.DateCycle = v[5].empty() ? kNoDate : std::stoi(v[5]);
    return Cells(r, row);
  });
  if (head[0] != "search") Fail("sqlcipher: unexpected answer " + head[0]);
  Check("sqlcipher", "search", got, want);
  return {std::stod(head[1]), std::stod(head[2])};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--child") {
    try {
      return ChildMain(argv[2], argv[3]);
    } catch (const std::exception& e) {
      Fail(std::string(argv[2]) + ": " + e.what());
    }
  }
  const std::filesystem::path base = argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path();
  g_dir = base / ("orb-vault-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(g_dir);
  try {
    std::vector<Record> records = Generate().Records;
    records.resize(kRows);
    const Screen all = ExpectedScreen(records, [](const Record&) { return true; });
    const Screen search = ExpectedScreen(records, MatchesSearch);
    const Screen category = ExpectedScreen(records, InCategory);

    auto t0 = Clock::now();
    MakeVault(records);
    const double fillSeconds = Ms(t0) / 1000;
    const std::string store = (g_dir / "program" / kStoreFolderName / kVaultFileName).string();
    int32_t cachePages = 0;
    {
      orb::TORBLocalSession s;
      s.FileName = store;
      s.Password = {kPassword, 0};
      s.ReadOnly = true;
      s.SetConnected(true);
      cachePages = dynamic_cast<orb::TORBDiskDatabaseData&>(s.Data()).PageManager().CacheCapacity();
    }
    const int cacheKiB = cachePages * 4;
    std::string peerInfo = PeerProgram("create", cacheKiB);
    if (peerInfo.rfind("info ", 0) != 0) Fail("sqlcipher create: unexpected answer " + peerInfo);
    peerInfo = peerInfo.substr(5, peerInfo.find('\n') - 5);

    // The sides take turns, so a load that comes and goes meets both alike.
    double startup = 1e300, searchMs = 1e300, categoryMs = 1e300;
    PeerRun peer{1e300, 1e300};
    for (int run = 0; run < kRuns; ++run) {
      startup = std::min(startup, RunChild("startup", all));
      searchMs = std::min(searchMs, RunChild("search", search));
      const PeerRun p = RunPeer(cacheKiB, search);
      peer.QueryMs = std::min(peer.QueryMs, p.QueryMs);
      peer.OpenMs = std::min(peer.OpenMs, p.OpenMs);
      categoryMs = std::min(categoryMs, RunChild("category", category));
    }

    const auto mib = [](const std::string& file) {
      return static_cast<double>(std::filesystem::file_size(file)) / (1024.0 * 1024.0);
    };
    std::printf("vault: LC, %d records, best of %d runs, each in a fresh process\n", kRows, kRuns);
    std::printf("  orb: cipher 0 (%s), page_size 4096, cache %d pages (%d KiB), store %.1f MiB (filled in %.2f s)\n",
                orb::CipherName(0), cachePages, cacheKiB, mib(store), fillSeconds);
    std::printf("  sqlcipher: %s\n", peerInfo.c_str());
    const auto goal = [](const char* name, double ms, const std::string& what) {
      std::printf("%s: %.1f ms (goal < %.0f ms: %s)  (%s)\n", name, ms, kGoalMs, ms < kGoalMs ? "met" : "missed",
                  what.c_str());
    };
    goal("startup", startup, "FormCreate to RowCount and 30 x 8 cells of the first screen, " +
                                 std::to_string(all.Rows) + " rows");
    goal("search_filter", searchMs, std::string("\"") + kSearch + "\" in five fields, then the first screen, " +
                                        std::to_string(search.Rows) + " rows");
    goal("category_filter", categoryMs,
         std::string(kCategory) + ", then the first screen, " + std::to_string(category.Rows) + " rows");
    std::printf("search_filter: orb/sqlcipher=%.2f\n", searchMs / peer.QueryMs);
    std::printf("  ms: orb %.1f  sqlcipher %.1f  (both counted %d rows; sqlcipher's open, key and first screen "
                "before it: %.1f ms)\n",
                searchMs, peer.QueryMs, search.Rows, peer.OpenMs);
    std::printf("checks: every row count equals the records'; every cell of every first screen, sqlcipher's rows "
                "included, is the record's in insertion order; the vault showed no message\n");
  } catch (const std::exception& e) {
    Fail(e.what());
  }
  std::filesystem::remove_all(g_dir);
  return 0;
}
