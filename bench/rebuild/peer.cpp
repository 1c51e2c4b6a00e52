// The SQLCipher side of the rebuild benchmark: the driver's LC rows in a
// SQLCipher database with 4 KiB pages and the vault's indexes, then VACUUM or PRAGMA rekey
// on a fresh copy of it. A process of its own, as the tables benchmark's
// peers are: the driver links no SQL library, and starts this once to
// create the database and once per timed run, between its own runs, so
// that both sides meet the same conditions on a shared machine.
// A run goes from a closed file to a closed file, as the engine's component
// calls do: open, key, the statement, close. The statement's own seconds are
// reported beside it, so the key derivation's share shows.
// Usage:
//   peer create DIR ROWS CACHE_KIB        prints "info <text>"
//   peer vacuum|rekey DIR ROWS CACHE_KIB  prints "<op> <seconds> <statement seconds> rows=<n>"
// and exits non-zero when the file does not hold ROWS rows afterwards or the
// old key still opens a rekeyed file.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "LcSql.h"

using Clock = std::chrono::steady_clock;
using namespace tables;

namespace {

constexpr const char* kKey = "password";
constexpr const char* kNewKey = "a new password";

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "rebuild peer: %s\n", what.c_str());
  std::exit(1);
}

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Runs `f`, failing on what the SQL helpers raise.
template <class F>
auto Checked(F f) {
  try {
    return f();
  } catch (const std::exception& e) {
    Fail(e.what());
  }
}

class Db {
 public:
  Db(const std::string& file, const std::string& key) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) Fail("cannot open " + file);
    if (!Try("PRAGMA key = '" + key + "'")) Fail("PRAGMA key: " + Error());
    // 4 KiB pages, as its users run it; not kept in the file, so every open sets it.
    Exec("PRAGMA cipher_page_size = 4096");
  }
  ~Db() { sqlite3_close(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  bool Try(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
  void Exec(const std::string& sql) {
    if (!Try(sql)) Fail(sql + ": " + Error());
  }
  std::string Error() const { return sqlite3_errmsg(db_); }
  std::string One(const std::string& sql) { return Checked([&] { return SqlOne(db_, sql); }); }
  void Fill(const Workload& w, int rows) { Checked([&] { CreateLC(db_, w, rows); }); }
  // The settings of the tables benchmark's peers, which match the engine's
  // durable commits and cache; none of them is kept in the file.
  void Settle(const std::string& cacheKiB) {
    Exec("PRAGMA journal_mode=DELETE");
    Exec("PRAGMA synchronous=EXTRA");
    Exec("PRAGMA cache_size=-" + cacheKiB);
  }

 private:
  sqlite3* db_ = nullptr;
};

// The tables benchmark's LC table and indexes, the first `rows` records in
// one transaction.
void Create(const std::string& file, const Workload& w, int rows, const std::string& cacheKiB) {
  Db db(file, kKey);
  db.Settle(cacheKiB);
  db.Fill(w, rows);
}

// The row count under `key`, or -1 when the key does not open the file.
long long Rows(const std::string& file, const std::string& key) {
  Db db(file, key);
  if (!db.Try("SELECT count(*) FROM sqlite_master")) return -1;
  return std::stoll(db.One("SELECT count(*) FROM LC"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) Fail("usage: peer create|vacuum|rekey DIR ROWS CACHE_KIB");
  const std::string op = argv[1];
  const std::filesystem::path dir = argv[2];
  const int rows = std::stoi(argv[3]);
  const std::string cacheKiB = argv[4];
  if (rows < 1 || rows > kRecords) Fail("ROWS out of range");
  const std::string file = (dir / "lc.sqlcipher").string(), pristine = (dir / "lc.sqlcipher.pristine").string();
  if (op == "create") {
    Create(pristine, Generate(), rows, cacheKiB);
    Db db(pristine, kKey);
    db.Settle(cacheKiB);
    if (db.One("PRAGMA cipher_version").empty()) Fail("this build is not SQLCipher");
    std::printf("info sqlite %s, cipher %s %s, cipher_page_size %s, kdf_iter %s, cache_size %s, file %.1f MiB\n",
                db.One("SELECT sqlite_version()").c_str(), db.One("PRAGMA cipher").c_str(),
                db.One("PRAGMA cipher_version").c_str(), db.One("PRAGMA cipher_page_size").c_str(),
                db.One("PRAGMA kdf_iter").c_str(), db.One("PRAGMA cache_size").c_str(),
                static_cast<double>(std::filesystem::file_size(pristine)) / (1024.0 * 1024.0));
    return 0;
  }
  if (op != "vacuum" && op != "rekey") Fail("unknown operation " + op);
  const bool rekey = op == "rekey";
  std::filesystem::copy_file(pristine, file, std::filesystem::copy_options::overwrite_existing);
  const auto t0 = Clock::now();
  double statement;
  {
    Db db(file, kKey);
    db.Settle(cacheKiB);
    // The key is derived on first use: here, so that it stays out of the
    // statement's own figure (it is in the whole run's).
    db.Exec("SELECT count(*) FROM sqlite_master");
    const auto t1 = Clock::now();
    db.Exec(rekey ? std::string("PRAGMA rekey = '") + kNewKey + "'" : "VACUUM");
    statement = Seconds(t1);
  }
  const double seconds = Seconds(t0);
  const long long after = Rows(file, rekey ? kNewKey : kKey);
  if (after != rows) Fail(op + ": " + std::to_string(after) + " rows afterwards");
  if (rekey && Rows(file, kKey) != -1) Fail("rekey: the old key still opens the file");
  std::filesystem::remove(file);
  std::printf("%s %.6f %.6f rows=%lld\n", op.c_str(), seconds, statement, after);
  return 0;
}
