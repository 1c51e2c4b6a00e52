// orb sql: the SQL shell. Statements end at ';' across lines; lines starting
// with '.' are the shell's own commands. Input is -c text, a script, piped
// standard input, or a terminal with line editing and history.
#include "Sql.h"

#include <readline/history.h>
#include <readline/readline.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "Tables.h"
#include "access/ORBComponentTypes.h"
#include "orb/ORBDatabase.h"
#include "orb/ORBExcept.h"
#include "orb/ORBTable.h"
#include "orb/ORBText.h"
#include "orb/ORBTypes.h"
#include "sql/ORBSQLProcessor.h"
#include "tables/ORBMetaData.h"

using namespace orb;

namespace orbtool {

namespace {

// Help text for the dot commands. Usage below also cuts each command's usage line out of this
// text: it takes the line that starts with the command and a space, and ends it at the first run
// of two spaces. The column layout here therefore shapes how usage errors read.
const char* kHelp =
    ".tables               the tables of the database\n"
    ".schema [TABLE]       CREATE statements of every table, or of one\n"
    ".indexes TABLE        the table's indexes\n"
    ".mode table|csv       results as an aligned table or as CSV\n"
    ".import FILE TABLE    appends CSV rows (header line of field names) to TABLE\n"
    ".output [FILE]        results to FILE; without one, to the screen\n"
    ".timer on|off         the run time of each statement\n"
    ".help                 this text\n"
    ".quit                 leaves the shell\n";

// A value as text: dates and times in ISO form, whatever the locale.
std::string CellText(const TORBVariant& v) {
  // Holds the longest form built below, a date and time of 19 characters plus the terminator;
  // snprintf cuts anything longer.
  char buf[32];
  int y, m, d;
  switch (v.DataType()) {
    case stDate:
      DecodeDayNumber(v.AsDate(), &y, &m, &d);
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
      return buf;
    case stTime: {
      const int ms = v.AsTime();
      // A time holds milliseconds since midnight, and the milliseconds are dropped. For example,
      // 45296789 gives 45296789 / 3600000 = 12 hours, 754 % 60 = 34 minutes and 45296 % 60 = 56
      // seconds, so "12:34:56".
      std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60);
      return buf;
    }
    case stDateTime: {
      // The raw data of a date-time is read as two 32-bit integers: the day number first, then the
      // milliseconds of the day. Each half is decoded as in the two cases above.
      const int32_t* parts = reinterpret_cast<const int32_t*>(v.Data());
      DecodeDayNumber(parts[0], &y, &m, &d);
      const int ms = parts[1];
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y, m, d, ms / 3600000, ms / 60000 % 60,
                    ms / 1000 % 60);
      return buf;
    }
    default:
      // Every other type prints its own text form.
      return v.TextBytes();
  }
}

// Builds the text of every cell first, header row included, because the width of each column is
// the largest character count among its cells. Utf8Length counts characters, not bytes, so
// multibyte text still lines up. NULL shows as the word NULL.
void PrintTable(std::ostream& out, const TORBSQLRowSet& rows) {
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
    std::string text;
    for (size_t c = 0; c < n; ++c) {
      if (c) text += " | ";
      text += cells[l][c];
      // The last column is not padded, so no line ends in spaces.
      if (c + 1 < n) text += std::string(width[c] - Utf8Length(cells[l][c]), ' ');
    }
    out << text << "\n";
    if (l == 0) {
      std::string rule;
      // The rule appears under the header only. Its "-+-" is as wide as the " | " separator, so
      // for column widths 2 and 4 the first two lines read "id | name" and "---+-----".
      for (size_t c = 0; c < n; ++c) rule += (c ? "-+-" : "") + std::string(width[c], '-');
      out << rule << "\n";
    }
  }
}

// Writes the header through CsvRow with no NULLs, then reuses the cells and nulls vectors for each
// row. A NULL becomes an empty unquoted field, while CsvRow quotes an empty string as "", so the
// two stay distinct in the output.
void PrintCsv(std::ostream& out, const TORBSQLRowSet& rows) {
  std::vector<std::string> cells;
  std::vector<bool> nulls(rows.Columns.size(), false);
  for (const TORBSQLColumn& c : rows.Columns) cells.push_back(c.Name);
  out << CsvRow(cells, nulls);
  for (const TORBSQLRow& r : rows.Rows) {
    for (size_t c = 0; c < r.size(); ++c) {
      nulls[c] = r[c].IsNull();
      cells[c] = nulls[c] ? std::string() : CellText(r[c]);
    }
    out << CsvRow(cells, nulls);
  }
}

