// Random small tables and random statements from the part of SQL where our
// dialect and SQLite's agree, run on both; the answers must be equal (as
// multisets unless the statement orders every row). ORB_DIFF_SEED and
// ORB_DIFF_CASES choose the run (`make difftest`).
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>

#include "SqlFixture.h"
#include "sql/ORBSQLProcessor.h"
#include "sql/ORBSQLSort.h"
#include "tables/ORBTypes.h"

using namespace orb;

namespace {

// A value as both sides print it: numbers by value, whatever their type.
std::string NumberText(double d) {
  // Integral values under 1e15 in magnitude print as whole numbers, so 3 and 3.0 read the same on
  // both sides. Other values print with nine significant digits, so 2.5 prints "2.5" and tiny
  // rounding differences between the engines mostly vanish.
  char buf[40];
  if (d == std::floor(d) && std::fabs(d) < 1e15) std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(d));
  else std::snprintf(buf, sizeof buf, "%.9g", d);
  return buf;
}

// One statement's outcome on either side. Only whether it failed is compared, not the error text.
struct TAnswer {
  bool Failed = false;
  std::string Error;
  std::vector<std::string> Rows;  // values joined by "|"
  // Compared only when the statement returned no rows.
  int64_t Affected = 0;
  // True once the statement produced a result set, even an empty one.
  bool HasRows = false;
};

// Text for mismatch messages and verbose output. Statements without rows lead with their affected
// count.
std::string Describe(const TAnswer& a) {
  if (a.Failed) return "error: " + a.Error;
  std::string s = a.HasRows ? "" : "affected " + std::to_string(a.Affected) + ";";
  for (const std::string& r : a.Rows) s += " [" + r + "]";
  return s;
}

// Statements on the engine's side.
class TEngineSide {
 public:
  explicit TEngineSide(TORBDatabase& db) : db_(db) {}
  // A fresh processor per call. Execute returns a row set for queries and null otherwise, and the
  // affected count is read either way.
  TAnswer Run(const std::string& sql) {
    TAnswer a;
    TORBSQLProcessor p(db_);
    p.SetSQL(sql);
    try {
      std::unique_ptr<TORBSQLRowSet> rows = p.Execute();
      a.Affected = p.RowsAffected();
      if (rows) {
        a.HasRows = true;
        for (const TORBSQLRow& r : rows->Rows) {
          std::string line;
          for (size_t c = 0; c < r.size(); ++c) {
            if (c) line += "|";
            const TORBVariant& v = r[c];
            // Text values are quoted, so a string '1' and the number 1 never compare equal. Every
            // other value goes through its float value and NumberText, as on the SQLite side.
            if (v.IsNull()) line += "NULL";
            else if (IsStringStorage(v.DataType())) line += "'" + v.AsString() + "'";
            else line += NumberText(v.AsFloat());
          }
          a.Rows.push_back(line);
        }
      }
    } catch (const EORBException& e) {
      a.Failed = true;
      a.Error = e.Text();
    }
    return a;
  }

 private:
  TORBDatabase& db_;
};

class TSqliteSide {
 public:
  // Each side opens its own in-memory database and closes it in the destructor. Copying is deleted
  // so the handle is closed once.
  TSqliteSide() { sqlite3_open(":memory:", &db_); }
  ~TSqliteSide() { sqlite3_close(db_); }
  TSqliteSide(const TSqliteSide&) = delete;
  TSqliteSide& operator=(const TSqliteSide&) = delete;

