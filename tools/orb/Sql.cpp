// orb sql: one text of statements through the SQL processor.
#include "Sql.h"

#include <cstdio>
#include <iostream>

#include "Tables.h"
#include "orb/ORBDatabase.h"
#include "orb/ORBText.h"
#include "sql/ORBSQLProcessor.h"

using namespace orb;

namespace orbtool {

namespace {

// A value as text: dates and times in ISO form, whatever the locale.
std::string CellText(const TORBVariant& v) {
  char buf[32];
  int y, m, d;
  switch (v.DataType()) {
    case stDate:
      DecodeDayNumber(v.AsDate(), &y, &m, &d);
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
      return buf;
    case stTime: {
      const int ms = v.AsTime();
      std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60);
      return buf;
    }
    case stDateTime: {
      const int32_t* parts = reinterpret_cast<const int32_t*>(v.Data());
      DecodeDayNumber(parts[0], &y, &m, &d);
      const int ms = parts[1];
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y, m, d, ms / 3600000, ms / 60000 % 60,
                    ms / 1000 % 60);
      return buf;
    }
    default:
      return v.TextBytes();
  }
}

void PrintTable(const TORBSQLRowSet& rows) {
  const size_t n = rows.Columns.size();
  std::vector<std::vector<std::string>> cells;
  std::vector<size_t> width(n, 0);
  cells.emplace_back();
  for (size_t c = 0; c < n; ++c) cells[0].push_back(rows.Columns[c].Name);
  for (const TORBSQLRow& r : rows.Rows) {
    cells.emplace_back();
    for (size_t c = 0; c < n; ++c) cells.back().push_back(r[c].IsNull() ? "NULL" : CellText(r[c]));
  }
  for (const auto& line : cells)
    for (size_t c = 0; c < n; ++c) width[c] = std::max(width[c], Utf8Length(line[c]));
  for (size_t l = 0; l < cells.size(); ++l) {
    std::string out;
    for (size_t c = 0; c < n; ++c) {
      if (c) out += " | ";
      out += cells[l][c];
      if (c + 1 < n) out += std::string(width[c] - Utf8Length(cells[l][c]), ' ');
    }
    std::cout << out << "\n";
    if (l == 0) {
      std::string rule;
      for (size_t c = 0; c < n; ++c) rule += (c ? "-+-" : "") + std::string(width[c], '-');
      std::cout << rule << "\n";
    }
  }
}

}  // namespace

void Sql(const std::string& file, const TORBPassword& password, const std::string& text, bool csv) {
  TORBDatabase db;
  db.SetDatabaseName("orb");
  db.SetDatabaseFileName(file);
  db.Password = password.Password;
  db.CipherID = password.CipherID;
  db.SilentMode = true;
  db.Open();
  TORBSQLProcessor p(db);
  p.SetSQL(text);
  std::unique_ptr<TORBSQLRowSet> rows;
  try {
    rows = p.Execute();
  } catch (...) {
    if (p.RowsAffected() > 0) std::cerr << p.RowsAffected() << " rows affected\n";
    throw;
  }
  if (rows) {
    if (csv) {
      std::vector<std::string> cells;
      std::vector<bool> nulls(rows->Columns.size(), false);
      for (const TORBSQLColumn& c : rows->Columns) cells.push_back(c.Name);
      std::cout << CsvRow(cells, nulls);
      for (const TORBSQLRow& r : rows->Rows) {
        for (size_t c = 0; c < r.size(); ++c) {
          nulls[c] = r[c].IsNull();
          cells[c] = nulls[c] ? std::string() : CellText(r[c]);
        }
        std::cout << CsvRow(cells, nulls);
      }
    } else {
      PrintTable(*rows);
    }
  }
  if (!rows || p.RowsAffected() > 0) std::cerr << p.RowsAffected() << " rows affected\n";
}

}  // namespace orbtool