// Splits text at the ';' that end statements: quotes, bracketed names and
// comments may hold a ';' of their own. The text after the last ';' stays
// in `rest`.
std::vector<std::string> SplitStatements(const std::string& text, std::string& rest) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    // skipTo puts i on the last character of the closing marker, so the loop's ++i steps past it.
    // With no closing marker, i jumps to the end: an open quote or comment keeps the whole tail in
    // rest, and the statement continues with the next input line.
    const auto skipTo = [&](const std::string& end) {
      const size_t at = text.find(end, i + 1);
      i = at == std::string::npos ? text.size() : at + end.size() - 1;
    };
    if (ch == '\'') skipTo("'");  // '' inside a string is two such runs
    else if (ch == '"') skipTo("\"");
    else if (ch == '[') skipTo("]");
    else if (ch == '-' && i + 1 < text.size() && text[i + 1] == '-') skipTo("\n");
    else if (ch == '/' && i + 1 < text.size() && text[i + 1] == '*') skipTo("*/");
    else if (ch == ';') {
      // For example, "SELECT 'a;b'; x": the quote run covers 'a;b', the ';' after it ends "SELECT
      // 'a;b'", and " x" is left for rest.
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // After a final ';', start equals the text's size, so rest becomes empty.
  rest = text.substr(std::min(start, text.size()));
  return out;
}

// True for an empty string as well as for one made only of spaces, tabs and line breaks.
bool Blank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

