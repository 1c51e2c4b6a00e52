// Repair and password change of an LC vault, through the database component
// as the vault calls them, against SQLCipher's VACUUM and PRAGMA rekey on
// the same rows (bench/tables/Workload.h). The goal is a ratio of at most
// 1.0 for each, and a rebuild whose peak memory stays under 64 MiB however
// large the file.
// - Each figure is the best of three runs, each on a fresh copy of a
//   pristine file, timed from a closed file to a closed file on both sides.
// - After every engine run the vault opens under the password it should
//   have, holds every row (the digest of all fields, memo included, equals
//   the records') and left no ".tmp" file; after a password change the old
//   password is refused. The first run of each also passes the table check.
//   The peer checks its row count and that the old key no longer opens the
//   file.
// - Peak memory: the repair runs in a process of its own (this program
//   again), beside one that only opens the vault; each reports its peak
//   resident size, and the repair's share is the difference.
// Settings: the engine at cipher 0 (AES-128), 4 KiB pages and its default
// cache; SQLCipher keyed by PRAGMA key at its defaults, with the tables
// benchmark's journal_mode=DELETE, synchronous=EXTRA and a cache of as many
// KiB as the engine's.
// Usage: rebuild [--large] [DIR] (or --make FILE: only writes the vault). --large adds the peak memory at 4 × 100K
// records. Files go to a fresh folder in DIR (default: the system's
// temporary folder) and are removed afterwards.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "../BenchProcess.h"
#include "VaultSchema.h"
#include "Workload.h"
#include "access/ORBCursor.h"
#include "access/ORBSession.h"
#include "orb/ORBDatabase.h"
#include "orb/ORBExcept.h"
#include "storage/ORBCipher.h"
#include "tables/ORBDatabaseData.h"
#include "tables/ORBMetaData.h"

using namespace orb;
using namespace tables;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kPassword = "password";
constexpr const char* kNewPassword = "a new password";
constexpr int32_t kWrongPassword = 30445;
constexpr int kRows = kTxnInserts;
constexpr int kLargeRows = 4 * kRows;
constexpr int kRuns = 3;
constexpr double kRatioGoal = 1.0;
constexpr double kMemoryGoalMiB = 64;

std::filesystem::path g_dir;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "rebuild: %s\n", what.c_str());
  std::error_code ec;
  if (!g_dir.empty()) std::filesystem::remove_all(g_dir, ec);
  std::exit(1);
}

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
double MiB(double bytes) { return bytes / (1024.0 * 1024.0); }
double FileMiB(const std::string& file) { return MiB(static_cast<double>(std::filesystem::file_size(file))); }

// Row i of a vault: the workload's records, over again past its end with
// each round's services numbered, so that every row is one of its own.
Record Row(const Workload& w, int i) {
  Record r = w.Records[static_cast<size_t>(i % kRecords)];
  if (const int round = i / kRecords) r.Service += " #" + std::to_string(round);
  return r;
}

uint64_t ExpectedDigest(const Workload& w, int rows) {
  uint64_t digest = 0;
  for (int i = 0; i < rows; ++i) digest += Digest(Row(w, i), true);
  return digest;
}

enum { fService, fUserName, fPassword, fDateSet, fDateReset, fOldPassword, fNewPassword, fDateCycle, fDescription,
       fCat };

// A field of the cursor's record buffer; empty text and kNoDate stay NULL.
void Set(TORBLocalCursor& c, int field, const std::string& v) {
  if (v.empty()) return;
  if (field == fDescription) {
    c.SetBlobValue(field, std::vector<uint8_t>(v.begin(), v.end()));
    return;
  }
  TORBVariant x;
  x.SetString(v);
  c.SetFieldValue(field, false, x);
}
void Set(TORBLocalCursor& c, int field, int32_t day) {
  if (day == kNoDate) return;
  TORBVariant x;
  x.SetDate(day);
  c.SetFieldValue(field, false, x);
}