  // Runs a script statement by statement, following the prepare tail. The rows kept are those of
  // the last statement with result columns. Affected counts add up over the statements without
  // result columns.
  TAnswer Run(const std::string& sql) {
    TAnswer a;
    sqlite3_stmt* st = nullptr;
    const char* tail = sql.c_str();
    while (*tail) {
      if (sqlite3_prepare_v2(db_, tail, -1, &st, &tail) != SQLITE_OK) return Fail(a);
      // prepare succeeds with no statement when only blanks or comments are left.
      if (!st) break;  // only blanks left
      const bool rows = sqlite3_column_count(st) > 0;
      if (rows) {
        a.HasRows = true;
        // A later query replaces the rows of an earlier one.
        a.Rows.clear();
      }
      int rc;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        std::string line;
        for (int c = 0; c < sqlite3_column_count(st); ++c) {
          if (c) line += "|";
          switch (sqlite3_column_type(st, c)) {
            case SQLITE_NULL: line += "NULL"; break;
            case SQLITE_TEXT: line += "'" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, c))) + "'"; break;
            // Integers and reals are both read as doubles, so they print like the engine's
            // numbers.
            default: line += NumberText(sqlite3_column_double(st, c));
          }
        }
        a.Rows.push_back(line);
      }
      sqlite3_finalize(st);
      // Any step result other than DONE is an error. The statement is already finalized, so Fail
      // only reads the message.
      if (rc != SQLITE_DONE) return Fail(a);
      if (!rows) a.Affected += sqlite3_changes(db_);
    }
    return a;
  }

 private:
  // Marks the answer failed with SQLite's latest message. Rows collected so far stay, but failed
  // answers compare only on Failed.
  TAnswer& Fail(TAnswer& a) {
    a.Failed = true;
    a.Error = sqlite3_errmsg(db_);
    return a;
  }
  sqlite3* db_ = nullptr;
};

// One statement in both dialects; `Ordered` when its ORDER BY decides the
// order of every row.
struct TStatement {
  // Orb and Lite differ only where the dialects spell something differently, such as TOP against
  // LIMIT and OFFSET.
  std::string Orb, Lite;
  // When set, rows are compared in sequence; otherwise both lists are sorted first.
  bool Ordered = false;
};

// All statements come from one seeded 64-bit Mersenne Twister, so a seed reproduces the same
// tables and statements as long as the calls come in the same order.
class TGenerator {
 public:
  explicit TGenerator(uint64_t seed) : rng_(seed) {}

