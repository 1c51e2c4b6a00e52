// SQL statements on the vault's LC table (the first 100,000 records of
// bench/tables/Workload.h, with the vault's indexes) and a 50-row category
// table, on the engine and on SQLite and SQLCipher, each peer a process of
// its own: an equality join, GROUP BY with COUNT(*), DISTINCT with ORDER BY,
// ORDER BY with TOP 100 (LIMIT 100), a LEFT JOIN keeping the unmatched rows,
// TOP 100 of a DateSet range in its order, and the join again on a second
// file whose LC keeps whole values in its index keys; then an UPDATE of
// about 10,000 rows, 10,000 single-row INSERT statements in one transaction
// and a DELETE of about half the rows. Every side's
// answers (row counts and a digest of the rows' text, or rows affected)
// must be equal; the figures are orb/peer time ratios.
// Settings: 4 KiB pages everywhere; the peers' cache_size is the engine's
// cache in KiB; the peers' commits are durable as the engine's are
// (journal_mode=DELETE, synchronous=EXTRA). The engine's time covers
// parsing, planning and running each statement into its in-memory rows.
// Usage: sql [--rows N] [--no-index] [--only NAME,...] [--keep] [DIR];
// --no-index runs the statements of SpillReads instead (see RunSpillBench);
// --only runs just the named reads (and no changes; with --no-index, the
// named spilling lines), for profiling; --keep
// leaves the loaded files behind (`sql --only X --reads DIR/lc.orb` then
// reads them in a process of its own). With --rows other than 100000 the peers are
// skipped; instead the reads run again in a fresh process that only opens
// the loaded file, and each read's peak size there is reported (the peak is
// started afresh before each read), apart from what the load left behind:
// its anonymous pages (sampled) apart from the mapped file pages, which the
// kernel may drop at will, and how far they rose past the answer's rows.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "../BenchProcess.h"
#include "Queries.h"
#include "VaultSchema.h"
#include "access/ORBCursor.h"
#include "access/ORBSession.h"
#include "orb/ORBDatabase.h"
#include "orb/ORBTable.h"
#include "orb/ORBText.h"
#include "sql/ORBSQLProcessor.h"
#include "sql/ORBSQLSort.h"
#include "tables/ORBDatabaseData.h"

using namespace orb;
using namespace tables;
using namespace sqlbench;
using Clock = std::chrono::steady_clock;

namespace {

std::filesystem::path g_dir;
std::string g_only;  // --only: the reads to run, comma-separated; empty: all
bool g_keep = false;

bool Chosen(const char* name) {
  if (g_only.empty()) return true;
  std::istringstream in(g_only);
  for (std::string n; std::getline(in, n, ',');)
    if (n == name) return true;
  return false;
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "sql bench: %s\n", what.c_str());
  std::error_code ec;
  if (!g_dir.empty()) std::filesystem::remove_all(g_dir, ec);
  std::exit(1);
}

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string IsoDay(int32_t day) {
  int y, m, d;
  DecodeDayNumber(day, &y, &m, &d);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
  return buf;
}

double PeakMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// A line of /proc/self/status ("VmHWM", "VmRSS") in MiB; 0 where the
// system does not tell.
double StatusMiB(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0 && line.size() > std::strlen(field) && line[std::strlen(field)] == ':')
      return std::atof(line.c_str() + std::strlen(field) + 1) / 1024.0;
  return 0;
}

double HeapInUseMiB() { return static_cast<double>(mallinfo2().uordblks) / (1024.0 * 1024.0); }

