// The vault's LC table side by side on the engine, SQLite and SQLCipher:
// inserts in one transaction, inserts committed one by one, point lookups
// through the service index, a walk in service order, a five-term filter and
// deleting every other record in one transaction (Workload.h has the records
// and the answers). The engine runs here; each SQL peer runs as a process of
// its own (the two libraries export the same symbols) and reports its
// seconds and answers on stdout. Every engine's answers must equal those
// worked out from the records, so the figures are of correct work only.
// Settings:
// - the engine: AES-128 (cipher 0), 4 KiB pages, its default cache of 1000
//   pages (4000 KiB when memory allows), durable commits, index columns at
//   their default MaxIndexedSize of 20: a longer string keeps a prefix in
//   the key and the engine settles ties from the records, so walks and
//   lookups still go by whole values (checked below);
// - SQLite: 4 KiB pages, no encryption; SQLCipher: a key by PRAGMA key,
//   4 KiB pages (cipher_page_size) and the rest at its defaults;
// - both SQL peers: cache_size of as many KiB as the engine's cache holds,
//   journal_mode=DELETE, synchronous=EXTRA (the engine's commit also syncs
//   the folder once the journal is gone), and their reads in one read
//   transaction per workload.
// walk_cursor and lookup_cursor repeat walk and lookup through a session's
// cursor (what the dataset components use), walk_dataset the walk through a
// table component reading every field as a program would; each is compared
// with the same run's table-level figure.
// Durability is compared too: where strace is installed, the flushes (fsync,
// fdatasync) of one durable commit are counted on the engine and SQLCipher,
// from runs of 0 and kProbeCommits one-record commits in fresh processes, and
// printed beside insert_each.
// Usage: tables [--shared] [DIR]: files go to a fresh folder in DIR (default:
// the system's temporary folder) and are removed afterwards. --shared opens
// the engine's file for several users (as the SQL peers' files are) instead
// of exclusively.
// tables --engine [--stop-after insert_txn|walk] [--shared] [DIR]: the
// engine's seconds only, for profiling; its answers are not checked.
// tables --commits FILE N: creates FILE with the LC table and commits N
// records one by one (the engine's side of the flush count).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../BenchProcess.h"
#include "VaultSchema.h"
#include "Workload.h"
#include "access/ORBCursor.h"
#include "access/ORBSession.h"
#include "access/ORBTableRecordSource.h"
#include "orb/ORBDatabase.h"
#include "orb/ORBTable.h"
#include "expr/ORBExpression.h"
#include "orb/ORBExcept.h"
#include "tables/ORBDatabaseData.h"
#include "tables/ORBDiskRecordManager.h"
#include "tables/ORBDiskTableData.h"

using namespace orb;
using namespace tables;
using Clock = std::chrono::steady_clock;

namespace {

std::filesystem::path g_dir;
std::string g_stopAfter;  // --engine --stop-after LINE: the engine's lines up to LINE only
constexpr const char* kPassword = "password";

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "tables: %s\n", what.c_str());
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  std::exit(1);
}

double CpuNow() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
// A line's start: wall time for the figures, CPU time for --engine's profile.
std::function<int64_t()> g_pagesRead;  // the engine's page reads so far
struct Start {
  Clock::time_point Wall = Clock::now();
  double Cpu = CpuNow();
  int64_t Pages = g_pagesRead ? g_pagesRead() : 0;
};
Start Now() { return Start{}; }
double Seconds(const Start& t0) { return std::chrono::duration<double>(Clock::now() - t0.Wall).count(); }
double CpuSeconds(const Start& t0) { return CpuNow() - t0.Cpu; }
int64_t PagesSince(const Start& t0) { return g_pagesRead ? g_pagesRead() - t0.Pages : 0; }

struct Result {
  double Seconds = 0;
  std::string Answer;
  double Cpu = 0;  // the engine's lines only
  int64_t PagesRead = 0;
};
using Results = std::map<std::string, Result>;

// ---- the engine ----

