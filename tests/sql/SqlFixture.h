// A database file for SQL tests and helpers that run statements through the
// query component and read their rows back as text.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "orb/ORBDatabase.h"
#include "orb/ORBExcept.h"
#include "orb/ORBTable.h"

class SqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = std::make_unique<orb::TORBDatabase>();
    db->SetDatabaseName("sqldb");
    db->SetDatabaseFileName(dir.file("sql.orb"));
    db->Password = "pw";
    db->SilentMode = true;
    db->CreateDatabase();
    db->Open();
  }
  void TearDown() override {
    db->Close();
    // Memory tables outlive a test otherwise.
    orb::TORBDatabase& mem = orb::DefaultSession().OpenDatabase("MEMORY");
    for (const std::string& t : mem.GetTableNames()) Exec("DROP TABLE MEMORY " + t);
    orb::DefaultSession().CloseDatabase(mem);
  }

  void Bind(orb::TORBQuery& q, const std::string& sql) {
    q.SetDatabaseName("sqldb");
    q.SQL = {sql};
  }
  // Runs statements; the rows they affected.
  int64_t Exec(const std::string& sql, std::vector<orb::TORBParam> params = {}) {
    orb::TORBQuery q;
    Bind(q, sql);
    q.Params = std::move(params);
    q.ExecSQL();
    return q.RowsAffected();
  }
  // The rows of the text's last SELECT, each as "v1|v2|", NULL as "-".
  std::vector<std::string> Rows(const std::string& sql, std::vector<orb::TORBParam> params = {}) {
    orb::TORBQuery q;
    Bind(q, sql);
    q.Params = std::move(params);
    q.Open();
    std::vector<std::string> rows;
    for (q.First(); !q.Eof(); q.Next()) {
      std::string r;
      for (int i = 0; i < q.FieldCount(); ++i) r += (q.Fields(i).IsNull() ? "-" : q.Fields(i).AsString()) + "|";
      rows.push_back(r);
    }
    return rows;
  }
  // The result's column names, joined by ",".
  std::string Columns(const std::string& sql) {
    orb::TORBQuery q;
    Bind(q, sql);
    q.Open();
    std::string out;
    for (int i = 0; i < q.FieldCount(); ++i) out += (i ? "," : "") + q.Fields(i).FieldName();
    return out;
  }
  // The text of the error a statement raises ("" when none).
  std::string Error(const std::string& sql) {
    return orbtest::MessageOf([&] { Exec(sql); });
  }
  std::string SelectError(const std::string& sql) {
    return orbtest::MessageOf([&] { Rows(sql); });
  }
  static orb::TORBParam Param(const std::string& name, int64_t v) {
    orb::TORBParam p{name, {}};
    p.Value.SetInteger(v);
    return p;
  }
  static orb::TORBParam Param(const std::string& name, const std::string& v) {
    orb::TORBParam p{name, {}};
    p.Value.SetString(v);
    return p;
  }

  orbtest::TempDir dir;
  std::unique_ptr<orb::TORBDatabase> db;
};

// The message without the native error suffix.
inline std::string Plain(const std::string& message) {
  const size_t at = message.find(" - Native error:");
  return at == std::string::npos ? message : message.substr(0, at);
}