  // A number from 0 to n - 1; n must be positive.
  int R(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  // True with the given chance in percent.
  bool P(int percent) { return R(100) < percent; }
  // NULL 15 percent of the time, otherwise 0 to 5. The small range makes equal values, join
  // matches and duplicates common.
  std::string Int() { return P(15) ? "NULL" : std::to_string(R(6)); }
  std::string Word() {
    // Short words over a, b and c, so LIKE patterns and equality tests both hit and miss.
    static const char* words[] = {"a", "b", "ab", "ba", "c", "abc"};
    return std::string("'") + words[R(6)] + "'";
  }
  std::string Str() { return P(15) ? "NULL" : Word(); }

  // T1 and T2 (a, b, s), T3 (a, c); now and then one of them empty.
  std::string Tables() {
    // On the SQLite side this first statement is replaced with BEGIN.
    std::string sql = "START TRANSACTION;";
    for (const char* t : {"T1", "T2", "T3"}) {
      sql += std::string("DELETE FROM ") + t + ";";
      // A table is empty 15 percent of the time, otherwise it gets 1 to 7 rows.
      const int n = P(15) ? 0 : R(7) + 1;
      for (int i = 0; i < n; ++i) {
        // The second character tells T3, which has two columns, apart from T1 and T2.
        if (t[1] == '3') sql += "INSERT INTO T3 VALUES (" + Int() + ", " + Int() + ");";
        else sql += std::string("INSERT INTO ") + t + " VALUES (" + Int() + ", " + Int() + ", " + Str() + ");";
      }
    }
    return sql + "COMMIT;";
  }

  // An integer column of the named table (alias).
  std::string IntCol(const std::string& t, bool third) {
    // T3's second integer column is c; the other tables' is b.
    return t + "." + (third ? (P(50) ? "a" : "c") : (P(50) ? "a" : "b"));
  }

  struct TFrom {
    std::string Name, Alias;
    // True for T3, which has no text column s.
    bool Third;
  };

  // Picks one of the three tables uniformly, retrying while it is the one in avoid_. Change sets
  // avoid_; outside Change it is empty and any table may come.
  TFrom Table(const std::string& alias) {
    int k;
    do k = R(3);
    while ("T" + std::to_string(k + 1) == avoid_);
    return {"T" + std::to_string(k + 1), alias, k == 2};
  }

  // `negated`: under a NOT, where the dialects' NULL rules differ for text
  // comparisons (a text column against a constant treats NULL as a value).
  std::string Atom(const std::vector<TFrom>& from, int depth, bool negated = false) {
    const TFrom& t = from[static_cast<size_t>(R(static_cast<int>(from.size())))];
    const std::string col = IntCol(t.Alias, t.Third);
    static const char* ops[] = {"=", "<>", "<", "<=", ">", ">="};
    // At depth 0 there are ten cases, of which 7 and 8 are subqueries. Deeper only the first seven
    // apply, so subqueries nest at most one level.
    switch (R(depth > 0 ? 7 : 10)) {
      case 0: {
        const TFrom& u = from[static_cast<size_t>(R(static_cast<int>(from.size())))];
        // Compares two integer columns, of the same table or of different tables.
        return col + " " + ops[R(6)] + " " + IntCol(u.Alias, u.Third);
      }
      case 1: return col + (P(50) ? " IS NULL" : " IS NOT NULL");
      // The list holds two constants from 0 to 5, possibly equal.
      case 2: return col + (P(30) ? " NOT" : "") + " IN (" + std::to_string(R(6)) + ", " + std::to_string(R(6)) + ")";
      case 3: {
        const int lo = R(5);
        // For example, lo 2 and R(3) 1 give BETWEEN 2 AND 3. The upper end never falls below the
        // lower.
        return col + " BETWEEN " + std::to_string(lo) + " AND " + std::to_string(lo + R(3));
      }
      case 4: return col + " + " + std::to_string(R(3)) + " " + ops[R(6)] + " " + std::to_string(R(6));
      case 5:
        // T3 has no text column, and text tests are kept out from under NOT. Both of these cases
        // fall back to an integer comparison.
        if (t.Third || negated) return col + " " + ops[R(6)] + " " + std::to_string(R(6));
        if (P(50)) return t.Alias + ".s = " + Word();
        {
          static const char* patterns[] = {"'a%'", "'%b'", "'_b%'", "'%a_'", "'ab'", "'a%c'"};
          return t.Alias + ".s LIKE " + patterns[R(6)];
        }
      case 6: return col + " " + ops[R(6)] + " " + std::to_string(R(6));
      case 7: {  // IN over a subquery; NULL on either side is kept out (see the report's dialect notes)
        // The alias is q plus the depth, always q0 here, since this case arises only at depth 0.
        const TFrom u = Table("q" + std::to_string(depth));
        const std::string inner = IntCol(u.Alias, u.Third);
        return "(" + col + " IS NOT NULL AND " + col + (P(30) ? " NOT" : "") + " IN (SELECT " + inner + " FROM " +
               u.Name + " " + u.Alias + " WHERE " + inner + " IS NOT NULL" +
               (P(50) ? " AND (" + Condition({u}, depth + 1) + ")" : "") + "))";
      }
      case 8: {  // correlated EXISTS
        const TFrom u = Table("e" + std::to_string(depth));
        // The inner scope includes the outer tables, so the extra atom may mix inner and outer
        // columns.
        std::vector<TFrom> inner = from;
        inner.push_back(u);
        return std::string(P(30) ? "NOT " : "") + "EXISTS (SELECT * FROM " + u.Name + " " + u.Alias + " WHERE " +
               IntCol(u.Alias, u.Third) + " = " + col + (P(50) ? " AND " + Atom(inner, depth + 1) : "") + ")";
      }
      // Reached by case 9 at depth 0: a plain comparison with a constant.
      default: return col + " " + ops[R(6)] + " " + std::to_string(R(6));
    }
  }

  // Joins one to three atoms. Only the NOT form passes negated, so its atom avoids text
  // comparisons.
  std::string Condition(const std::vector<TFrom>& from, int depth = 0) {
    switch (R(6)) {
      case 0: return Atom(from, depth) + " AND " + Atom(from, depth);
      case 1: return Atom(from, depth) + " OR " + Atom(from, depth);
      case 2: return "NOT (" + Atom(from, depth, true) + ")";
      case 3: return "(" + Atom(from, depth) + " OR " + Atom(from, depth) + ") AND " + Atom(from, depth);
      default: return Atom(from, depth);
    }
  }

  // Every column of the tables, qualified.
  static std::vector<std::string> Columns(const std::vector<TFrom>& from) {
    // For example, x on T1 and y on T3 give x.a, x.b, x.s, y.a and y.c.
    std::vector<std::string> cols;
    for (const TFrom& t : from) {
      cols.push_back(t.Alias + ".a");
      cols.push_back(t.Alias + (t.Third ? ".c" : ".b"));
      if (!t.Third) cols.push_back(t.Alias + ".s");
    }
    return cols;
  }

  // Keeps each column with a 60 percent chance, falling back to one random column, so the result
  // is never empty. cols itself must not be empty.
  std::vector<std::string> Pick(std::vector<std::string> cols) {
    std::vector<std::string> out;
    for (const std::string& c : cols)
      if (P(60)) out.push_back(c);
    if (out.empty()) out.push_back(cols[static_cast<size_t>(R(static_cast<int>(cols.size())))]);
    return out;
  }

  static std::string List(const std::vector<std::string>& items) {
    std::string s;
    for (const std::string& i : items) s += (s.empty() ? "" : ", ") + i;
    return s;
  }

  // FROM with joins; the tables it names.
  std::string FromClause(std::vector<TFrom>& from) {
    // The first table is always aliased x, so later column references use x whether or not it
    // becomes a derived table.
    from.push_back(Table("x"));
    std::string sql = from[0].Name + " x";
    // The derived table selects the same columns of the same table under the same names, so x.a,
    // x.b and x.s keep resolving.
    if (P(12)) {  // a derived table with the same columns
      const TFrom d{from[0].Name, "d", from[0].Third};
      std::string cols;
      for (const std::string& c : Columns({d})) cols += (cols.empty() ? "" : ", ") + c;
      sql = "(SELECT " + cols + " FROM " + d.Name + " d" + (P(60) ? " WHERE " + Condition({d}, 1) : "") + ") x";
    }
    // No join 40 percent of the time, one join 48 percent, two joins 12 percent.
    const int joins = P(40) ? 0 : P(80) ? 1 : 2;
    static const char* kinds[] = {"JOIN", "INNER JOIN", "LEFT JOIN", "LEFT OUTER JOIN", "RIGHT JOIN", "FULL JOIN",
                                  "FULL OUTER JOIN"};
    for (int j = 0; j < joins; ++j) {
      TFrom t = Table(j == 0 ? "y" : "z");
      // The join's left side is any table already in the FROM, chosen before the new table is
      // added.
      const TFrom& l = from[static_cast<size_t>(R(static_cast<int>(from.size())))];
      // Two cases in eight use a comma or CROSS JOIN without ON. The rest pick one of seven join
      // kinds, with an equality between integer columns.
      switch (R(8)) {
        case 0: sql += ", " + t.Name + " " + t.Alias; break;
        case 1: sql += " CROSS JOIN " + t.Name + " " + t.Alias; break;
        default: {
          std::string on = IntCol(l.Alias, l.Third) + " = " + IntCol(t.Alias, t.Third);
          // Depth 1 keeps subqueries out of the ON condition.
          if (P(30)) on += " AND " + Atom({l, t}, 1);
          sql += std::string(" ") + kinds[R(7)] + " " + t.Name + " " + t.Alias + " ON " + on;
        }
      }
      from.push_back(t);
    }
    return sql;
  }

  TStatement Query() {
    std::vector<TFrom> from;
    const std::string fromSql = FromClause(from);
    const std::string where = P(60) ? " WHERE " + Condition(from) : "";
    const std::vector<std::string> all = Columns(from);
    TStatement s;
    // Grouping 20 percent of the time, TOP 10 percent, set operations 10 percent, plain selects
    // the other 60.
    switch (R(10)) {
      case 0:
      case 1: {  // grouping
        // A quarter of the time there are no keys. That gives a single aggregate row over all
        // rows, with no GROUP BY and no HAVING.
        const std::vector<std::string> keys = P(25) ? std::vector<std::string>{} : Pick(all);
        std::vector<std::string> items = keys;
        const TFrom& t = from[static_cast<size_t>(R(static_cast<int>(from.size())))];
        const std::string c = IntCol(t.Alias, t.Third);
        static const char* aggs[] = {"COUNT(*)", "COUNT(%)", "SUM(%)", "MIN(%)", "MAX(%)", "AVG(%)", "COUNT(DISTINCT %)"};
        const int n = R(3) + 1;
        for (int i = 0; i < n; ++i) {
          std::string a = aggs[R(7)];
          const size_t at = a.find('%');
          // The % placeholder becomes the chosen column; COUNT(*) has none and stays as it is.
          if (at != std::string::npos) a.replace(at, 1, c);
          // Now and then MIN or MAX over text is used instead, only for a table that has column s.
          if (!t.Third && P(15)) a = std::string(P(50) ? "MIN(" : "MAX(") + t.Alias + ".s)";
          items.push_back(a);
        }
        s.Orb = "SELECT " + List(items) + " FROM " + fromSql + where;
        if (!keys.empty()) {
          s.Orb += " GROUP BY " + List(keys);
          if (P(40)) s.Orb += std::string(" HAVING ") + (P(50) ? "COUNT(*) > 1" : "SUM(" + c + ") >= " + std::to_string(R(6)));
        }
        if (P(30)) {
          std::string order;
          // Ordering by every output position means any tie is between identical lines, so
          // comparing in sequence cannot fail on the order of ties.
          for (size_t i = 1; i <= items.size(); ++i) order += (i > 1 ? ", " : "") + std::to_string(i) + (P(30) ? " DESC" : "");
          s.Orb += " ORDER BY " + order;
          s.Ordered = true;
        }
        break;
      }
      case 2: {  // a total order, with TOP
        const std::vector<std::string> cols = Pick(all);
        std::string order;
        for (size_t i = 1; i <= cols.size(); ++i) order += (i > 1 ? ", " : "") + std::to_string(i) + (P(30) ? " DESC" : "");
        // count may be 0. first is 1-based, from 1 to 4.
        const int count = R(5), first = R(4) + 1;
        const bool withFirst = P(50);
        const std::string distinct = P(30) ? "DISTINCT " : "";
        s.Orb = "SELECT " + distinct + "TOP " + std::to_string(count) + (withFirst ? ", " + std::to_string(first) : "") +
                " " + List(cols) + " FROM " + fromSql + where + " ORDER BY " + order;
        // TOP count, first becomes LIMIT count OFFSET first - 1. For example, TOP 3, 2 skips one
        // row and keeps up to three.
        s.Lite = "SELECT " + distinct + List(cols) + " FROM " + fromSql + where + " ORDER BY " + order + " LIMIT " +
                 std::to_string(count) + " OFFSET " + std::to_string(withFirst ? first - 1 : 0);
        s.Ordered = true;
        // Returns early because the SQLite text differs; every other case copies Orb into Lite
        // below.
        return s;
      }
      case 3: {  // set operation of two arms
        // Both arms get the same number of columns, one or two.
        const int width = R(2) + 1;
        const bool text = P(25);  // the last column text in both arms
        std::string arms[2];
        for (std::string& arm : arms) {
          std::vector<TFrom> f;
          const std::string fs = FromClause(f);
          std::vector<std::string> cols;
          for (int i = 0; i < width; ++i) {
            const TFrom& t = f[static_cast<size_t>(R(static_cast<int>(f.size())))];
            cols.push_back(IntCol(t.Alias, t.Third));
          }
          if (text) {
            std::vector<const TFrom*> withText;
            for (const TFrom& t : f)
              if (!t.Third) withText.push_back(&t);
            // An arm that names only T3 uses the text constant 'z', so both arms still end in
            // text.
            cols.back() = withText.empty() ? std::string("'z'") : withText[static_cast<size_t>(R(static_cast<int>(withText.size())))]->Alias + ".s";
          }
          arm = "SELECT " + List(cols) + " FROM " + fs + (P(50) ? " WHERE " + Condition(f) : "");
        }
        static const char* ops[] = {"UNION", "UNION ALL", "INTERSECT", "EXCEPT"};
        s.Orb = arms[0] + " " + ops[R(4)] + " " + arms[1];
        if (P(30)) {
          // Ordering by every column, one or two, again makes any tie a pair of identical rows.
          s.Orb += " ORDER BY 1" + std::string(width > 1 ? ", 2" : "");
          s.Ordered = true;
        }
        break;
      }
      default: {
        // SELECT * never gets an added column or an ORDER BY.
        std::vector<std::string> cols = P(15) ? std::vector<std::string>{"*"} : Pick(all);
        if (cols[0] != "*" && P(25)) {
          const TFrom& t = from[static_cast<size_t>(R(static_cast<int>(from.size())))];
          const TFrom u = Table("v");
          // Either an integer column plus 0 to 2, or a correlated scalar count over a table
          // aliased v.
          cols.push_back(P(50) ? IntCol(t.Alias, t.Third) + " + " + std::to_string(R(3))
                               : "(SELECT COUNT(*) FROM " + u.Name + " v WHERE " + IntCol("v", u.Third) + " = " +
                                     IntCol(t.Alias, t.Third) + ")");
        }
        s.Orb = std::string("SELECT ") + (P(30) ? "DISTINCT " : "") + List(cols) + " FROM " + fromSql + where;
        if (cols[0] != "*" && P(30)) {
          std::string order;
          for (size_t i = 1; i <= cols.size(); ++i) order += (i > 1 ? ", " : "") + std::to_string(i) + (P(30) ? " DESC" : "");
          s.Orb += " ORDER BY " + order;
          s.Ordered = true;
        }
      }
    }
    // Every case but TOP is written the same in both dialects.
    s.Lite = s.Orb;
    return s;
  }

  // Subqueries of a change read other tables than the one it changes:
  // SQLite's UPDATE and DELETE may see their own earlier changes there,
  // where ours read the table as it was before the statement.
  // One table ordered by the leading columns of one of the indexes that
  // RandomStatementsOnIndexedTablesAgreeWithSqlite makes, under a WHERE
  // that bounds the first of them (open or closed ends, equality, a
  // fraction) and may test more, with or without TOP.
  TStatement RangeQuery() {
    // Each entry mirrors one index created by the indexed test: its table, its first column, the
    // columns it covers and their direction. The query selects exactly its ordering columns, so
    // ties are always identical rows.
    static const struct {
      const char *Table, *Lead, *Cols, *Order;
      bool Third;
    } kIndexed[] = {{"T1", "a", "x.a", "x.a", false},           {"T1", "s", "x.s, x.b", "x.s, x.b", false},
                    {"T2", "b", "x.b", "x.b DESC", false},      {"T2", "a", "x.a, x.s", "x.a, x.s", false},
                    {"T3", "a", "x.a", "x.a", true},            {"T3", "c", "x.c, x.a", "x.c DESC, x.a", true}};
    const auto& ix = kIndexed[R(6)];
    const std::vector<TFrom> from = {{ix.Table, "x", ix.Third}};
    const std::string lead = std::string("x.") + ix.Lead;
    static const char* ops[] = {"=", "<", "<=", ">", ">="};
    const auto bound = [&] {
      // No NULL constant: the dialect compares it as a value.
      const std::string value = ix.Lead[0] == 's' ? Word() : P(20) ? std::to_string(R(6)) + ".5" : std::to_string(R(6));
      // 15 percent of bounds put the constant on the left, as in 2 < x.a.
      return P(15) ? value + " " + ops[R(5)] + " " + lead : lead + " " + ops[R(5)] + " " + value;
    };
    // A text column against a constant takes NULL as a value here: NULLs are
    // kept out.
    std::string where = (ix.Lead[0] == 's' ? lead + " IS NOT NULL AND " : std::string()) + bound();
    if (P(50)) where += " AND " + bound();
    // An extra atom may test any column, including through subqueries at depth 0.
    if (P(30)) where += " AND " + Atom(from, 0);
    const std::string cols = ix.Cols;
    const std::string distinct = P(20) ? "DISTINCT " : "";
    TStatement st;
    // Every range query orders by all of its selected columns.
    st.Ordered = true;
    st.Orb = st.Lite = "SELECT " + distinct;
    const std::string rest = cols + " FROM " + ix.Table + " x WHERE " + where + " ORDER BY " + ix.Order;
    if (P(60)) {
      const int count = R(5), first = R(3) + 1;
      // Here TOP always names its first row; it is translated as in Query.
      st.Orb += "TOP " + std::to_string(count) + ", " + std::to_string(first) + " " + rest;
      st.Lite += rest + " LIMIT " + std::to_string(count) + " OFFSET " + std::to_string(first - 1);
    } else {
      st.Orb += rest;
      st.Lite += rest;
    }
    return st;
  }

  TStatement Change() {
    // Clearing first lets the target be any table. avoid_ is then set, so every subquery drawn
    // below, in values and in conditions, picks another table.
    avoid_.clear();
    const TFrom t = Table("T");
    avoid_ = t.Name;
    // Clears avoid_ on every way out, including the early return through a retry, so later queries
    // may use all tables again.
    struct TClear {
      std::string& s;
      ~TClear() { s.clear(); }
    } clear{avoid_};
    // The alias is the table name itself, so conditions read T1.a and the like, matching the
    // correlated subquery in value.
    const std::vector<TFrom> self{{t.Name, t.Name, t.Third}};
    const std::string c1 = t.Third ? "c" : "b";
    TStatement s;
    // A new value is one of four kinds: a constant or NULL, a column of the row, a scalar subquery
    // on another table correlated with the row, or a column plus 0 to 2.
    const auto value = [&]() -> std::string {
      switch (R(5)) {
        case 0: return Int();
        case 1: return P(50) ? "a" : c1;
        case 2: {
          const TFrom u = Table("w");
          return "(SELECT MAX(" + IntCol("w", u.Third) + ") FROM " + u.Name + " w WHERE " + IntCol("w", u.Third) +
                 " <= " + t.Name + "." + c1 + ")";
        }
        default: return (P(50) ? "a" : c1) + " + " + std::to_string(R(3));
      }
    };
    switch (R(4)) {
      case 0:
        s.Orb = "INSERT INTO " + t.Name + " VALUES (" + Int() + ", " + Int() + (t.Third ? "" : ", " + Str()) + ")";
        break;
      case 1: {
        // The source of INSERT ... SELECT is not a subquery, so it may be the target table itself.
        avoid_.clear();
        const TFrom u = Table("u");
        // SELECT * must match the target's column count, so T3 pairs only with T3, and T1 and T2
        // only with each other or themselves. Any other pair draws the whole change again.
        if (u.Third != t.Third) return Change();
        // Restored before the condition, so its subqueries avoid the target.
        avoid_ = t.Name;
        s.Orb = "INSERT INTO " + t.Name + " SELECT * FROM " + u.Name + " u" + (P(60) ? " WHERE " + Condition({u}) : "");
        break;
      }
      case 2:
        s.Orb = "UPDATE " + t.Name + " SET a = " + value() + (P(50) ? ", " + c1 + " = " + value() : "") +
                (P(70) ? " WHERE " + Condition(self) : "");
        break;
      default:
        s.Orb = "DELETE FROM " + t.Name + (P(80) ? " WHERE " + Condition(self) : "");
    }
    s.Lite = s.Orb;
    return s;
  }

 private:
  std::mt19937_64 rng_;
  std::string avoid_;
};

// Unset or empty gives the fallback. Otherwise the value is read as a base-10 unsigned number, and
// text without digits reads as 0.
uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

class SqlDifferential : public SqlTest {
 protected:
  // `cases` random statements on T1..T3, which the engine side also gives
  // `indexes` (statements of its dialect).
  void Compare(uint64_t seed, uint64_t cases, const std::vector<std::string>& indexes, bool ranges = false);
};

}  // namespace