enum { fService, fUserName, fPassword, fDateSet, fDateReset, fOldPassword, fNewPassword, fDateCycle, fDescription,
       fCat };
class OrbLC {
 public:
  explicit OrbLC(const std::string& file, bool shared = false) : shared_(shared) {
    const TORBPassword password{kPassword, 0};
    TORBLocalSession maker;
    maker.FileName = file;
    maker.Password = password;
    maker.CreateDatabase();
    s_.FileName = file;
    s_.Password = password;
    s_.MultiUser = shared;
    s_.SetConnected(true);
    db_ = &dynamic_cast<TORBDiskDatabaseData&>(s_.Data());
    c_.Session = s_.SessionNumber();
    c_.SessionAssigned = true;
    TORBFieldDefs fields;
    TORBIndexDefs indexes;
    orbvault::VaultSchema(fields, indexes);
    t_ = &db_->GetTableData("LC");
    t_->CreateTable(c_.Session, fields, indexes, TORBConstraintDefs{});
    t_->OpenTable(c_);
    serviceIndex_ = t_->IndexNumber("ServiceI");
    g_pagesRead = [db = db_] { return db->PageManager().PagesRead(); };
    if (serviceIndex_ < 0) Fail("orb: no ServiceI index");
  }
  ~OrbLC() {
    g_pagesRead = nullptr;
    if (t_->IsOpen()) t_->CloseTable(c_);
  }

  void CommitEach(const Workload& w, int n) {
    c_.InTransaction = false;
    for (int i = 0; i < n; ++i) Insert(w.Records[i]);
  }

  int32_t CachePages() { return db_->PageManager().CacheCapacity(); }
  double ReadsPerCommit = 0;  // pages read from the file per insert_each commit

  Results Run(const Workload& w) {
    Results out;
    c_.InTransaction = true;
    auto t0 = Now();
    for (int i = 0; i < kTxnInserts; ++i) Insert(w.Records[i]);
    db_->Commit(c_.Session);
    out["insert_txn"] = {Seconds(t0), Answer(t_->RecordCount(), 0), CpuSeconds(t0), PagesSince(t0)};
    if (g_stopAfter == "insert_txn") return out;

    c_.InTransaction = false;
    const int64_t readBefore = db_->PageManager().PagesRead();
    t0 = Now();
    for (int i = kTxnInserts; i < kRecords; ++i) Insert(w.Records[i]);
    out["insert_each"] = {Seconds(t0), Answer(t_->RecordCount(), 0), CpuSeconds(t0), PagesSince(t0)};
    ReadsPerCommit = static_cast<double>(db_->PageManager().PagesRead() - readBefore) / kEachInserts;

    int64_t rows = 0;
    uint64_t digest = 0;
    c_.ActiveIndex = serviceIndex_;
    t0 = Now();
    for (int i : w.Lookups) {
      const std::string& key = w.Records[i].Service;
      TORBVariant v;
      v.SetString(key, stString);
      if (!t_->FindKey(c_, {v})) continue;
      for (; !c_.Eof && Str(fService) == key; t_->GetRecord(c_, nmNext), ++rows) digest += RowDigest(false);
    }
    out["lookup"] = {Seconds(t0), Answer(rows, digest), CpuSeconds(t0), PagesSince(t0)};

    rows = 0;
    digest = 0;
    t0 = Now();
    for (t_->First(c_); !c_.Eof; t_->GetRecord(c_, nmNext), ++rows) {
      if (rows >= kRecords || Str(fService) != w.Expect.ServiceOrder[static_cast<size_t>(rows)])
        Fail("orb walk: row " + std::to_string(rows) + " out of service order");
      digest += RowDigest(true);
    }
    out["walk"] = {Seconds(t0), Answer(rows, digest), CpuSeconds(t0), PagesSince(t0)};
    RunCursor(w, out);
    RunDataSet(w, out);
    if (g_stopAfter == "walk") return out;

    rows = 0;
    digest = 0;
    c_.ActiveIndex = -1;
    t0 = Now();
    {
      TORBTableRecordSource source(*t_, c_);
      TORBExpression filter;
      filter.ParseFilter(&source, kFilter, false, false);
      if (!filter.Root()) Fail("orb: the filter does not parse");
      for (t_->First(c_); !c_.Eof; t_->GetRecord(c_, nmNext))
        if (filter.GetBooleanValue()) {
          ++rows;
          digest += RowDigest(false);
        }
    }
    out["filter"] = {Seconds(t0), Answer(rows, digest), CpuSeconds(t0), PagesSince(t0)};

    // Physical order is insertion order here (nothing was deleted yet);
    // each record is checked to be the one the generator made i-th.
    c_.InTransaction = true;
    t0 = Now();
    t_->First(c_);
    for (int i = 0; i < kRecords; ++i) {
      const Record& r = w.Records[i];
      if (c_.Eof || Str(fService) != r.Service || Str(fPassword) != r.Password)
        Fail("orb delete_half: record " + std::to_string(i) + " is not where insertion put it");
      if (DeletedByHalf(i))
        t_->DeleteRecord(c_);  // moves on to the next record
      else
        t_->GetRecord(c_, nmNext);
    }
    db_->Commit(c_.Session);
    const double s = Seconds(t0);
    c_.InTransaction = false;
    rows = 0;
    digest = 0;
    for (t_->First(c_); !c_.Eof; t_->GetRecord(c_, nmNext), ++rows) digest += RowDigest(true);
    const std::vector<std::string> problems = t_->Check(c_.Session);
    if (!problems.empty()) Fail("orb check after delete_half: " + problems.front());
    out["delete_half"] = {s, Answer(rows, digest), 0};
    return out;
  }