// Written as the rebuild writes: one cursor, one transaction.
void CreateVault(const std::string& file, const Workload& w, int rows) {
  {
    TORBLocalSession maker;
    maker.FileName = file;
    maker.Password = {kPassword, 0};
    maker.CreateDatabase();
  }
  TORBLocalSession s;
  s.FileName = file;
  s.Password = {kPassword, 0};
  s.SetConnected(true);
  TORBLocalCursor c(s, "LC");
  TORBFieldDefs fields;
  TORBIndexDefs indexes;
  orbvault::VaultSchema(fields, indexes);
  c.CreateTable(fields, indexes, {});
  c.OpenTable();
  std::vector<uint8_t> buf(static_cast<size_t>(c.RecordBufferSize()));
  c.RecordBuffer = buf.data();
  s.StartTransaction();
  for (int i = 0; i < rows; ++i) {
    const Record r = Row(w, i);
    c.InitRecordBuffer(buf.data(), false);
    int field = 0;
    std::apply([&](const auto&... v) { (Set(c, field++, v), ...); },
               std::tie(r.Service, r.UserName, r.Password, r.DateSet, r.DateReset, r.OldPassword, r.NewPassword,
                        r.DateCycle, r.Description, r.Cat));
    c.Post(true);
    c.ReleaseRecordBuffer(buf.data());
    if (c.LastErrorCode != 0) Fail("creating the vault: row " + std::to_string(i) + ": " + c.LastErrorText);
  }
  s.Commit(true);
  c.CloseTable();
}

// The rows and digest the vault holds under `password`. With `check`, also
// the table check, which fails on any finding (it takes longer than the
// rebuild, so runs that repeat the same work skip it).
std::string Contents(const std::string& file, const std::string& password, bool check) {
  TORBLocalSession s;
  s.FileName = file;
  s.Password = {password, 0};
  s.ReadOnly = true;
  s.SetConnected(true);
  TORBLocalCursor c(s, "LC");
  c.ReadOnly = true;
  c.OpenTable();
  std::vector<uint8_t> buf(static_cast<size_t>(c.RecordBufferSize()));
  c.RecordBuffer = buf.data();
  const auto text = [&](int field) {
    const TORBVariant v = c.GetFieldValue(field, false);
    return v.IsNull() ? std::string() : v.AsString();
  };
  const auto date = [&](int field) {
    const TORBVariant v = c.GetFieldValue(field, false);
    return v.IsNull() ? kNoDate : v.AsDate();
  };
  int64_t rows = 0;
  uint64_t digest = 0;
  c.First();
  for (; c.GetRecord(1) == 0; ++rows) {
    std::string memo;
    if (!FieldIsNull(buf.data(), fDescription)) {
      const std::vector<uint8_t> v = c.GetBlobValue(fDescription);
      memo.assign(v.begin(), v.end());
    }
    const std::string_view m = memo;
    digest += Digest(text(fService), text(fUserName), text(fPassword), date(fDateSet), date(fDateReset),
                     text(fOldPassword), text(fNewPassword), date(fDateCycle), text(fCat), &m);
  }
  if (check)
    if (const std::vector<std::string> problems = c.CheckTable(); !problems.empty())
      Fail("table check of " + file + ": " + problems.front());
  c.CloseTable();
  return Answer(rows, digest);
}

// The component as the vault sets it up: closed, named, keyed, never asking.
void Setup(TORBDatabase& db, const std::string& name, const std::string& file, const std::string& password) {
  db.SetDatabaseName(name);
  db.SetDatabaseFileName(file);
  db.Password = password;
  db.CipherID = 0;
  db.SilentMode = true;
}

bool PasswordRefused(const std::string& file, const std::string& password) {
  TORBDatabase db;
  Setup(db, "probe", file, password);
  try {
    db.Open();
  } catch (const EORBException& e) {
    if (e.NativeErrorCode() == kWrongPassword) return true;
    throw;
  }
  db.Close();
  return false;
}

enum class Op { Repair, ChangePassword };