TEST_F(SqlDifferential, RandomStatementsAgreeWithSqlite) {
  // Seed and case count come from the environment when set.
  Compare(EnvNumber("ORB_DIFF_SEED", 20261213), EnvNumber("ORB_DIFF_CASES", 3000), {});
}

// Indexes let SELECTs read in key order, by runs of equal keys and through
// index joins: the answers stay the same.
TEST_F(SqlDifferential, RandomStatementsOnIndexedTablesAgreeWithSqlite) {
  // Uses its own seed offset and a third of the cases, and adds range queries. Indexes are created
  // only on the engine side; SQLite's tables stay without them.
  Compare(EnvNumber("ORB_DIFF_SEED", 20261213) + 1, EnvNumber("ORB_DIFF_CASES", 3000) / 3,
          {"CREATE INDEX T1a ON T1 (a)", "CREATE INDEX T1sb ON T1 (s, b)", "CREATE INDEX T2b ON T2 (b DESC)",
           "CREATE INDEX T2as ON T2 (a, s)", "CREATE INDEX T3a ON T3 (a)", "CREATE INDEX T3ca ON T3 (c DESC, a)"},
          true);
}

// A memory budget of a few rows makes sorting, DISTINCT, grouping and joins
// without indexes go through temporary storage, merged from many runs.
TEST_F(SqlDifferential, RandomStatementsThatSpillAgreeWithSqlite) {
  struct TBudget {
    // The budget is set for this test only and put back to 0 when the test ends, even when an
    // assertion returns early.
    TBudget() { SetSQLMemoryBudget(700); }
    ~TBudget() { SetSQLMemoryBudget(0); }
  } budget;
  Compare(EnvNumber("ORB_DIFF_SEED", 20261213) + 2, EnvNumber("ORB_DIFF_CASES", 3000) / 3, {});
}