 private:
  void Insert(const Record& r) {
    c_.Record = t_->NewRecord();
    const auto& f = t_->Fields();
    uint8_t* b = c_.Record.data();
    auto text = [&](int field, const std::string& v) {
      if (!v.empty()) SetFieldData(static_cast<size_t>(field), f, b, v.c_str());
    };
    auto date = [&](int field, int32_t v) {
      if (v != kNoDate) SetFieldData(static_cast<size_t>(field), f, b, &v);
    };
    text(fService, r.Service);
    text(fUserName, r.UserName);
    text(fPassword, r.Password);
    date(fDateSet, r.DateSet);
    date(fDateReset, r.DateReset);
    text(fOldPassword, r.OldPassword);
    text(fNewPassword, r.NewPassword);
    date(fDateCycle, r.DateCycle);
    text(fCat, r.Cat);
    if (!r.Description.empty())
      t_->SetBlobValue(c_, fDescription, std::vector<uint8_t>(r.Description.begin(), r.Description.end()));
    t_->InsertRecord(c_);
  }

  std::string_view Str(int field) const { return Str(c_.Record.data(), field); }
  uint64_t RowDigest(bool withMemo) {
    return RowDigest(c_.Record.data(), withMemo, [&] { return t_->GetBlobValue(c_, fDescription); });
  }

