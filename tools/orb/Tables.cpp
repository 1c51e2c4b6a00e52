// Table commands of the orb tool over the table layer.
#include "Tables.h"
#include "VaultSchema.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>

#include "access/ORBCursor.h"
#include "access/ORBSession.h"
#include "orb/ORBDatabase.h"
#include "orb/ORBTable.h"
#include "orb/ORBText.h"
#include "tables/ORBVariant.h"
#include "orb/ORBExcept.h"
#include "storage/ORBEnv.h"
#include "tables/ORBDatabaseData.h"
#include "tables/ORBDiskTableData.h"
#include "tables/ORBTableRules.h"
#include "tables/ORBTypes.h"

using namespace orb;

namespace orbtool {

namespace {

// The declared type's name, with the size in parentheses for string and byte storage, as used in
// the Field lines of the listing.
std::string TypeText(const TORBFieldDef& f) {
  std::string t = DeclaredTypeName(f.AdvancedFieldType);
  if (IsStringStorage(f.BaseFieldType) || f.BaseFieldType == stBytes || f.BaseFieldType == stVarBytes)
    t += "(" + std::to_string(f.Size) + ")";
  return t;
}

// Formats a day number as YYYY-MM-DD.
std::string IsoDate(int32_t day) {
  int y, m, d;
  DecodeDayNumber(day, &y, &m, &d);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
  return buf;
}

// The database and table components the commands work through, as a
// program would see the table.
struct Components {
  // Gives both components the same database name, which is how the table finds this database.
  // Nothing is opened here; callers open the database or the table themselves.
  Components(const std::string& file, const TORBPassword& pw, const std::string& table, bool readOnly) {
    db.SetDatabaseName("orb");
    db.SetDatabaseFileName(file);
    db.Password = pw.Password;
    db.CipherID = pw.CipherID;
    db.SetReadOnly(readOnly);
    db.SilentMode = true;
    t.SetDatabaseName("orb");
    t.SetTableName(table);
    t.SetReadOnly(readOnly);
  }
  // Closes the table before its database. Errors are swallowed because a destructor that throws
  // while another exception unwinds would end the program.
  ~Components() {
    try {
      t.Close();
      db.Close();
    } catch (...) {
    }
  }
  TORBDatabase db;
  TORBTable t;
};

// A field's value as dump text (dates in ISO form); false for NULL.
bool CellText(TField& f, std::string& out) {
  // Returning false instead of text lets the caller write NULL as an empty unquoted field.
  if (f.IsNull()) return false;
  // Only date fields get ISO form here; every other type, date-time included, uses the field's own
  // string form.
  if (f.DataType() == TFieldType::ftDate) out = IsoDate(f.Value().AsDate());
  else out = f.AsString();
  return true;
}

// Sets a field from CSV text (dates in ISO form); empty text is NULL.
void SetCell(TField& f, const std::string& text) {
  // An empty cell always clears the field, so CSV cannot put an empty string into a text field.
  if (text.empty()) {
    f.Clear();
    return;
  }
  // Date and date-time text goes through a variant cast. A cast that leaves the variant null, or
  // of another type, is reported as an invalid value rather than stored.
  if (f.DataType() == TFieldType::ftDate || f.DataType() == TFieldType::ftDateTime) {
    TORBVariant v;
    v.SetString(text);
    v.CastTo(f.DataType() == TFieldType::ftDate ? stDate : stDateTime);
    if (v.IsNull() || (v.DataType() != stDate && v.DataType() != stDateTime))
      throw EORBException::Fmt(31170, "'%s' is not a valid value for field '%s'", text, f.FieldName());
    f.SetValue(v);
    return;
  }
  // A field would cut a long text to its size: an import refuses instead.
  if ((f.DataType() == TFieldType::ftString || f.DataType() == TFieldType::ftWideString) &&
      static_cast<int32_t>(Utf8Length(text)) > f.Size())
    throw EORBException::Fmt(31171, "'%s' is too long for field '%s' (%d characters at most)", text, f.FieldName(),
                             f.Size());
  // For a string field with Size 10, an 11-character text was already refused above; 10 characters
  // or fewer are set as they are.
  f.SetAsString(text);
}

}  // namespace

void ListTables(const std::string& file, const TORBPassword& password) {
  // Each table is opened through a cursor to read its record count and definitions, then closed
  // before the next one.
  TORBDiskDatabaseData db(file, password, true);
  for (const std::string& name : db.TableNames()) {
    TORBDiskTableData& t = db.GetTableData(name);
    TORBTableCursor c;
    t.OpenTable(c);
    std::cout << "Table " << t.Name() << ": " << t.RecordCount() << " records\n";
    for (const TORBFieldDef& f : t.Fields().Items()) std::cout << "  Field " << f.Name << " " << TypeText(f) << "\n";
    for (const TORBIndexDef& ix : t.Indexes().Items()) {
      std::cout << "  Index " << ix.Name << " (";
      for (size_t i = 0; i < ix.Columns.size(); ++i)
        std::cout << (i ? "; " : "") << ix.Columns[i].FieldName << (ix.Columns[i].Descending ? " DESC" : "")
                  << (ix.Columns[i].CaseInsensitive ? " NOCASE" : "");
      // Columns are separated by "; " and carry DESC and NOCASE as flagged. When an index is both
      // primary and unique, only "primary" is shown.
      std::cout << ")" << (ix.Primary ? " primary" : ix.Unique ? " unique" : "") << "\n";
    }
    t.CloseTable(c);
  }
}

std::vector<std::string> CheckTables(const std::string& file, const TORBPassword& password) {
  TORBDiskDatabaseData db(file, password, true);
  std::vector<std::string> problems;
  for (const std::string& name : db.TableNames()) {
    TORBDiskTableData& t = db.GetTableData(name);
    TORBTableCursor c;
    try {
      // A table that fails to open becomes one problem line, and the check moves on to the next
      // table. The other tables' Check results are appended in table order.
      t.OpenTable(c);
    } catch (const EORBException& e) {
      problems.push_back(name + ": cannot open: " + e.Message());
      continue;
    }
    for (std::string& p : t.Check(0)) problems.push_back(std::move(p));
    t.CloseTable(c);
  }
  return problems;
}

void Sample(const std::string& file, const TORBPassword& password, long records, unsigned seed) {
  bool exists = false, readOnly = false;
  int64_t size = 0;
  // Stat reports whether the file exists, so that an absent file is created before being opened.
  TORBEnv::Current()->Stat(file, &exists, &readOnly, &size);
  Components o(file, password, "LC", false);
  if (!exists) o.db.CreateDatabase();
  o.db.Open();
  {
    // The vault's schema has per-column orders the component's index
    // definitions cannot say: the table is made through the engine cursor.
    TORBFieldDefs fields;
    TORBIndexDefs indexes;
    orbvault::VaultSchema(fields, indexes);
    TORBLocalCursor maker(o.db.Handle(), "LC");
    maker.CreateTable(fields, indexes, {});
  }
  TORBTable& t = o.t;
  t.Open();
  // mt19937 with a given seed yields the same sequence every run, so the same seed and record
  // count produce the same records.
  std::mt19937 rng(seed);
  static const char* services[] = {"Bank",  "Mail",    "Shop",   "Cloud", "Forum", "Router", "Phone",
                                   "Work VPN", "Tax office", "Library", "Streaming", "Airline", "Insurance"};
  static const char* users[] = {"jsmith", "anna.k", "admin", "m.berger", "lee", "sam_w", "root", "guest"};
  static const char* cats[] = {"Finance", "Mail", "Shopping", "Work", "Home", "Travel", "*Fixed", "Fixed*"};
  static const char* words[] = {"pin", "card", "question:", "backup", "codes", "renew", "support", "call"};
  // pick takes the array by reference, so sizeof gives its element count; rng() % count then picks
  // an index.
  const auto pick = [&](auto& list) { return std::string(list[rng() % (sizeof list / sizeof *list)]); };
  // Generated passwords are 8 + rng() % 17 characters long, so 8 to 24. The alphabet's size
  // excludes its terminating zero, so the zero is never picked.
  const auto password_ = [&] {
    static const char alphabet[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789!#$%&*+-=?@";
    std::string p;
    const size_t n = 8 + rng() % 17;
    for (size_t i = 0; i < n; ++i) p += alphabet[rng() % (sizeof alphabet - 1)];
    return p;
  };
  const int32_t today = DayNumber(2026, 12, 1);
  // The field pointers are looked up once; their order here is the index used by f[0] to f[9]
  // below.
  std::vector<TField*> f;
  for (const char* name : {"Service", "UserName", "Password", "DateSet", "DateReset", "OldPassword", "NewPassword",
                           "DateCycle", "Description", "CAT"})
    f.push_back(&t.FieldByName(name));
  const auto setDate = [&](TField* field, int32_t day) {
    TORBVariant v;
    v.SetDate(day);
    field->SetValue(v);
  };
  // All records go in one transaction. Any failure cancels the pending append, rolls back and
  // rethrows, so a failed run adds no records.
  o.db.StartTransaction();
  try {
    for (long i = 0; i < records; ++i) {
      t.Append();
      // The suffix i % 997 repeats every 997 records, so service names repeat in larger samples.
      f[0]->SetAsString(pick(services) + " " + std::to_string(i % 997));
      f[1]->SetAsString(pick(users) + std::to_string(rng() % 100));
      f[2]->SetAsString(password_());
      // DateSet falls 0 to 399 days before the base day. DateReset is set for about one record in
      // three, 30 to 89 days after DateSet. DateCycle is always 90 days after DateSet.
      const int32_t set = today - static_cast<int32_t>(rng() % 400);
      setDate(f[3], set);
      if (rng() % 3 == 0) setDate(f[4], set + 30 + static_cast<int32_t>(rng() % 60));
      if (rng() % 2 == 0) f[5]->SetAsString(password_());
      if (rng() % 4 == 0) f[6]->SetAsString(password_());
      setDate(f[7], set + 90);
      std::string memo;
      const size_t n = rng() % 40;
      // Up to 39 words, with a line break after every ninth word; an empty memo leaves the field
      // unset.
      for (size_t w = 0; w < n; ++w) memo += pick(words) + (w % 9 == 8 ? "\n" : " ");
      if (!memo.empty()) f[8]->SetAsString(memo);
      f[9]->SetAsString(pick(cats));
      t.Post();
    }
  } catch (...) {
    t.Cancel();
    o.db.Rollback();
    throw;
  }
  o.db.Commit();
  std::cout << "LC: " << records << " records\n";
}

// A NULL cell writes nothing between its commas. A cell is quoted when it holds a comma, quote, CR
// or LF, or when it is empty, with inner quotes doubled. So say "hi" becomes "say ""hi""", and an
// empty string becomes "", unlike NULL. Each row ends with CRLF, and cells past the end of isNull
// count as non-NULL.
std::string CsvRow(const std::vector<std::string>& cells, const std::vector<bool>& isNull) {
  std::string out;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i) out += ',';
    if (i < isNull.size() && isNull[i]) continue;
    const std::string& s = cells[i];
    if (s.find_first_of(",\"\r\n") == std::string::npos && !s.empty()) {
      out += s;
      continue;
    }
    out += '"';
    for (char ch : s) out += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    out += '"';
  }
  return out + "\r\n";
}

