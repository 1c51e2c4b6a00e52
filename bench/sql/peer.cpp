// The SQL benchmark's peer, one process per SQL library (SQLite, or
// SQLCipher when ORB_PEER_SQLCIPHER): the LC table of the first kRows
// records with the vault's indexes and the category table CT, untimed; then
// each statement of Queries.h timed and its answer printed.
// Usage: peer FILE CACHE_KIB ROWS. Prints "info <settings>", then one line
// per statement: "<name> <seconds> <answer>".
#include <sqlite3.h>

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>

#include "LcSql.h"
#include "Queries.h"

using Clock = std::chrono::steady_clock;
using namespace tables;
using namespace sqlbench;

namespace {

// Writes SQLite's or the usage message to stderr and exits with status 1, so no more statement
// lines follow those already printed.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "sql peer: %s\n", what.c_str());
  std::exit(1);
}

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Steps the peer's form of the statement and feeds each row to the digest as its columns joined by
// tabs. A NULL column adds no text, as the driver's Digest skips null values, so both sides build
// the same line for the same row.
TDigest Read(sqlite3* db, const TQuery& q) {
  TDigest d;
  d.Ordered = q.Ordered;
  sqlite3_stmt* st = SqlPrepare(db, q.Peer);
  int rc;
  std::string row;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    row.clear();
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      if (c) row += '\t';
      if (const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c))) row += p;
    }
    d.Add(row);
  }
  // The step loop stops at the first result that is not a row; anything but SQLITE_DONE ends the
  // run with SQLite's message.
  if (rc != SQLITE_DONE) Fail(q.Peer + ": " + sqlite3_errmsg(db));
  sqlite3_finalize(st);
  return d;
}

// LC without indexes, `rows` rows of the records again and again (see
// SpillPassword), then the statements that spill.
void RunSpill(sqlite3* db, int rows) {
  SqlExec(db,
          "CREATE TABLE LC(Service VARCHAR(105), UserName VARCHAR(105), Password VARCHAR(45), DateSet DATE, "
          "DateReset DATE, OldPassword VARCHAR(45), NewPassword VARCHAR(45), DateCycle DATE, Description TEXT, "
          "CAT VARCHAR(20))");
  const Workload w = Generate();
  sqlite3_stmt* st = SqlPrepare(
      db, "INSERT INTO LC(Service, UserName, Password, DateSet, DateReset, OldPassword, NewPassword, DateCycle, "
          "Description, CAT) VALUES(?,?,?,?,?,?,?,?,?,?)");
  SqlExec(db, "BEGIN");
  for (int i = 0; i < rows; ++i) {
    const Record& r = w.Records[static_cast<size_t>(i % kRecords)];
    // Each row gets its own password, as the engine's LC without indexes gets from SpillPassword
    // too, so both sides hold the same rows past the workload's end.
    const std::string password = SpillPassword(r, i);
    int col = 0;
    // The comma fold runs left to right, binding the ten fields to parameters 1 to 10 in order.
    // Empty text and kNoDate bind as NULL.
    std::apply([&](const auto&... v) { (SqlBind(st, ++col, v), ...); },
               std::tie(r.Service, r.UserName, password, r.DateSet, r.DateReset, r.OldPassword, r.NewPassword,
                        r.DateCycle, r.Description, r.Cat));
    if (sqlite3_step(st) != SQLITE_DONE) Fail(std::string("insert: ") + sqlite3_errmsg(db));
    // Resetting rearms the one prepared INSERT for the next row; each binding is replaced on the
    // next pass.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  SqlExec(db, "COMMIT");
  std::printf("info sqlite %s, page_size %s, cache_size %s, no indexes\n", SqlOne(db, "SELECT sqlite_version()").c_str(),
              SqlOne(db, "PRAGMA page_size").c_str(), SqlOne(db, "PRAGMA cache_size").c_str());
  for (const TQuery& q : SpillReads()) {
    const auto t0 = Clock::now();
    const TDigest d = Read(db, q);
    std::printf("%s %.6f %s\n", q.Name, Seconds(t0), d.Text().c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // "no-index" counts only as an exact fifth argument; any other argument count fails with the
    // usage message.
    const bool noIndex = argc == 5 && std::string(argv[4]) == "no-index";
    if (argc != 4 && !noIndex) Fail("usage: peer FILE CACHE_KIB ROWS [no-index]");
    const std::string file = argv[1], cacheKiB = argv[2];
    const int rows = std::stoi(argv[3]);
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) Fail("cannot open " + file);
#ifdef ORB_PEER_SQLCIPHER
    // The key must be set before the file is first read. An empty cipher_version means the linked
    // library is plain SQLite.
    SqlExec(db, "PRAGMA key = 'password'");
    SqlExec(db, "PRAGMA cipher_page_size = 4096");
    if (SqlOne(db, "PRAGMA cipher_version").empty()) Fail("this build is not SQLCipher");
#else
    SqlExec(db, "PRAGMA page_size = 4096");
#endif
    // A negative cache_size is read as KiB rather than pages, so "-4096" gives a 4096 KiB cache
    // whatever the page size.
    SqlExec(db, "PRAGMA cache_size = -" + cacheKiB);
    SqlExec(db, "PRAGMA journal_mode = DELETE");
    SqlExec(db, "PRAGMA synchronous = EXTRA");
    if (noIndex) {
      RunSpill(db, rows);
      sqlite3_close(db);
      return 0;
    }
    const Workload w = Generate();
    // CreateLC indexes the records without wrapping, so at most kRecords rows are loaded.
    CreateLC(db, w, std::min(rows, kRecords));
    SqlExec(db, "CREATE TABLE CT (CAT VARCHAR(20), Code INTEGER)");
    int code = 0;
    for (const std::string& c : Categories())
      SqlExec(db, "INSERT INTO CT VALUES (" + Quoted(c) + ", " + std::to_string(++code) + ")");
    std::printf("info sqlite %s, page_size %s, cache_size %s\n", SqlOne(db, "SELECT sqlite_version()").c_str(),
                SqlOne(db, "PRAGMA page_size").c_str(), SqlOne(db, "PRAGMA cache_size").c_str());

    for (const TQuery& q : Reads()) {
      const auto t0 = Clock::now();
      const TDigest d = Read(db, q);
      std::printf("%s %.6f %s\n", q.Name, Seconds(t0), d.Text().c_str());
    }
    for (const TQuery& q : Changes(nullptr)) {
      const auto t0 = Clock::now();
      int64_t n = 0;
      double s = 0;
      // insert_10k's time covers the kInserts statements and their one commit. Its answer is LC's
      // row count afterwards, as on the engine's side.
      if (std::string(q.Name) == "insert_10k") {
        SqlExec(db, "BEGIN");
        for (int i = 0; i < kInserts; ++i) SqlExec(db, InsertSql(w.Records[static_cast<size_t>(i)], nullptr));
        SqlExec(db, "COMMIT");
        s = Seconds(t0);
        n = std::stoll(SqlOne(db, "SELECT COUNT(*) FROM LC"));
      } else {
        SqlExec(db, q.Peer);
        s = Seconds(t0);
        // sqlite3_changes counts the rows the last statement updated or deleted.
        n = sqlite3_changes(db);
      }
      std::printf("%s %.6f %s\n", q.Name, s, Answer(n, 0).c_str());
    }
    sqlite3_close(db);
  } catch (const std::exception& e) {
    Fail(e.what());
  }
  return 0;
}