  // lookup and walk again, through a cursor of the session.
  void RunCursor(const Workload& w, Results& out) {
    TORBLocalCursor cur(s_, "LC");
    cur.OpenTable();
    std::vector<uint8_t> buf(static_cast<size_t>(cur.RecordBufferSize())), key(static_cast<size_t>(cur.RecordBufferSize()));
    cur.RecordBuffer = buf.data();
    cur.SetIndex("ServiceI");
    const uint8_t* rec = buf.data();
    int64_t rows = 0;
    uint64_t digest = 0;
    auto t0 = Now();
    for (int i : w.Lookups) {
      const std::string& k = w.Records[i].Service;
      TORBVariant v;
      v.SetString(k, stString);
      cur.RecordBuffer = key.data();
      cur.InitRecordBuffer(key.data(), false);
      cur.SetFieldValue(fService, false, v);
      PutLE<int32_t>(key.data() + cur.DataSize() + 2, 1);
      cur.RecordBuffer = buf.data();
      if (!cur.FindKey(key.data(), ckEqual)) continue;
      do {
        if (Str(rec, fService) != k) break;
        digest += RowDigest(rec, false, [&] { return cur.GetBlobValue(fDescription); });
        ++rows;
      } while (cur.GetRecord(nmNext) == grFound);
    }
    out["lookup_cursor"] = {Seconds(t0), Answer(rows, digest), CpuSeconds(t0), PagesSince(t0)};

    rows = 0;
    digest = 0;
    t0 = Now();
    cur.First();
    for (; cur.GetRecord(nmNext) == grFound; ++rows) {
      if (rows >= kRecords || Str(rec, fService) != w.Expect.ServiceOrder[static_cast<size_t>(rows)])
        Fail("orb walk_cursor: row " + std::to_string(rows) + " out of service order");
      digest += RowDigest(rec, true, [&] { return cur.GetBlobValue(fDescription); });
    }
    out["walk_cursor"] = {Seconds(t0), Answer(rows, digest), CpuSeconds(t0), PagesSince(t0)};
    cur.CloseTable();
  }

  // The walk again, through a table component, every field read as a program would.
  void RunDataSet(const Workload& w, Results& out) {
    TORBDatabase db;
    db.SetDatabaseName("bench");
    db.SetDatabaseFileName(s_.FileName);
    db.MultiUser = shared_;
    db.Password = kPassword;  // the session wiped its copy once connected
    TORBTable t;
    t.SetDatabaseName("bench");
    t.SetTableName("LC");
    t.SetIndexName("ServiceI");
    t.Open();
    std::vector<TField*> f;
    for (const char* name : {"Service", "UserName", "Password", "DateSet", "DateReset", "OldPassword", "NewPassword",
                             "DateCycle", "Description", "CAT"})
      f.push_back(&t.FieldByName(name));
    const auto date = [](TField* field) { return field->IsNull() ? kNoDate : field->Value().AsDate(); };
    int64_t rows = 0;
    uint64_t digest = 0;
    const auto t0 = Now();
    for (t.First(); !t.Eof(); t.Next(), ++rows) {
      const std::string service = f[0]->AsString();
      if (rows >= kRecords || service != w.Expect.ServiceOrder[static_cast<size_t>(rows)])
        Fail("orb walk_dataset: row " + std::to_string(rows) + " out of service order");
      const std::string user = f[1]->AsString(), password = f[2]->AsString(), oldPassword = f[5]->AsString(),
                        newPassword = f[6]->AsString(), memo = f[8]->AsString(), cat = f[9]->AsString();
      const std::string_view m = memo;
      digest += Digest(service, user, password, date(f[3]), date(f[4]), oldPassword, newPassword, date(f[7]), cat,
                       &m);
    }
    out["walk_dataset"] = {Seconds(t0), Answer(rows, digest), CpuSeconds(t0), PagesSince(t0)};
    t.Close();
  }

  std::string_view Str(const uint8_t* rec, int field) const {
    if (FieldIsNull(rec, static_cast<size_t>(field))) return {};
    return reinterpret_cast<const char*>(rec + t_->Fields()[static_cast<size_t>(field)].MemoryOffset);
  }
  int32_t Date(const uint8_t* rec, int field) const {
    if (FieldIsNull(rec, static_cast<size_t>(field))) return kNoDate;
    int32_t v;
    std::memcpy(&v, rec + t_->Fields()[static_cast<size_t>(field)].MemoryOffset, 4);
    return v;
  }
  template <class ReadMemo>
  uint64_t RowDigest(const uint8_t* rec, bool withMemo, ReadMemo readMemo) {
    std::string memo;
    if (withMemo && !FieldIsNull(rec, fDescription)) {
      const std::vector<uint8_t> v = readMemo();
      memo.assign(v.begin(), v.end());
    }
    const std::string_view m = memo;
    return Digest(Str(rec, fService), Str(rec, fUserName), Str(rec, fPassword), Date(rec, fDateSet),
                  Date(rec, fDateReset), Str(rec, fOldPassword), Str(rec, fNewPassword), Date(rec, fDateCycle),
                  Str(rec, fCat), withMemo ? &m : nullptr);
  }

