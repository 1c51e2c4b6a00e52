// The SQLCipher side of the vault benchmark: the driver's LC rows in a
// SQLCipher database with 4 KiB pages and the vault's indexes, and the search
// filter as a LIKE query. A process of its own, started by the driver once
// to create the database and once per timed run, so that each run starts
// fresh as the driver's own runs do.
// A run first does what the vault's start-up reads (open, key, the row
// count, the first screen, the categories in use), untimed but reported,
// then times the query: prepared, stepped through to the end to count the
// rows, the first 30 kept.
// Usage:
//   peer create DIR ROWS CACHE_KIB TEXT   prints "info <text>"
//   peer search DIR ROWS CACHE_KIB TEXT   prints "search <query ms> <start-up ms> <rows>",
//                                         then the first 30 rows' values, tab-separated
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "LcSql.h"

using Clock = std::chrono::steady_clock;
using namespace tables;

namespace {

constexpr const char* kKey = "program";
constexpr int kScreenRows = 30;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "vault peer: %s\n", what.c_str());
  std::exit(1);
}

double Ms(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

sqlite3* g_db = nullptr;

// Steps `sql` to its end; answers its rows.
long long StepAll(const std::string& sql) {
  sqlite3_stmt* st = SqlPrepare(g_db, sql);
  long long rows = 0;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) ++rows;
  if (rc != SQLITE_DONE) Fail(sql + ": " + sqlite3_errmsg(g_db));
  sqlite3_finalize(st);
  return rows;
}

// Cipher settings are not kept in the file: every open sets them before the
// first read.
void Open(const std::string& file, const std::string& cacheKiB) {
  if (sqlite3_open(file.c_str(), &g_db) != SQLITE_OK) Fail("cannot open " + file);
  SqlExec(g_db, std::string("PRAGMA key = '") + kKey + "'");
  SqlExec(g_db, "PRAGMA cipher_page_size = 4096");
  SqlExec(g_db, "PRAGMA cache_size = -" + cacheKiB);
}

// The vault's search filter: the text upper-cased, in quotes, in each field.
std::string SearchSql(const std::string& text) {
  std::string like = "'%";
  for (char c : Upper(text)) like += c == '\'' ? std::string("''") : std::string(1, c);
  like += "%'";
  std::string where;
  for (const char* field : {"Service", "Password", "UserName", "Description", "CAT"})
    where += std::string(where.empty() ? "" : " OR ") + "UPPER(" + field + ") LIKE " + like;
  return "SELECT Service, UserName, Password, Description, DateSet, DateCycle, CAT FROM LC WHERE " + where;
}

std::string Text(sqlite3_stmt* st, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, col))) : std::string();
}

}  // namespace

int Main(int argc, char** argv) {
  if (argc != 6) Fail("usage: peer create|search DIR ROWS CACHE_KIB TEXT");
  const std::string op = argv[1];
  const std::string file = (std::filesystem::path(argv[2]) / "lc.sqlcipher").string();
  const int rows = std::stoi(argv[3]);
  const std::string cacheKiB = argv[4], text = argv[5];
  if (rows < 1 || rows > kRecords) Fail("ROWS out of range");
  if (op == "create") {
    Open(file, cacheKiB);
    if (SqlOne(g_db, "PRAGMA cipher_version").empty()) Fail("this build is not SQLCipher");
    SqlExec(g_db, "PRAGMA journal_mode=DELETE");
    SqlExec(g_db, "PRAGMA synchronous=EXTRA");
    CreateLC(g_db, Generate(), rows);
    std::printf("info sqlite %s, cipher %s %s, cipher_page_size %s, kdf_iter %s, cache_size %s, file %.1f MiB\n",
                SqlOne(g_db, "SELECT sqlite_version()").c_str(), SqlOne(g_db, "PRAGMA cipher").c_str(),
                SqlOne(g_db, "PRAGMA cipher_version").c_str(), SqlOne(g_db, "PRAGMA cipher_page_size").c_str(),
                SqlOne(g_db, "PRAGMA kdf_iter").c_str(), SqlOne(g_db, "PRAGMA cache_size").c_str(),
                static_cast<double>(std::filesystem::file_size(file)) / (1024.0 * 1024.0));
    sqlite3_close(g_db);
    return 0;
  }
  if (op != "search") Fail("unknown operation " + op);

  auto t0 = Clock::now();
  Open(file, cacheKiB);
  if (std::stoll(SqlOne(g_db, "SELECT count(*) FROM LC")) != rows) Fail("the database does not hold ROWS rows");
  StepAll("SELECT Service, UserName, Password, Description, DateSet, DateCycle, CAT FROM LC LIMIT 30");
  StepAll("SELECT DISTINCT CAT FROM LC ORDER BY CAT");
  const double openMs = Ms(t0);

  std::string screen;
  long long matched = 0;
  t0 = Clock::now();
  sqlite3_stmt* st = SqlPrepare(g_db, SearchSql(text));
  int rc;
  for (; (rc = sqlite3_step(st)) == SQLITE_ROW; ++matched) {
    if (matched >= kScreenRows) continue;
    for (int c = 0; c < 7; ++c) screen += (c ? "\t" : "") + Text(st, c);
    screen += "\n";
  }
  if (rc != SQLITE_DONE) Fail(std::string("search: ") + sqlite3_errmsg(g_db));
  sqlite3_finalize(st);
  const double queryMs = Ms(t0);
  sqlite3_close(g_db);
  std::printf("search %.3f %.3f %lld\n%s", queryMs, openMs, matched, screen.c_str());
  return 0;
}

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    Fail(e.what());
  }
}