// Quoted cells may hold commas, doubled quotes and line breaks. `any` marks a row that has
// content, so empty lines are skipped while a line holding only "," still gives two empty cells.
// CRLF counts as a single break.
std::vector<std::pair<long, std::vector<std::string>>> ParseCsv(const std::string& text) {
  std::vector<std::pair<long, std::vector<std::string>>> rows;
  std::vector<std::string> row;
  std::string cell;
  long line = 1, rowLine = 1;
  bool quoted = false, any = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (quoted) {
      if (ch == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          cell += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
        if (ch == '\n') ++line;
        cell += ch;
      }
      continue;
    }
    // A quote opens a quoted run only at the start of a cell; anywhere else it is kept as text.
    if (ch == '"' && cell.empty()) {
      quoted = any = true;
    } else if (ch == ',') {
      row.push_back(std::move(cell));
      cell.clear();
      any = true;
    } else if (ch == '\n' || ch == '\r') {
      if (ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      if (any || !cell.empty()) {
        row.push_back(std::move(cell));
        rows.emplace_back(rowLine, std::move(row));
      }
      row.clear();
      cell.clear();
      any = false;
      // rowLine is the line after the break, where the next row starts.
      rowLine = ++line;
    } else {
      cell += ch;
      any = true;
    }
  }
  // The error names the line on which the row holding the open quote began.
  if (quoted) throw EORBException::Fmt(31172, "CSV line %d: unterminated quoted field", rowLine);
  // The last row needs no line break after it.
  if (any || !cell.empty()) {
    row.push_back(std::move(cell));
    rows.emplace_back(rowLine, std::move(row));
  }
  return rows;
}

