// The SQL peers' side of the LC table: statement helpers that raise with
// SQLite's message, and the table with the vault's indexes filled with the
// workload's records. Include <sqlite3.h> of the library being built first.
#pragma once
#include <stdexcept>
#include <string>
#include <tuple>

#include "Workload.h"

namespace tables {

inline void SqlExec(sqlite3* db, const std::string& sql) {
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    throw std::runtime_error(sql + ": " + sqlite3_errmsg(db));
}

inline sqlite3_stmt* SqlPrepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
    throw std::runtime_error(sql + ": " + sqlite3_errmsg(db));
  return st;
}

// The first column of the first row as text ("" for none or NULL).
inline std::string SqlOne(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = SqlPrepare(db, sql);
  std::string v;
  if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
    v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  return v;
}

// Empty text and kNoDate are NULL, as the engine stores them.
inline void SqlBind(sqlite3_stmt* st, int col, const std::string& v) {
  if (v.empty()) sqlite3_bind_null(st, col);
  else sqlite3_bind_text(st, col, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
}
inline void SqlBind(sqlite3_stmt* st, int col, int32_t v) {
  if (v == kNoDate) sqlite3_bind_null(st, col);
  else sqlite3_bind_int(st, col, v);
}

// The LC table and the vault's indexes, then the first `rows` records in
// one transaction.
inline void CreateLC(sqlite3* db, const Workload& w, int rows) {
  for (const char* sql :
       {"CREATE TABLE LC(Service VARCHAR(105), UserName VARCHAR(105), Password VARCHAR(45), DateSet DATE, "
        "DateReset DATE, OldPassword VARCHAR(45), NewPassword VARCHAR(45), DateCycle DATE, Description TEXT, "
        "CAT VARCHAR(20))",
        "CREATE INDEX ServiceI ON LC(Service)", "CREATE INDEX SetDate ON LC(DateSet, Service)",
        "CREATE INDEX CycleDate ON LC(DateCycle)", "CREATE INDEX User ON LC(UserName, Service)",
        "CREATE INDEX CAT ON LC(CAT, Service)", "CREATE INDEX RSetDate ON LC(DateSet DESC, Service)"})
    SqlExec(db, sql);
  sqlite3_stmt* st = SqlPrepare(
      db, "INSERT INTO LC(Service, UserName, Password, DateSet, DateReset, OldPassword, NewPassword, DateCycle, "
          "Description, CAT) VALUES(?,?,?,?,?,?,?,?,?,?)");
  SqlExec(db, "BEGIN");
  for (int i = 0; i < rows; ++i) {
    const Record& r = w.Records[static_cast<size_t>(i)];
    int col = 0;
    std::apply([&](const auto&... v) { (SqlBind(st, ++col, v), ...); },
               std::tie(r.Service, r.UserName, r.Password, r.DateSet, r.DateReset, r.OldPassword, r.NewPassword,
                        r.DateCycle, r.Description, r.Cat));
    if (sqlite3_step(st) != SQLITE_DONE) {
      const std::string error = sqlite3_errmsg(db);
      sqlite3_finalize(st);
      throw std::runtime_error("insert: " + error);
    }
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  SqlExec(db, "COMMIT");
}

}  // namespace tables