// One run on a fresh copy of `pristine`, its outcome checked; answers its seconds.
double EngineRun(Op op, const std::string& pristine, const std::string& file, const std::string& expected,
                 bool check) {
  std::filesystem::copy_file(pristine, file, std::filesystem::copy_options::overwrite_existing);
  std::string log;
  bool ok = true;
  TORBDatabase db;
  Setup(db, "vault", file, kPassword);
  const auto t0 = Clock::now();
  if (op == Op::Repair)
    ok = db.RepairDatabase(log);
  else
    db.ChangePassword(kNewPassword, log);
  const double seconds = Seconds(t0);
  const std::string name = op == Op::Repair ? "repair" : "password change";
  if (!ok || !log.empty()) Fail(name + " did not succeed cleanly: " + log);
  if (std::filesystem::exists(file + ".tmp")) Fail(name + " left " + file + ".tmp behind");
  const std::string answer = Contents(file, op == Op::Repair ? kPassword : kNewPassword, check);
  if (answer != expected) Fail(name + ": the vault holds " + answer + ", expected " + expected);
  if (op == Op::ChangePassword && (db.Password != kNewPassword || !PasswordRefused(file, kPassword)))
    Fail("password change: the old password still opens the vault");
  return seconds;
}

// ---- child processes ----

// The peak resident size of this process since it started, in KiB. Not
// getrusage: its figure for a process that exec'ed keeps the peak of the
// image it replaced, here the parent's copy with all the generated records.
long PeakKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  Fail("no VmHWM in /proc/self/status");
}