// Splits at runs of whitespace; quotes get no special meaning here.
std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::string Upper(std::string s) {
  // The cast to unsigned char keeps bytes above 127 a valid argument for toupper.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Collects input lines into pending text and runs each complete statement. It also carries the
// output mode, the timer and the output file, which dot commands change between statements.
class TShell {
 public:
  TShell(TORBDatabase& db, bool csv) : db_(db), csv_(csv) {}

  // One line of input; false after .quit.
  bool Line(const std::string& line) {
    // A line is a dot command only when no statement text is pending and its first non-blank
    // character is '.'. Inside an unfinished statement, the same line is taken as SQL.
    if (Blank(pending_) && !line.empty() && line.find_first_not_of(" \t") != std::string::npos &&
        line[line.find_first_not_of(" \t")] == '.') {
      // Discards the whitespace that earlier blank lines left in pending_.
      pending_.clear();
      return Dot(line.substr(line.find_first_not_of(" \t")));
    }
    // The line break is kept so that a "--" comment ends at the end of its own line.
    pending_ += line + "\n";
    std::string rest;
    // Complete statements run in order; empty ones, such as the gap in ";;", are skipped.
    for (const std::string& s : SplitStatements(pending_, rest))
      if (!Blank(s)) {
        pending_ = rest;  // a failing statement drops what it was part of
        Statement(s);
      }
    // Only the text after the last ';' waits for the next line.
    pending_ = rest;
    return true;
  }
  // The end of the input: a last statement needs no ';'.
  void Finish() {
    std::string last;
    // Swapping empties pending_ before the statement runs, so a failing last statement leaves
    // nothing behind.
    last.swap(pending_);
    if (!Blank(last)) Statement(last);
  }
  // Interactive uses this to choose the continuation prompt.
  bool Pending() const { return !Blank(pending_); }
  void Drop() { pending_.clear(); }

 private:
  // Results go to the .output file while one is open, otherwise to standard output.
  std::ostream& Out() { return output_.is_open() ? static_cast<std::ostream&>(output_) : std::cout; }

  // Builds a fresh processor over the shared database for each statement. Rows print in the
  // current mode. The row count and run time go to standard error, so they stay out of redirected
  // or CSV results. Errors from Execute propagate to the caller.
  void Statement(const std::string& text) {
    const auto start = std::chrono::steady_clock::now();
    TORBSQLProcessor p(db_);
    p.SetSQL(text);
    std::unique_ptr<TORBSQLRowSet> rows = p.Execute();
    if (rows) {
      if (csv_) PrintCsv(Out(), *rows);
      else PrintTable(Out(), *rows);
      Out().flush();
    }
    const std::vector<std::string> words = Words(text);
    const std::string verb = words.empty() ? "" : Upper(words[0]);
    // The count shows when the processor reports changed rows. It also shows for an INSERT, UPDATE
    // or DELETE that returned no rows, so "0 rows affected" still appears for those.
    if (p.RowsAffected() > 0 || (!rows && (verb == "INSERT" || verb == "UPDATE" || verb == "DELETE")))
      std::cerr << p.RowsAffected() << " rows affected\n";
    if (timer_) {
      // The time runs from before the processor is built until after printing, so the printing is
      // included.
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      char buf[48];
      std::snprintf(buf, sizeof buf, "Run Time: %.3f s\n", s);
      std::cerr << buf;
    }
  }

  // Runs one dot command and returns false only for .quit and .exit. Wrong arguments and unknown
  // commands are raised as engine exceptions, which the interactive loop reports without leaving.
  bool Dot(const std::string& line) {
    const std::vector<std::string> w = Words(line);
    const std::string& cmd = w[0];
    const auto args = [&](size_t lo, size_t hi) {
      // lo and hi count the words after the command. For example, .schema takes 0 or 1, so
      // ".schema a b" raises its usage line.
      if (w.size() - 1 < lo || w.size() - 1 > hi) throw EORBException::Fmt(31180, "Usage: %s", Usage(cmd));
    };
    if (cmd == ".quit" || cmd == ".exit") return false;
    if (cmd == ".help") {
      // Help always goes to the screen, even while .output is on.
      std::cout << kHelp;
    } else if (cmd == ".tables") {
      args(0, 0);
      std::vector<std::string> names = db_.GetTableNames();
      std::sort(names.begin(), names.end());
      for (const std::string& n : names) Out() << n << "\n";
    } else if (cmd == ".schema") {
      args(0, 1);
      // With a table named, only that table is shown; otherwise every table, sorted by name.
      std::vector<std::string> names = w.size() > 1 ? std::vector<std::string>{w[1]} : db_.GetTableNames();
      std::sort(names.begin(), names.end());
      for (const std::string& n : names) Schema(n, true);
    } else if (cmd == ".indexes") {
      args(1, 1);
      Schema(w[1], false);
    } else if (cmd == ".mode") {
      args(1, 1);
      if (w[1] != "table" && w[1] != "csv") throw EORBException::Fmt(31180, "Usage: %s", Usage(cmd));
      csv_ = w[1] == "csv";
    } else if (cmd == ".import") {
      args(2, 2);
      // The CSV file comes first on the line and the table second, the reverse of ImportRows's
      // parameter order. The rows join the database's transaction when one is open.
      const long n = ImportRows(db_, w[2], w[1]);
      std::cerr << n << " rows affected\n";
    } else if (cmd == ".output") {
      args(0, 1);
      // The old file is closed first. ".output" alone therefore returns to the screen, and a new
      // name starts a fresh, truncated file.
      if (output_.is_open()) output_.close();
      if (w.size() > 1) {
        output_.open(w[1], std::ios::binary | std::ios::trunc);
        if (!output_) throw EORBException::Fmt(31181, "Cannot write '%s'", w[1]);
      }
    } else if (cmd == ".timer") {
      args(1, 1);
      if (w[1] != "on" && w[1] != "off") throw EORBException::Fmt(31180, "Usage: %s", Usage(cmd));
      timer_ = w[1] == "on";
    } else {
      throw EORBException::Fmt(31182, "Unknown command '%s'; .help lists the commands", cmd);
    }
    return true;
  }

  static std::string Usage(const std::string& cmd) {
    std::istringstream in(kHelp);
    for (std::string l; std::getline(in, l);)
      if (l.rfind(cmd + " ", 0) == 0) return l.substr(0, l.find("  "));
    return cmd;
  }

  // CREATE TABLE and CREATE INDEX statements of a table, or its indexes
  // alone.
  void Schema(const std::string& name, bool withTable) {
    // A table component set up only to read the definitions of the named table in this database.
    TORBTable t;
    t.SetDatabaseName(db_.DatabaseName());
    t.SetTableName(name);
    t.ReadAdvDefs();
    std::ostream& out = Out();
    if (withTable) {
      out << "CREATE TABLE " << t.TableName() << " (";
      for (size_t i = 0; i < t.AdvFieldDefs.size(); ++i) {
        const TORBAdvFieldDef& f = t.AdvFieldDefs[i];
        const uint8_t storage = StorageOfDeclared(f.DataType);
        out << (i ? ", " : "") << f.Name << " " << DeclaredTypeName(f.DataType);
        // A size in parentheses follows the type name only for string and byte storage.
        if (IsStringStorage(storage) || storage == stBytes || storage == stVarBytes) out << "(" << f.Size << ")";
        if (f.Required) out << " NOT NULL";
      }
      out << ");\n";
    }
    // Field lists hold ';' between names; the listing shows ',' instead.
    const auto list = [](std::string s) {
      std::replace(s.begin(), s.end(), ';', ',');
      return s;
    };
    // The columns as CREATE INDEX takes them back: each one's DESC and NOCASE.
    const auto columns = [](const TORBAdvIndexDef& ix) {
      const auto has = [](const std::string& names, const std::string& name) {
        for (const std::string& n : SplitFieldNames(names))
          if (SameName(n, name)) return true;
        return false;
      };
      std::string s;
      for (const std::string& n : SplitFieldNames(ix.Fields)) {
        s += (s.empty() ? "" : ", ") + n;
        // DESC and NOCASE come either from the index's own options, which apply to every column,
        // or from the per-column lists matched with SameName.
        if ((ix.Options & ixDescending) || has(ix.DescFields, n)) s += " DESC";
        if ((ix.Options & ixCaseInsensitive) || has(ix.CaseInsFields, n)) s += " NOCASE";
      }
      return s;
    };
    for (const TORBAdvIndexDef& ix : t.AdvIndexDefs) {
      // Temporary indexes are left out of both listings.
      if (ix.Temporary) continue;
      if (!withTable) {
        out << ix.Name << " (" << list(ix.Fields) << ")" << (ix.Options & ixPrimary ? " primary" : "")
            << (ix.Options & ixUnique ? " unique" : "") << "\n";
        continue;
      }
      // A primary index is written as ALTER TABLE ... ADD PRIMARY KEY with the plain field list,
      // without DESC or NOCASE.
      if (ix.Options & ixPrimary) {
        out << "ALTER TABLE " << t.TableName() << " ADD PRIMARY KEY (" << list(ix.Fields) << ");\n";
        continue;
      }
      out << "CREATE " << (ix.Options & ixUnique ? "UNIQUE " : "") << "INDEX " << ix.Name << " ON " << t.TableName()
          << " (" << columns(ix) << ");\n";
    }
  }

  // The database opened by Sql; it outlives the shell.
  TORBDatabase& db_;
  bool csv_;
  bool timer_ = false;
  // Text after the last ';' so far, line breaks included; blank when no statement is waiting.
  std::string pending_;
  // Open only between ".output FILE" and the next .output.
  std::ofstream output_;
};

// Lines from a terminal with editing and history; statements continue on
// "...>" lines.
void Interactive(TShell& shell) {
  using_history();
  for (;;) {
    // readline returns a malloc'd buffer, or null at end of input, such as Ctrl-D on an empty
    // line. The buffer is copied and freed at once.
    char* raw = readline(shell.Pending() ? "   ...> " : "orb> ");
    if (!raw) break;
    const std::string line = raw;
    std::free(raw);
    // Only non-blank lines go into the history list.
    if (!Blank(line)) add_history(line.c_str());
    try {
      // .quit returns at once, so pending text is not run.
      if (!shell.Line(line)) return;
    } catch (const EORBException& e) {
      // An error drops the remaining statement text, so the next prompt starts clean.
      shell.Drop();
      std::cerr << e.Message() << "\n";
    }
  }
  // Ends the prompt line left open at end of input, before a last statement without ';' runs.
  std::cout << "\n";
  try {
    shell.Finish();
  } catch (const EORBException& e) {
    std::cerr << e.Message() << "\n";
  }
}

}  // namespace

void Sql(const std::string& file, const TORBPassword& password, const std::string* text, bool csv) {
  TORBDatabase db;
  db.SetDatabaseName("orb");
  db.SetDatabaseFileName(file);
  db.Password = password.Password;
  db.CipherID = password.CipherID;
  db.SilentMode = true;
  db.Open();
  TShell shell(db, csv);
  // Only when neither -c nor -f text is given and standard input is a terminal does the editing
  // shell run.
  if (!text && isatty(STDIN_FILENO)) {
    Interactive(shell);
    return;
  }
  // -c or -f text is read line by line from a string stream, just like piped input.
  std::istringstream fromText(text ? *text : std::string());
  std::istream& in = text ? static_cast<std::istream&>(fromText) : std::cin;
  for (std::string line; std::getline(in, line);) {
    // Drops a '\r' so that scripts with CRLF line ends give the same statements.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // No error is caught here, so the first failing statement ends the run.
    if (!shell.Line(line)) return;
  }
  // Running the text after the last ';' lets a script's final statement omit it.
  shell.Finish();
}

}  // namespace orbtool