void Dump(const std::string& file, const TORBPassword& password, const std::string& table, const std::string& index,
          const std::string& filter, uint8_t filterOptions, long limit) {
  // Opened read-only. The index name sets the row order, and the filter, applied only when given,
  // limits which rows are visited.
  Components o(file, password, table, true);
  TORBTable& t = o.t;
  t.SetIndexName(index);
  if (!filter.empty()) {
    t.SetFilter(filter);
    t.SetFilterOptions(filterOptions);
    t.SetFiltered(true);
  }
  t.Open();
  const size_t n = static_cast<size_t>(t.FieldCount());
  std::vector<std::string> cells(n);
  std::vector<bool> nulls(n, false);
  for (size_t i = 0; i < n; ++i) cells[i] = t.Fields(static_cast<int>(i)).FieldName();
  std::cout << CsvRow(cells, nulls);
  long written = 0;
  // A negative limit means no limit; a limit of 0 writes only the header.
  for (t.First(); !t.Eof() && (limit < 0 || written < limit); t.Next()) {
    for (size_t i = 0; i < n; ++i) nulls[i] = !CellText(t.Fields(static_cast<int>(i)), cells[i]);
    std::cout << CsvRow(cells, nulls);
    ++written;
  }
}

long ImportRows(TORBDatabase& db, const std::string& table, const std::string& csvFile) {
  std::ifstream in(csvFile, std::ios::binary);
  if (!in) throw EORBException::Fmt(31173, "Cannot read '%s'", csvFile);
  std::stringstream ss;
  ss << in.rdbuf();
  const auto rows = ParseCsv(ss.str());
  // An empty file, or one with only blank lines, has no header row.
  if (rows.empty()) throw EORBException::Fmt(31174, "'%s' has no header row", csvFile);
  TORBTable t;
  t.SetDatabaseName(db.DatabaseName());
  t.SetTableName(table);
  t.Open();
  std::vector<TField*> columns;
  // Each header name is looked up as a field, so CSV columns may come in any order and may cover
  // only some of the fields.
  for (const std::string& name : rows[0].second) columns.push_back(&t.FieldByName(name));
  // One transaction (or the caller's): a bad row leaves the table as it was.
  const bool own = !db.InTransaction();
  // Only a transaction started here is committed or rolled back here. Inside the caller's
  // transaction, a bad row cancels its own append and the caller decides the rest.
  if (own) db.StartTransaction();
  for (size_t r = 1; r < rows.size(); ++r) {
    const auto& [line, cells] = rows[r];
    try {
      // A row whose cell count differs from the header's is an error, not padded or cut.
      if (cells.size() != columns.size())
        throw EORBException::Fmt(31175, "%d fields, the header names %d", cells.size(), columns.size());
      t.Append();
      for (size_t k = 0; k < cells.size(); ++k) SetCell(*columns[k], cells[k]);
      t.Post();
    } catch (const std::exception& e) {
      // Any failure is raised again carrying the CSV line the row started on: an engine error
      // contributes its Text, any other exception its what().
      t.Cancel();
      if (own) db.Rollback();
      const auto* engine = dynamic_cast<const EORBException*>(&e);
      throw EORBException::Fmt(31176, "CSV line %d: %s", line, engine ? engine->Text() : std::string(e.what()));
    }
  }
  if (own) db.Commit();
  // Returns the number of rows appended, the header not counted: a header plus three rows returns
  // 3.
  return static_cast<long>(rows.size()) - 1;
}

long Import(const std::string& file, const TORBPassword& password, const std::string& table,
            const std::string& csvFile) {
  // Opened writable; the Components destructor closes table and database on return or on error.
  Components o(file, password, table, false);
  o.db.Open();
  return ImportRows(o.db, table, csvFile);
}

}  // namespace orbtool