// A child runs this program again: "--child open|repair FILE" prints its
// peak resident size in KiB.
int ChildMain(const std::string& what, const std::string& file) {
  try {
    TORBDatabase db;
    Setup(db, "vault", file, kPassword);
    std::string log;
    if (what == "open") {
      db.Open();
      db.Close();
    } else if (what != "repair" || !db.RepairDatabase(log) || !log.empty()) {
      std::fprintf(stderr, "rebuild child: %s failed: %s\n", what.c_str(), log.c_str());
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rebuild child: %s: %s\n", what.c_str(), e.what());
    return 1;
  }
  std::printf("%ld\n", PeakKiB());
  return 0;
}

struct Memory {
  int Rows = 0;
  double FileMiB = 0, OpenMiB = 0, RepairMiB = 0;
  double Share() const { return RepairMiB - OpenMiB; }
};

Memory MeasureMemory(int rows, const std::string& pristine, const std::string& file) {
  Memory m;
  m.Rows = rows;
  m.FileMiB = FileMiB(pristine);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::filesystem::copy_file(pristine, file, std::filesystem::copy_options::overwrite_existing);
  m.OpenMiB = std::stol(bench::RunProgram({self, "--child", "open", file})) / 1024.0;
  m.RepairMiB = std::stol(bench::RunProgram({self, "--child", "repair", file})) / 1024.0;
  return m;
}

struct PeerResult {
  double Seconds = 1e300, Statement = 0;
};

// The peer's answer to `op`: its "info" text for create, else one run.
std::string Peer(const char* op, int cacheKiB, PeerResult* run) {
  const std::string out =
      bench::RunProgram({ORB_REBUILD_SQLCIPHER_PEER, op, g_dir.string(), std::to_string(kRows), std::to_string(cacheKiB)});
  std::istringstream in(out);
  std::string word, rest;
  in >> word;
  if (run) in >> run->Seconds >> run->Statement;
  std::getline(in >> std::ws, rest);
  const std::string want = run ? "rows=" + std::to_string(kRows) : "";
  if (word != (run ? op : "info") || (run && (!in || rest != want)))
    Fail(std::string("sqlcipher ") + op + ": unexpected answer '" + out + "'");
  return rest;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--child") return ChildMain(argv[2], argv[3]);
  // "--make FILE": only writes the vault, for profiling a child on it.
  if (argc == 3 && std::string(argv[1]) == "--make") {
    CreateVault(argv[2], Generate(), kRows);
    return 0;
  }
  bool large = false;
  std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--large")
      large = true;
    else
      base = argv[i];
  }
  g_dir = base / ("orb-rebuild-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(g_dir);
  const auto path = [](const char* name) { return (g_dir / name).string(); };
  try {
    const Workload w = Generate();
    const std::string expected = Answer(kRows, ExpectedDigest(w, kRows));
    const std::string pristine = path("lc.orb.pristine"), file = path("lc.orb");
    CreateVault(pristine, w, kRows);
    if (Contents(pristine, kPassword, false) != expected) Fail("the new vault does not hold the records");
    const double fileMiB = FileMiB(pristine);
    int32_t cachePages = 0;
    {
      TORBLocalSession s;
      s.FileName = pristine;
      s.Password = {kPassword, 0};
      s.ReadOnly = true;
      s.SetConnected(true);
      cachePages = dynamic_cast<TORBDiskDatabaseData&>(s.Data()).PageManager().CacheCapacity();
    }
    const int cacheKiB = cachePages * 4;

    const std::string peerInfo = Peer("create", cacheKiB, nullptr);

    // Runs of the two sides take turns: a load that comes and goes on the
    // machine meets both alike.
    struct Best {
      double Orb = 1e300;
      PeerResult Peer;
    } repair, change;
    double repairedMiB = 0;
    for (int run = 0; run < kRuns; ++run) {
      repair.Orb = std::min(repair.Orb, EngineRun(Op::Repair, pristine, file, expected, run == 0));
      repairedMiB = FileMiB(file);
      PeerResult r;
      Peer("vacuum", cacheKiB, &r);
      if (r.Seconds < repair.Peer.Seconds) repair.Peer = r;
    }
    for (int run = 0; run < kRuns; ++run) {
      change.Orb = std::min(change.Orb, EngineRun(Op::ChangePassword, pristine, file, expected, run == 0));
      PeerResult r;
      Peer("rekey", cacheKiB, &r);
      if (r.Seconds < change.Peer.Seconds) change.Peer = r;
    }

    std::vector<Memory> memory{MeasureMemory(kRows, pristine, file)};
    if (large) {
      std::filesystem::remove(pristine);
      CreateVault(pristine, w, kLargeRows);
      memory.push_back(MeasureMemory(kLargeRows, pristine, file));
      const std::string answer = Contents(file, kPassword, true);
      const std::string want = Answer(kLargeRows, ExpectedDigest(w, kLargeRows));
      if (answer != want) Fail("repair of the large vault: it holds " + answer + ", expected " + want);
    }

    std::printf("rebuild: LC, %d records, best of %d runs, each from a closed file to a closed file\n", kRows, kRuns);
    std::printf("  orb: cipher 0 (%s), page_size 4096, cache %d pages (%d KiB), file %.1f MiB (%.1f MiB repaired)\n",
                CipherName(0), cachePages, cacheKiB, fileMiB, repairedMiB);
    std::printf("  sqlcipher: %s\n", peerInfo.c_str());
    const auto line = [&](const char* name, const Best& b, const char* statement) {
      const double ratio = b.Orb / b.Peer.Seconds;
      std::printf("%s: orb/sqlcipher=%.2f (goal <= %.1f: %s)\n", name, ratio, kRatioGoal,
                  ratio <= kRatioGoal ? "met" : "missed");
      std::printf("  seconds: orb %.3f  sqlcipher %.3f (%s itself %.3f)  (orb answered %s)\n", b.Orb,
                  b.Peer.Seconds, statement, b.Peer.Statement, expected.c_str());
    };
    line("repair", repair, "VACUUM");
    line("change_password", change, "PRAGMA rekey");
    for (const Memory& m : memory)
      std::printf("peak_memory %d records (file %.1f MiB): repair %.1f MiB over an open of %.1f MiB = %.1f MiB "
                  "(goal < %.0f MiB: %s)\n",
                  m.Rows, m.FileMiB, m.RepairMiB, m.OpenMiB, m.Share(), kMemoryGoalMiB,
                  m.Share() < kMemoryGoalMiB ? "met" : "missed");
    if (memory.size() > 1)
      std::printf("  growth from %d to %d records: %+.1f MiB\n", memory[0].Rows, memory[1].Rows,
                  memory[1].Share() - memory[0].Share());
    std::printf("checks: after every engine run the vault holds every row (digest of all fields) under the "
                "password it should, left no .tmp file and, after a change, refuses the old password; the table "
                "check passes after the first run of each%s; sqlcipher's row counts match and its old key is refused "
                "after rekey\n",
                large ? " and after the large repair" : "");
  } catch (const std::exception& e) {
    Fail(e.what());
  }
  std::filesystem::remove_all(g_dir);
  return 0;
}