  bool shared_ = false;
  TORBLocalSession s_;
  TORBDiskDatabaseData* db_ = nullptr;
  TORBDiskTableData* t_ = nullptr;
  TORBTableCursor c_;
  int serviceIndex_ = -1;
};

// ---- the SQL peers ----

Results RunPeer(const char* program, const std::string& file, int cacheKiB, std::string& info) {
  const std::string text = bench::RunProgram({program, file, std::to_string(cacheKiB)});
  Results out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::string workload;
    in >> workload;
    if (workload == "info") {
      std::getline(in >> std::ws, info);
      continue;
    }
    Result r;
    in >> r.Seconds;
    std::getline(in >> std::ws, r.Answer);
    out[workload] = r;
  }
  return out;
}

constexpr int kProbeCommits = 200;

// Flushes per durable commit of the program that `command(n)` runs with n
// commits on a fresh file, or a negative number when strace is missing or fails.
template <class Command>
double FlushesPerCommit(Command command) {
  if (access("/usr/bin/strace", X_OK) != 0) return -1;
  auto flushes = [&](int n) {
    const std::string out = (g_dir / ("strace-" + std::to_string(n))).string();
    std::vector<std::string> args{"/usr/bin/strace", "-f", "-c", "-e", "trace=fsync,fdatasync", "-o", out};
    for (std::string& a : command(n)) args.push_back(std::move(a));
    bench::RunProgram(args);
    std::ifstream in(out);
    long long calls = 0;
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::vector<std::string> w;
      for (std::string x; words >> x;) w.push_back(x);
      if (w.size() >= 5 && (w.back() == "fsync" || w.back() == "fdatasync")) calls += std::stoll(w[3]);
    }
    return calls;
  };
  try {
    const long long none = flushes(0), some = flushes(kProbeCommits);
    return static_cast<double>(some - none) / kProbeCommits;
  } catch (const std::exception&) {
    return -2;
  }
}