// Resident pages that no file backs (RssAnon, with any shared memory), MiB.
double AnonMiB() {
  long size = 0, resident = 0, shared = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld %ld", &size, &resident, &shared) != 3) resident = shared = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident - shared) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The largest AnonMiB while it lives, sampled every millisecond: the kernel
// keeps no peak of the anonymous part alone.
class TAnonPeak {
 public:
  TAnonPeak() : peak_(AnonMiB()), sampler_([this] {
    while (!stop_.load()) {
      Raise(AnonMiB());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }) {}
  ~TAnonPeak() { Stop(); }
  double Stop() {
    if (sampler_.joinable()) {
      stop_ = true;
      sampler_.join();
      Raise(AnonMiB());
    }
    return peak_.load();
  }

 private:
  void Raise(double v) {
    for (double p = peak_.load(); v > p && !peak_.compare_exchange_weak(p, v);) {
    }
  }
  std::atomic<bool> stop_{false};
  std::atomic<double> peak_;
  std::thread sampler_;
};

// Starts the peak (VmHWM) afresh from the present size, so one statement's
// peak shows apart from the load's.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct TResult {
  double Seconds = 0;
  std::string Answer;
  double AddedMiB = 0;  // how far the process's size rose while the statement ran
  double FileMiB = 0;   // of that, pages of the mapped database file
  double HeapMiB = 0;   // heap in use more at its end (its rows held)
  double PeakMiB = 0;   // the fresh process's whole size at its peak while the statement ran
  double PeakFileMiB = 0;  // of that, pages of the mapped database file
  double AnonRiseMiB = 0;  // the fresh process's anonymous pages at their peak, over those before
  double AnswerMiB = 0;    // heap in use more at its end there: the answer rows
  double BeyondMiB() const { return AnonRiseMiB - AnswerMiB; }
};
using TResults = std::map<std::string, TResult>;

std::unique_ptr<TORBSQLRowSet> Run(TORBDatabase& db, const std::string& sql, int64_t* affected = nullptr) {
  TORBSQLProcessor p(db);
  p.SetSQL(sql);
  std::unique_ptr<TORBSQLRowSet> rows = p.Execute();
  if (affected) *affected = p.RowsAffected();
  return rows;
}

// How LC's indexes are made: as the vault makes them, keeping whole values,
// or none at all (then every row's password is its own, for the self-join).
enum class TLcKeys { Vault, Whole, None };

// A table of the vault's schema and `rows` records (the workload's again and
// again past its end).
void FillLC(TORBDatabase& db, const Workload& w, int rows, const char* name, TLcKeys keys) {
  {
    TORBFieldDefs fields;
    TORBIndexDefs indexes;
    orbvault::VaultSchema(fields, indexes);
    if (keys == TLcKeys::Whole)
      for (size_t i = 0; i < indexes.Count(); ++i)
        for (TORBIndexColumn& c : indexes[i].Columns) c.MaxIndexedSize = 0;
    TORBLocalCursor maker(db.Handle(), name);
    maker.CreateTable(fields, keys == TLcKeys::None ? TORBIndexDefs() : indexes, {});
  }
  TORBTable t;
  t.SetDatabaseName(db.DatabaseName());
  t.SetTableName(name);
  t.Open();
  std::vector<TField*> f;
  for (const char* name : {"Service", "UserName", "Password", "DateSet", "DateReset", "OldPassword", "NewPassword",
                           "DateCycle", "Description", "CAT"})
    f.push_back(&t.FieldByName(name));
  const auto text = [](TField* field, const std::string& v) {
    if (!v.empty()) field->SetAsString(v);
  };
  const auto date = [](TField* field, int32_t day) {
    if (day == kNoDate) return;
    TORBVariant v;
    v.SetDate(day);
    field->SetValue(v);
  };
  db.StartTransaction();
  for (int i = 0; i < rows; ++i) {
    const Record& r = w.Records[static_cast<size_t>(i % kRecords)];
    t.Append();
    text(f[0], r.Service);
    text(f[1], r.UserName);
    text(f[2], keys == TLcKeys::None ? SpillPassword(r, i) : r.Password);
    date(f[3], r.DateSet);
    date(f[4], r.DateReset);
    text(f[5], r.OldPassword);
    text(f[6], r.NewPassword);
    date(f[7], r.DateCycle);
    text(f[8], r.Description);
    text(f[9], r.Cat);
    t.Post();
  }
  db.Commit();
  t.Close();
}

// LC (as the vault makes it, or with whole keys), then CT.
void Fill(TORBDatabase& db, const Workload& w, int rows, bool wholeKeys) {
  FillLC(db, w, rows, "LC", wholeKeys ? TLcKeys::Whole : TLcKeys::Vault);
  Run(db, "CREATE TABLE CT (CAT VARCHAR(20), Code INTEGER)");
  int code = 0;
  for (const std::string& c : Categories())
    Run(db, "INSERT INTO CT VALUES (" + Quoted(c) + ", " + std::to_string(++code) + ")");
}

TDigest Digest(const TORBSQLRowSet& rows, bool ordered) {
  TDigest d;
  d.Ordered = ordered;
  std::string line;
  for (const TORBSQLRow& r : rows.Rows) {
    line.clear();
    for (size_t c = 0; c < r.size(); ++c) {
      if (c) line += '\t';
      if (!r[c].IsNull()) line += r[c].AsString();
    }
    d.Add(line);
  }
  return d;
}

// join_wholekey reads a file of its own, whose LC keeps whole values in its
// index keys: one file holding both tables would outgrow the read mapping's
// budget and slow every read.
bool OnWholeKeys(const TQuery& q) { return std::strcmp(q.Name, "join_wholekey") == 0; }
std::string WholeKeysFile(const std::string& file) {
  return (std::filesystem::path(file).parent_path() / "lcw.orb").string();
}

void Connect(TORBDatabase& db, const std::string& file, const char* name = "sqlbench") {
  db.SetDatabaseName(name);
  db.SetDatabaseFileName(file);
  db.Password = "password";
  db.SilentMode = true;
}

// The fresh process: opens the loaded file, runs the reads, prints each
// one's time and whole-process peak.
int ReadsAlone(const std::string& file) {
  TORBDatabase db, wdb;
  Connect(db, file);
  db.Open();
  Connect(wdb, WholeKeysFile(file), "sqlbenchw");
  wdb.Open();
  std::printf("opened 0 %.1f %.1f 0 0\n", StatusMiB("VmRSS"), StatusMiB("RssFile"));
  for (const TQuery& q : Reads()) {
    if (!Chosen(q.Name)) continue;
    // Heap the last read freed goes back first, or this read would reuse it
    // unseen.
    malloc_trim(0);
    ResetPeak();
    const double anonBefore = AnonMiB(), heapBefore = HeapInUseMiB();
    TAnonPeak anon;
    const auto t0 = Clock::now();
    const std::unique_ptr<TORBSQLRowSet> result = Run(OnWholeKeys(q) ? wdb : db, q.Orb);
    const double seconds = Seconds(t0), anonPeak = anon.Stop();
    // Mapped file pages stay resident while the mapping lasts: at the end is at the most.
    std::printf("%s %.4f %.1f %.1f %.1f %.1f\n", q.Name, seconds, StatusMiB("VmHWM"), StatusMiB("RssFile"),
                anonPeak - anonBefore, HeapInUseMiB() - heapBefore);
  }
  wdb.Close();
  db.Close();
  return 0;
}

TResults RunOrb(const Workload& w, int rows, int& cachePages, double& baseMiB, double& readsMiB,
               double& heldMiB, double& openedMiB, const char* self) {
  TResults out;
  TORBDatabase db;
  const std::string file = (g_dir / "lc.orb").string();
  Connect(db, file);
  db.CreateDatabase();
  db.Open();
  Fill(db, w, rows, false);
  TORBDatabase wdb;
  Connect(wdb, WholeKeysFile(file), "sqlbenchw");
  wdb.CreateDatabase();
  wdb.Open();
  Fill(wdb, w, rows, true);
  cachePages = dynamic_cast<TORBDiskDatabaseData&>(db.Handle().Data()).PageManager().CacheCapacity();
  baseMiB = PeakMiB();
  heldMiB = StatusMiB("VmRSS");
  for (const TQuery& q : Reads()) {
    if (!Chosen(q.Name)) continue;
    ResetPeak();
    const double before = StatusMiB("VmRSS"), fileBefore = StatusMiB("RssFile"), heapBefore = HeapInUseMiB();
    const auto t0 = Clock::now();
    const std::unique_ptr<TORBSQLRowSet> result = Run(OnWholeKeys(q) ? wdb : db, q.Orb);
    const TDigest d = Digest(*result, q.Ordered);
    out[q.Name] = {Seconds(t0), d.Text(), StatusMiB("VmHWM") - before, StatusMiB("RssFile") - fileBefore,
                   HeapInUseMiB() - heapBefore};
  }
  readsMiB = PeakMiB();
  wdb.Close();
  if (rows != kRows) {
    db.Close();
    std::vector<std::string> args{self};
    if (!g_only.empty()) args.insert(args.end(), {"--only", g_only});
    args.insert(args.end(), {"--reads", file});
    std::istringstream lines(bench::RunProgram(args));
    // File pages resident after the open are the program's own and its libraries'.
    double openedFileMiB = 0;
    for (std::string name; lines >> name;) {
      double seconds = 0, peak = 0, file = 0, anonRise = 0, answer = 0;
      lines >> seconds >> peak >> file >> anonRise >> answer;
      if (name == "opened") {
        openedMiB = peak;
        openedFileMiB = file;
      } else {
        TResult& r = out.at(name);
        r.PeakMiB = peak;
        r.PeakFileMiB = std::max(0.0, file - openedFileMiB);
        r.AnonRiseMiB = anonRise;
        r.AnswerMiB = answer;
      }
    }
    db.Open();
  }
  for (const TQuery& q : Changes(IsoDay)) {
    if (!g_only.empty()) break;
    const auto t0 = Clock::now();
    int64_t n = 0;
    double s = 0;
    if (std::string(q.Name) == "insert_10k") {
      db.StartTransaction();
      for (int i = 0; i < kInserts; ++i) Run(db, InsertSql(w.Records[static_cast<size_t>(i)], IsoDay));
      db.Commit();
      s = Seconds(t0);
      n = Run(db, "SELECT COUNT(*) FROM LC")->Rows.at(0).at(0).AsLargeInt();
    } else {
      Run(db, q.Orb, &n);
      s = Seconds(t0);
    }
    out[q.Name] = {s, Answer(n, 0)};
  }
  db.Close();
  return out;
}

// A peer's answers; `mode` ("no-index") chooses its other statements.
TResults RunPeer(const char* program, const std::string& file, int cacheKiB, int rows, std::string& info,
                 const char* mode = nullptr) {
  std::vector<std::string> args{program, file, std::to_string(cacheKiB), std::to_string(rows)};
  if (mode) args.push_back(mode);
  const std::string text = bench::RunProgram(args);
  TResults out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::string name;
    in >> name;
    if (name == "info") {
      std::getline(in >> std::ws, info);
      continue;
    }
    TResult r;
    in >> r.Seconds;
    std::getline(in >> std::ws, r.Answer);
    out[name] = r;
  }
  return out;
}

