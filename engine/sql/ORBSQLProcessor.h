// TORBSQLProcessor: splits an SQL text into commands, parses and runs each
// in turn, and keeps the rows of the last SELECT and the rows-affected total.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "expr/ORBLexer.h"
#include "sql/ORBSQLEngine.h"

namespace orb {

class TORBDatabase;

class TORBSQLProcessor {
 public:
  // The query's database; it must be open while Execute runs.
  explicit TORBSQLProcessor(TORBDatabase& database) : db_(database) {}

  TORBSQLParams Params;
  void SetSQL(std::string text) { sql_ = std::move(text); }
  const std::string& SQL() const { return sql_; }
  // Runs every command; a failing one stops the text and those before it
  // stay done. The rows of the last SELECT, or null when there was none.
  std::unique_ptr<TORBSQLRowSet> Execute();
  int64_t RowsAffected() const { return rowsAffected_; }

 private:
  TORBDatabase& db_;
  std::string sql_;
  int64_t rowsAffected_ = 0;
};

}  // namespace orb