void SqlDifferential::Compare(uint64_t seed, uint64_t cases, const std::vector<std::string>& indexes, bool ranges) {
  TEngineSide orbSide(*db);
  TSqliteSide lite;
  // The same three tables in both dialects. The engine's STRING(4) is paired with SQLite's TEXT;
  // the generated words have at most three letters.
  const char* ddl[][2] = {
      {"CREATE TABLE T1 (a INTEGER, b INTEGER, s STRING(4))", "CREATE TABLE T1 (a INTEGER, b INTEGER, s TEXT)"},
      {"CREATE TABLE T2 (a INTEGER, b INTEGER, s STRING(4))", "CREATE TABLE T2 (a INTEGER, b INTEGER, s TEXT)"},
      {"CREATE TABLE T3 (a INTEGER, c INTEGER)", "CREATE TABLE T3 (a INTEGER, c INTEGER)"}};
  for (const auto& d : ddl) {
    ASSERT_FALSE(orbSide.Run(d[0]).Failed) << d[0];
    ASSERT_FALSE(lite.Run(d[1]).Failed) << d[1];
  }
  for (const std::string& i : indexes) ASSERT_FALSE(orbSide.Run(i).Failed) << i;
  TGenerator gen(seed);
  const bool verbose = EnvNumber("ORB_DIFF_VERBOSE", 0) != 0;
  int failures = 0;
  uint64_t done = 0;
  const auto compare = [&](const TStatement& s, const std::string& setup) {
    ++done;
    TAnswer a = orbSide.Run(s.Orb), b = lite.Run(s.Lite);
    // Unordered answers become sorted lists, so rows compare as multisets.
    if (!s.Ordered) {
      std::sort(a.Rows.begin(), a.Rows.end());
      std::sort(b.Rows.begin(), b.Rows.end());
    }
    // Two failures agree whatever their messages. Two successes need equal rows and, for
    // statements without rows, equal affected counts.
    const bool same = a.Failed == b.Failed &&
                      (a.Failed || (a.Rows == b.Rows && (a.HasRows || a.Affected == b.Affected)));
    if (verbose) std::printf("case %llu: %s\n  -> %s\n", static_cast<unsigned long long>(done), s.Orb.c_str(), Describe(a).c_str());
    // Only the first ten mismatches are reported, each with the seed, case number and table setup
    // needed to replay it.
    if (!same && ++failures <= 10)
      ADD_FAILURE() << "seed " << seed << ", case " << done << "\n  tables: " << setup << "\n  ours: " << s.Orb
                    << "\n    -> " << Describe(a) << "\n  SQLite: " << s.Lite << "\n    -> " << Describe(b);
    return same;
  };
  // A round always runs in full, so done can pass cases by up to one round's statements. Ten
  // mismatches stop the run.
  while (done < cases && failures < 10) {
    const std::string setup = gen.Tables();
    ASSERT_FALSE(orbSide.Run(setup).Failed) << setup;
    // SQLite's script starts with BEGIN in place of START TRANSACTION.
    ASSERT_FALSE(lite.Run("BEGIN;" + setup.substr(setup.find(';') + 1)).Failed) << setup;
    for (int q = 0; q < 16; ++q) compare(gen.Query(), setup);
    if (ranges)
      for (int q = 0; q < 8; ++q) compare(gen.RangeQuery(), setup);
    // A script of changes: each statement's rows affected, then the tables.
    for (int c = 0; c < 4; ++c) compare(gen.Change(), setup);
    // Reads each table in full, unordered, to compare the contents the changes left.
    for (const char* t : {"SELECT * FROM T1", "SELECT * FROM T2", "SELECT * FROM T3"}) compare({t, t, false}, setup);
  }
  // The message includes the total number of cases run.
  EXPECT_EQ(failures, 0) << "of " << done << " cases";
}