std::string FlushText(double perCommit) {
  if (perCommit == -1) return "not counted (no strace)";
  if (perCommit < 0) return "not counted (strace failed)";
  char b[32];
  std::snprintf(b, sizeof b, "%.2f", perCommit);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--commits") {
    try {
      OrbLC lc(argv[2]);
      lc.CommitEach(Generate(), std::stoi(argv[3]));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tables --commits: %s\n", e.what());
      return 1;
    }
    return 0;
  }
  auto option = [&](const char* name) {
    if (argc <= 1 || std::string(argv[1]) != name) return false;
    --argc;
    ++argv;
    return true;
  };
  const bool engineOnly = option("--engine");
  if (engineOnly && option("--stop-after") && argc > 1) {
    g_stopAfter = argv[1];
    --argc;
    ++argv;
  }
  const bool shared = option("--shared");
  const std::filesystem::path base = argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path();
  g_dir = base / ("orb-tables-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(g_dir);
  try {
    const Workload w = Generate();
    Results orb;
    int32_t cachePages = 0;
    double readsPerCommit = 0;
    {
      OrbLC lc((g_dir / "lc.orb").string(), shared);
      cachePages = lc.CachePages();
      orb = lc.Run(w);
      readsPerCommit = lc.ReadsPerCommit;
    }
    if (engineOnly) {
      for (const auto& [workload, r] : orb)
        std::printf("%s: orb %.3f s (cpu %.3f s, %lld pages read)\n", workload.c_str(), r.Seconds, r.Cpu,
                    static_cast<long long>(r.PagesRead));
      std::filesystem::remove_all(g_dir);
      return 0;
    }
    const int cacheKiB = cachePages * 4;
    std::string sqliteInfo, cipherInfo;
    const Results sqlite =
        RunPeer(ORB_TABLES_SQLITE_PEER, (g_dir / "lc.sqlite").string(), cacheKiB, sqliteInfo);
    const Results cipher =
        RunPeer(ORB_TABLES_SQLCIPHER_PEER, (g_dir / "lc.sqlcipher").string(), cacheKiB, cipherInfo);
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    const auto probe = [&](const char* ext, int n) { return (g_dir / ("probe" + std::to_string(n) + ext)).string(); };
    const double orbFlushes = FlushesPerCommit([&](int n) {
      return std::vector<std::string>{self, "--commits", probe(".orb", n), std::to_string(n)};
    });
    const double cipherFlushes = FlushesPerCommit([&](int n) {
      return std::vector<std::string>{ORB_TABLES_SQLCIPHER_PEER, probe(".sqlcipher", n), std::to_string(cacheKiB),
                                      std::to_string(n)};
    });
    auto mib = [&](const char* name) { return std::filesystem::file_size(g_dir / name) / (1024.0 * 1024.0); };

    std::printf("tables: LC, %d records (%d in one transaction, %d one by one), %d lookups\n", kRecords,
                kTxnInserts, kEachInserts, kLookups);
    std::printf("  orb: cipher 0 (AES-128), page_size 4096, cache %d pages (%d KiB), file %.1f MiB, %s open\n",
                cachePages, cacheKiB, mib("lc.orb"), shared ? "shared" : "exclusive");
    std::printf("  sqlite: %s, file %.1f MiB\n", sqliteInfo.c_str(), mib("lc.sqlite"));
    std::printf("  sqlcipher: %s, file %.1f MiB\n", cipherInfo.c_str(), mib("lc.sqlcipher"));
    for (const char* workload : kWorkloads) {
      const Result& o = orb[workload];
      const Result& s = sqlite.at(workload);
      const Result& c = cipher.at(workload);
      const std::string expected = ExpectedAnswer(w, workload);
      for (const auto& [who, r] : {std::pair{"orb", &o}, std::pair{"sqlite", &s}, std::pair{"sqlcipher", &c}})
        if (r->Answer != expected)
          Fail(std::string(who) + " " + workload + ": answered " + r->Answer + ", expected " + expected);
      std::printf("%s: orb/sqlite=%.2f orb/sqlcipher=%.2f\n", workload, o.Seconds / s.Seconds,
                  o.Seconds / c.Seconds);
      std::printf("  seconds: orb %.3f  sqlite %.3f  sqlcipher %.3f  (all answered %s)\n", o.Seconds, s.Seconds,
                  c.Seconds, expected.c_str());
      if (std::strcmp(workload, "insert_each") == 0)
      {
        std::printf("  flushes per commit (strace): orb %s  sqlcipher %s\n", FlushText(orbFlushes).c_str(),
                    FlushText(cipherFlushes).c_str());
        std::printf("  orb pages read per commit: %.2f\n", readsPerCommit);
      }
    }
    for (const auto& [cursorWorkload, tableWorkload] :
         {std::pair{"walk_cursor", "walk"}, std::pair{"lookup_cursor", "lookup"}, std::pair{"walk_dataset", "walk"}}) {
      const Result& o = orb[cursorWorkload];
      const std::string expected = ExpectedAnswer(w, tableWorkload);
      if (o.Answer != expected) Fail(std::string("orb ") + cursorWorkload + ": answered " + o.Answer + ", expected " + expected);
      std::printf("%s: over/table=%.2f orb/sqlcipher=%.2f\n", cursorWorkload, o.Seconds / orb[tableWorkload].Seconds,
                  o.Seconds / cipher.at(tableWorkload).Seconds);
      std::printf("  seconds: this %.3f  table %.3f  sqlcipher %.3f\n", o.Seconds, orb[tableWorkload].Seconds,
                  cipher.at(tableWorkload).Seconds);
    }
    std::printf("checks: every answer equals the one worked out from the records; walks in service order; "
                "orb table check and sqlite integrity_check clean after delete_half\n");
  } catch (const std::exception& e) {
    Fail(e.what());
  }
  std::filesystem::remove_all(g_dir);
  return 0;
}