// --no-index: LC without indexes and the statements that must sort, group
// or join without one (SpillReads), here and on both peers.
// `only` (empty: all) names the lines to time, comma-separated.
int RunSpillBench(const Workload& w, int rows, const std::string& only) {
  const auto chosen = [&](const TQuery& q) {
    if (only.empty()) return true;
    const std::string list = "," + only + ",";
    return list.find("," + std::string(q.Name) + ",") != std::string::npos;
  };
  TORBDatabase db;
  Connect(db, (g_dir / "lc.orb").string());
  db.CreateDatabase();
  db.Open();
  FillLC(db, w, rows, "LC", TLcKeys::None);
  const int cachePages = dynamic_cast<TORBDiskDatabaseData&>(db.Handle().Data()).PageManager().CacheCapacity();
  struct TSpill {
    TResult R;
    double AnonMiB = 0;    // how far anonymous memory rose at its highest
    double AnswerMiB = 0;  // heap the answer's rows hold
    double CpuSeconds = 0;  // the thread's own, steadier than wall time on a busy machine
  };
  const auto cpu = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  };
  std::map<std::string, TSpill> orb;
  // ORB_BENCH_PERF_CTL names a profiler's control fifo: profiling covers
  // the statements only, not the load.
  const char* ctl = std::getenv("ORB_BENCH_PERF_CTL");
  const auto profiling = [&](const char* what) {
    if (!ctl) return;
    if (FILE* f = std::fopen(ctl, "w")) {
      std::fputs(what, f);
      std::fclose(f);
    }
  };
  profiling("enable\n");
  for (const TQuery& q : SpillReads()) {
    if (!chosen(q)) continue;
    malloc_trim(0);
    const double heapBefore = HeapInUseMiB();
    TAnonPeak peak;
    const double anonBefore = StatusMiB("RssAnon");
    const double cpu0 = cpu();
    const auto t0 = Clock::now();
    std::unique_ptr<TORBSQLRowSet> result = Run(db, q.Orb);
    const double seconds = Seconds(t0);
    TSpill& s = orb[q.Name];
    s.CpuSeconds = cpu() - cpu0;
    s.AnonMiB = peak.Stop() - anonBefore;
    s.AnswerMiB = HeapInUseMiB() - heapBefore;
    s.R = {seconds, Digest(*result, q.Ordered).Text()};
  }
  profiling("disable\n");
  db.Close();
  std::string sqliteInfo, cipherInfo;
  const auto peer = [&](const char* program, const char* file, std::string& info) {
    return RunPeer(program, (g_dir / file).string(), cachePages * 4, rows, info, "no-index");
  };
  const TResults sqlite = peer(ORB_SQL_SQLITE_PEER, "lc.sqlite", sqliteInfo);
  const TResults cipher = peer(ORB_SQL_SQLCIPHER_PEER, "lc.sqlcipher", cipherInfo);
  std::printf("sql --no-index: LC %d rows without indexes; orb cache %d pages, memory budget of a statement's rows "
              "%.0f MiB\n  sqlite: %s\n  sqlcipher: %s\n",
              rows, cachePages, static_cast<double>(SQLMemoryBudget()) / (1 << 20), sqliteInfo.c_str(),
              cipherInfo.c_str());
  for (const TQuery& q : SpillReads()) {
    if (!chosen(q)) continue;
    const TSpill& o = orb.at(q.Name);
    const TResult& s = sqlite.at(q.Name);
    const TResult& c = cipher.at(q.Name);
    if (s.Answer != o.R.Answer || c.Answer != o.R.Answer)
      Fail(std::string(q.Name) + ": answers differ: orb " + o.R.Answer + ", sqlite " + s.Answer + ", sqlcipher " +
           c.Answer);
    std::printf("%s: orb/sqlite=%.2f orb/sqlcipher=%.2f\n  seconds: orb %.4f  sqlite %.4f  sqlcipher %.4f  "
                "(all answered %s)\n  memory: anonymous (RssAnon) +%.1f MiB at the peak, the answer's rows %.1f "
                "MiB of heap, so %.1f MiB beyond the answer\n  orb thread CPU %.4f s\n",
                q.Name, o.R.Seconds / s.Seconds, o.R.Seconds / c.Seconds, o.R.Seconds, s.Seconds, c.Seconds,
                o.R.Answer.c_str(), o.AnonMiB, o.AnswerMiB, o.AnonMiB - o.AnswerMiB, o.CpuSeconds);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Dates print as ISO text, as the peers print theirs.
  static const TORBDateFormats kIso;
  TORBDateFormats::SetCurrent(&kIso);
  int rows = kRows;
  bool noIndex = false;
  std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rows") == 0 && i + 1 < argc) rows = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--no-index") == 0) noIndex = true;
    else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) g_only = argv[++i];
    else if (std::strcmp(argv[i], "--keep") == 0) g_keep = true;
    else if (std::strcmp(argv[i], "--reads") == 0 && i + 1 < argc) {
      try {
        return ReadsAlone(argv[i + 1]);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "sql bench: %s\n", e.what());
        return 1;
      }
    } else if (argv[i][0] == '-') Fail(std::string("unknown option ") + argv[i] +
                                     "; usage: sql [--rows N] [--no-index] [--only NAME,...] [--keep] [DIR]");
    else base = argv[i];
  }
  if (rows < kInserts * 2) Fail("--rows must be at least 20000");
  g_dir = base / ("orb-sql-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(g_dir);
  try {
    const Workload w = Generate();
    if (noIndex) {
      const int rc = RunSpillBench(w, rows, g_only);
      std::filesystem::remove_all(g_dir);
      return rc;
    }
    int cachePages = 0;
    double baseMiB = 0, readsMiB = 0, heldMiB = 0, openedMiB = 0;
    const TResults orb = RunOrb(w, rows, cachePages, baseMiB, readsMiB, heldMiB, openedMiB, "/proc/self/exe");
    // The largest of one figure over the reads.
    const auto most = [&](double TResult::*figure) {
      double m = 0;
      for (const TQuery& q : Reads())
        if (Chosen(q.Name)) m = std::max(m, orb.at(q.Name).*figure);
      return m;
    };
    const double readPeak = most(&TResult::AddedMiB), readFile = most(&TResult::FileMiB);
    std::printf("sql: LC %d rows, CT %zu rows; orb cache %d pages (%d KiB); peak memory %.1f MiB after the load, "
                "%.1f MiB after the reads; a read added at most %.1f MiB, and at most %.1f MiB of the database "
                "file's mapped pages (%.1f MiB held before the first)\n",
                rows, Categories().size(), cachePages, cachePages * 4, baseMiB, readsMiB, readPeak, readFile, heldMiB);
    if (rows != kRows) {
      const double alonePeak = most(&TResult::PeakMiB), aloneFile = most(&TResult::PeakFileMiB);
      std::printf("  reads in a process that only opened the file (%.1f MiB then): the largest peaked at %.1f MiB in "
                  "all, with at most %.1f MiB of file pages mapped since the open (the database file's, and library "
                  "pages the reads first used)\n",
                  openedMiB, alonePeak, aloneFile);
      // Clean file pages the kernel may drop do not count: only anonymous
      // memory past the answer's rows.
      double beyond = 0;
      for (const TQuery& q : Reads())
        if (Chosen(q.Name)) beyond = std::max(beyond, orb.at(q.Name).BeyondMiB());
      std::printf("  anonymous memory beyond the answer in that process, goal at most 64 MiB: the largest %.1f MiB\n",
                  beyond);
      for (const auto& [name, r] : orb) {
        std::printf("  %s: orb %.3f s (%s)", name.c_str(), r.Seconds, r.Answer.c_str());
        if (r.AddedMiB > 0 || r.HeapMiB > 0)
          std::printf(", peak +%.1f MiB (%.1f MiB of them mapped file pages), heap in use at the end +%.1f MiB",
                      r.AddedMiB, r.FileMiB, r.HeapMiB);
        if (r.PeakMiB > 0)
          std::printf("; alone it peaked at %.1f MiB: RssAnon +%.1f MiB (answer rows %.1f MiB, %.1f MiB beyond them: "
                      "%s), mapped file pages +%.1f MiB",
                      r.PeakMiB, r.AnonRiseMiB, r.AnswerMiB, r.BeyondMiB(), r.BeyondMiB() <= 64 ? "ok" : "OVER",
                      r.PeakFileMiB);
        std::printf("\n");
      }
    } else {
      std::string sqliteInfo, cipherInfo;
      const TResults sqlite =
          RunPeer(ORB_SQL_SQLITE_PEER, (g_dir / "lc.sqlite").string(), cachePages * 4, rows, sqliteInfo);
      const TResults cipher =
          RunPeer(ORB_SQL_SQLCIPHER_PEER, (g_dir / "lc.sqlcipher").string(), cachePages * 4, rows, cipherInfo);
      std::printf("  sqlite: %s\n  sqlcipher: %s\n", sqliteInfo.c_str(), cipherInfo.c_str());
      std::vector<TQuery> all = Reads();
      for (const TQuery& q : Changes(IsoDay)) all.push_back(q);
      for (const TQuery& q : all) {
        if (!orb.count(q.Name)) continue;
        const TResult& o = orb.at(q.Name);
        const TResult& s = sqlite.at(q.Name);
        const TResult& c = cipher.at(q.Name);
        if (s.Answer != o.Answer || c.Answer != o.Answer)
          Fail(std::string(q.Name) + ": answers differ: orb " + o.Answer + ", sqlite " + s.Answer + ", sqlcipher " +
               c.Answer);
        std::printf("%s: orb/sqlite=%.2f orb/sqlcipher=%.2f\n  seconds: orb %.4f  sqlite %.4f  sqlcipher %.4f  "
                    "(all answered %s)\n",
                    q.Name, o.Seconds / s.Seconds, o.Seconds / c.Seconds, o.Seconds, s.Seconds, c.Seconds,
                    o.Answer.c_str());
      }
    }
  } catch (const std::exception& e) {
    Fail(e.what());
  }
  if (g_keep) std::printf("files kept in %s\n", g_dir.c_str());
  else std::filesystem::remove_all(g_dir);
  return 0;
}
