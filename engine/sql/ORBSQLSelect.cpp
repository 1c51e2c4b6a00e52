// SELECT: the FROM tables and their joins, WHERE (pushed to the tables'
// search planner where it may), grouping and aggregates, the select list,
// DISTINCT, ORDER BY, TOP, set operations and SELECT ... INTO.
#include <algorithm>
#include <numeric>
#include <tuple>
#include <unordered_map>

#include "access/ORBExpressionFilter.h"
#include "orb/ORBExcept.h"
#include "orb/ORBTable.h"
#include "orb/ORBUtils.h"
#include "sql/ORBSQLEngine.h"
#include "sql/ORBSQLIndexScan.h"
#include "sql/ORBSQLSort.h"
#include "tables/ORBBTreeRecordIndex.h"
#include "tables/ORBMetaData.h"
#include "tables/ORBTypes.h"

namespace orb {

namespace {

// Callers catch bind failures and test for native code 31230 to replace the message with one that
// names their own clause (WHERE, ON, HAVING or the select list). Any other exception is rethrown
// unchanged.
bool IsFieldNotFound(const EORBException& e) { return e.NativeErrorCode() == 31230; }

// Name for a select-list expression that has no alias: "Expr" followed by a random number from 0
// to 999999. If the name equals an earlier column's, MakeColumnNamesUnique adds a suffix later.
std::string ExprName() { return "Expr" + std::to_string(RandomRange(0, 999999)); }

// X, X_1, X_12, X_123, ...: every column name differs from the earlier ones.
void MakeColumnNamesUnique(std::vector<TORBSQLColumn>& cols) {
  // Column 0 keeps its name. Each later column is checked only against the columns before it,
  // whose names are already final, so one pass is enough.
  for (size_t i = 1; i < cols.size(); ++i) {
    int counter = 1;
    bool first = true;
    for (;;) {
      bool clash = false;
      for (size_t j = 0; j < i && !clash; ++j) clash = SameName(cols[j].Name, cols[i].Name);
      if (!clash) break;
      // Trace for columns A, A, A. The second clashes with A and becomes A_1. The third clashes
      // with A and becomes A_1, then clashes with the second; counter is now 2 and first is false,
      // so it becomes A_12.
      cols[i].Name += (first ? "_" : "") + std::to_string(counter++);
      first = false;
    }
  }
}

// Result columns that hold text are wide enough for every value they got.
void FitColumns(TORBSQLRowSet& set, size_t visible) {
  // Only the first `visible` columns are fitted, and the loop never reads past the column list.
  for (size_t c = 0; c < visible && c < set.Columns.size(); ++c) {
    TORBSQLColumn& col = set.Columns[c];
    // A column whose type was unknown at bind time takes the type of its first non-NULL value. It
    // falls back to string when every value is NULL or there are no rows. Declared is reset, since
    // the type now comes from data.
    if (col.Type == stNone) {
      for (const TORBSQLRow& r : set.Rows)
        if (!r[c].IsNull()) {
          col.Type = r[c].DataType();
          break;
        }
      if (col.Type == stNone) col.Type = stString;
      col.Declared = 0;
    }
    // A text column's Size becomes the largest of its current Size (at least 1) and the length of
    // each non-NULL value. ViewString measures text the value can expose directly; other values
    // are measured through AsString. Example: Size 5 with values "ab" and "abcdefgh" gives 8.
    if (IsStringStorage(col.Type)) {
      int32_t size = std::max<int32_t>(col.Size, 1);
      std::string_view text;
      for (const TORBSQLRow& r : set.Rows) {
        if (r[c].IsNull()) continue;
        const size_t n = r[c].ViewString(text) ? text.size() : r[c].AsString().size();
        size = std::max<int32_t>(size, static_cast<int32_t>(n));
      }
      col.Size = size;
    }
  }
}

// Rows equal on the first `width` values, as DISTINCT sees them.
int CompareRows(const TORBSQLRow& a, const TORBSQLRow& b, size_t width) {
  // The first unequal position among 0..width-1 decides the result: -1, 0 or 1. CompareForOrder
  // may throw on incompatible types, and callers rethrow with their own code and message.
  for (size_t i = 0; i < width; ++i) {
    const int c = CompareForOrder(a[i], b[i]);
    if (c != crEqual) return c == crLess ? -1 : 1;
  }
  return 0;
}

// Indices of rows, sorted by their first `width` values (stable).
std::vector<size_t> SortedOrder(const std::vector<TORBSQLRow>& rows, size_t width, int32_t code,
                                const std::vector<TORBSQLColumn>& cols) {
  // Indices are sorted instead of rows, so the rows stay in place and callers can mark or move
  // them by their original position.
  std::vector<size_t> order(rows.size());
  std::iota(order.begin(), order.end(), 0);
  try {
    // The stable sort keeps equal rows in their original relative order. The first index of each
    // run of equal rows is therefore the earliest such row.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return CompareRows(rows[a], rows[b], width) < 0; });
  } catch (const EORBException& e) {
    const std::string a = cols.empty() ? std::string() : cols[0].Name;
    throw EORBException::Fmt(code, "Cannot compare values for fields: %s, %s. Error: %s", a, a, e.Text());
  }
  return order;
}

// Keeps the first of each group of rows equal on the first `width` values,
// in their order.
void RemoveDuplicates(std::vector<TORBSQLRow>& rows, size_t width, const std::vector<TORBSQLColumn>& cols) {
  // Because the order is stable, each run of equal rows starts with its lowest original index, so
  // the run's later members are dropped. Example: rows B, A, B give the order 1, 0, 2; row 2
  // equals row 0 and is dropped, leaving B, A in their original order.
  const std::vector<size_t> order = SortedOrder(rows, width, 10335, cols);
  std::vector<bool> keep(rows.size(), true);
  for (size_t i = 1; i < order.size(); ++i)
    if (CompareRows(rows[order[i - 1]], rows[order[i]], width) == 0) keep[order[i]] = false;
  // Kept rows are moved out in their original order and the vector is replaced, so references into
  // the old rows do not survive the call.
  std::vector<TORBSQLRow> out;
  for (size_t i = 0; i < rows.size(); ++i)
    if (keep[i]) out.push_back(std::move(rows[i]));
  rows = std::move(out);
}

// One ORDER BY key: a column index into the result row and the key's direction.
struct TSortKey {
  size_t Column;
  bool Descending;
};

// The keys are tried in turn, and a key that compares equal defers to the next one. Rows equal on
// every key keep their current order because the sort is stable. Descending only changes which
// outcome of CompareForOrder counts as less.
void SortRows(std::vector<TORBSQLRow>& rows, const std::vector<TSortKey>& keys) {
  try {
    std::stable_sort(rows.begin(), rows.end(), [&](const TORBSQLRow& a, const TORBSQLRow& b) {
      for (const TSortKey& k : keys) {
        const int c = CompareForOrder(a[k.Column], b[k.Column]);
        if (c == crEqual) continue;
        return k.Descending ? c == crGreater : c == crLess;
      }
      return false;
    });
  } catch (const EORBException& e) {
    // A comparison failure during ORDER BY is rethrown as 30700, naming "ORDER BY" in place of the
    // fields.
    throw EORBException::Fmt(30700, "Cannot compare values for fields: %s, %s. Error: %s", "ORDER BY", "ORDER BY",
                             e.Text());
  }
}

// The ORDER BY columns among the result's; hidden group columns are added
// by the caller before.
std::vector<TSortKey> ResolveOrderBy(const std::vector<TORBSortSpecification>& specs,
                                     const std::vector<TORBSQLColumn>& cols, size_t visible,
                                     const std::function<int(const TORBSortSpecification&)>& hidden) {
  // Each specification gives exactly one key, in the order written.
  std::vector<TSortKey> keys;
  for (const TORBSortSpecification& s : specs) {
    if (s.FieldName.empty()) {
      // A positional key has no field name. It is 1-based and must lie within 1..visible; for
      // example, ORDER BY 2 gives column index 1.
      if (s.ColumnNo < 1 || static_cast<size_t>(s.ColumnNo) > visible)
        throw EORBException::Fmt(20243, "Invalid field number in ORDER BY clause: %d", s.ColumnNo);
      keys.push_back({static_cast<size_t>(s.ColumnNo - 1), s.Descending});
      continue;
    }
    // A named key is looked up first by output name (which covers aliases), then by underlying
    // field name, in both cases optionally limited to the given table. Both passes stop at
    // `visible`, because hidden columns appended by `hidden` must not be found by name.
    int found = -1;
    for (size_t i = 0; i < visible && found < 0; ++i)
      if (SameName(cols[i].Name, s.FieldName) && (s.TableName.empty() || SameName(cols[i].Table, s.TableName)))
        found = static_cast<int>(i);
    for (size_t i = 0; i < visible && found < 0; ++i)
      if (!cols[i].Field.empty() && SameName(cols[i].Field, s.FieldName) &&
          (s.TableName.empty() || SameName(cols[i].Table, s.TableName)))
        found = static_cast<int>(i);
    // `hidden` may append a column to the same vector the caller passed as cols and return its
    // index. It is tried only after both name passes fail.
    if (found < 0 && hidden) found = hidden(s);
    if (found < 0) {
      const std::string name = s.TableName.empty() ? s.FieldName : s.TableName + "." + s.FieldName;
      throw EORBException::Fmt(30195, "Column '%s' from ORDER BY clause not found", name);
    }
    keys.push_back({static_cast<size_t>(found), s.Descending});
  }
  return keys;
}

// A negative count means there is no TOP. `first` is 1-based: the rows before it are skipped, then
// at most `count` rows are kept. Example: 10 rows with count 3 and first 4 skip 3 rows and keep
// rows 4 to 6. A first of 11 or more leaves no rows.
void ApplyTop(std::vector<TORBSQLRow>& rows, int64_t count, int64_t first) {
  if (count < 0) return;
  // A first of 1 or less (including the unset case) skips nothing.
  const size_t skip = first > 1 ? static_cast<size_t>(first - 1) : 0;
  if (skip >= rows.size()) {
    rows.clear();
    return;
  }
  rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(skip));
  if (rows.size() > static_cast<size_t>(count)) rows.resize(static_cast<size_t>(count));
}

// A key value converted to the type both sides of a join compare in.
TORBVariant KeyValue(const TORBVariant& v, uint8_t type, const std::string& a, const std::string& b) {
  // NULL values and values already of the target type are returned as they are. Other values are
  // cast on a copy so that both join sides compare in one type. The names a and b appear only in
  // the 10328 error message.
  if (v.IsNull() || v.DataType() == type) return v;
  TORBVariant k = v;
  try {
    k.CastTo(type);
  } catch (const EORBException& e) {
    throw EORBException::Fmt(10328, "Cannot compare values for fields: %s, %s. Error: %s", a, b, e.Text());
  }
  return k;
}

// ---- the FROM list of one SELECT ------------------------------------------------------------

struct TFromItem {
  // Set for a base table until it is read whole, scanned or walked, and then reset. It is null for
  // a subquery and for the one-row item of a SELECT without FROM.
  std::unique_ptr<TORBSQLTable> Table;
  // Always holds the item's columns. It holds rows only once they are read; subqueries are read
  // when the item is opened.
  TORBSQLRowSet Rows;
  // The item's first column in layout_, which is all items' columns joined in FROM order.
  size_t Offset = 0;
  // Set when an outer join may add NULL-extended rows for this item. PushWhere never moves WHERE
  // parts into such an item's scan, because filtering before the join would differ from filtering
  // the padded rows after it.
  bool NullSupplying = false;
  std::vector<TORBExprNodePtr> Pushed;  // WHERE parts the table's scan applies
  // Once set, the index paths (IndexMayServe, JoinIndex) do not use this item.
  bool Filtered = false;                // the scan has a filter
};

// Left is a layout column of the items before the join, and Right is a layout column of the joined
// item. PrepareJoins stores each pair in that orientation.
struct TKeyPair {
  size_t Left, Right;  // layout columns
};

// Runs one SELECT. Run opens the FROM items, builds row sources, binds and possibly pushes the
// WHERE, and plans the joins. It then takes an index-served, streaming or read-all path. Before
// any bound expression is evaluated, current_ is set to the row it must read.
class TSelectRun {
 public:
  TSelectRun(TORBSQLContext& ctx, TORBSQLSelect& s) : ctx_(ctx), s_(s) {}
  // orderBy may be null. It comes from the enclosing query and is applied here to this SELECT's
  // own result columns.
  TORBSQLRowSet Run(const std::vector<TORBSortSpecification>* orderBy);

 private:
  void OpenItems();
  void MakeSources();
  void BindWhere();
  // WHERE parts on one table go to its scan's filter.
  void PushWhere();
  // One table whose ORDER BY an index may give keeps its WHERE whole until
  // the index walk is decided: the walk tests it row by row.
  bool MayWalkUnderWhere(const std::vector<TORBSortSpecification>* orderBy) const;
  // The WHERE's comparisons of item i's fields with constants.
  std::vector<TORBFieldCondition> ItemConditions(size_t i) const;
  // Whether walking `index` in key order under the WHERE (bounded by
  // `range`) beats the filter's own plan.
  bool WalkUnderWhere(size_t i, int index, const TORBSQLKeyRange& range, bool top);
  // Each join's kind and key pairs (binds ON).
  void PrepareJoins();
  // The fields of item i the statement may read.
  std::vector<bool> Wanted(size_t i);
  // Reads item i's table whole (once) and closes it.
  void ReadItem(size_t i);
  // The statement's shape lets an index serve it (decided further once the
  // select list is known).
  bool IndexMayServe() const;
  // No value of the statement depends on the order rows are read in.
  bool OrderFree() const;
  // The table item the join of two items walks through an index, with
  // that index; false when none fits.
  bool JoinIndex(size_t& walked, int& index);
  // The join of two items, the walked one read through its index in key
  // order, the other whole; emit answers whether to go on.
  void JoinThroughIndex(size_t walked, int index, const std::function<bool(TORBSQLRow&)>& emit);
  // Left-deep join of all items over rows read into memory, using the plans from PrepareJoins.
  std::vector<TORBSQLRow> JoinAll();
  // An equality join of two items that no index served: both sides go
  // through the memory budget (see JoinBySort).
  bool JoinSpillable() const;
  // Handles exactly two items through joins_[0], reading items 0 and 1.
  void JoinBySort(const std::function<bool(TORBSQLRow&)>& emit);
  // The database's DisableTempFiles: what spills stays in memory.
  bool MemoryOnly() const { return ctx_.Database.DisableTempFiles; }
  // The type each key pair compares in ("Cannot compare values" when none).
  std::vector<uint8_t> JoinKeyTypes(const std::vector<TKeyPair>& keys) const;
  // Every row of the FROM items, joined and through WHERE, to fn, which
  // answers whether to go on.
  void Produce(const std::function<bool(TORBSQLRow&)>& fn);
  // Joins the accumulated left rows, whose width is items_[k].Offset, with item k's rows.
  // `residual` is the ON condition left after key extraction; it may be null or empty.
  std::vector<TORBSQLRow> Join(std::vector<TORBSQLRow> left, size_t k, uint8_t kind, const std::vector<TKeyPair>& keys,
                               TORBExpression* residual);
  // Sources of items 0 to `item` inclusive. Binding with this list limits which tables an
  // expression can see.
  std::vector<TORBRecordSource*> SourcesUpTo(size_t item) const;
  // The enclosing query's sources come after this SELECT's own, so correlated references can bind.
  std::vector<TORBRecordSource*> BindList(size_t lastItem) const;
  // The layout column of a bound field of this SELECT's tables, or -1.
  int LayoutColumnOf(const TORBExprNodeField& f) const;
  // Returns the item whose column range contains `column`. It returns -1 only when no item's
  // offset is at or below the column.
  int ItemOfColumn(size_t column) const;
  void Bind(TORBExpression& e, size_t lastItem) const;

  // Shared with the enclosing statement's run; results of nested queries go through it.
  TORBSQLContext& ctx_;
  TORBSQLSelect& s_;
  std::vector<TFromItem> items_;
  std::vector<TORBSQLColumn> layout_;
  // The row bound expressions read. The row sources keep its address, not its value, so
  // reassigning it redirects every source at once. It is cleared after each phase.
  const TORBSQLRow* current_ = nullptr;
  // One source per distinct Table name within each item. sourceItem_[i] is the item that
  // sources_[i] reads.
  std::vector<std::unique_ptr<TORBSQLRowSource>> sources_;
  std::vector<size_t> sourceItem_;
  // Kind may be changed from inner to cross by PrepareJoins. Keys are the merge pairs taken from
  // NATURAL, USING, ON or a comma join's WHERE.
  struct TJoinPlan {
    uint8_t Kind;
    std::vector<TKeyPair> Keys;
  };
  std::vector<TJoinPlan> joins_;  // join k of items_ is joins_[k - 1]
  bool whereHeld_ = false;        // the WHERE is not yet pushed to the scan
};

// Subqueries are run at once and their columns relabelled with the alias. Base tables are opened
// here but not read.
void TSelectRun::OpenItems() {
  std::vector<TORBTableReference*> refs;
  if (s_.From) refs.push_back(s_.From.get());
  for (TORBJoinClause& j : s_.Joins) refs.push_back(&j.Table);
  for (TORBTableReference* ref : refs) {
    TFromItem item;
    if (ref->Subquery) {
      item.Rows = ctx_.RunQuery(*ref->Subquery, nullptr);
      for (TORBSQLColumn& c : item.Rows.Columns) c.Table = ref->Alias;
    } else {
      item.Table = std::make_unique<TORBSQLTable>(ctx_, *ref, false);
      item.Rows.Columns = item.Table->Columns(ref->RefName());
    }
    items_.push_back(std::move(item));
  }
  // A SELECT without FROM gets one item holding one empty row, so the select list is evaluated
  // exactly once.
  if (items_.empty()) {
    // SELECT without FROM: one row of no columns.
    TFromItem item;
    item.Rows.Rows.emplace_back();
    items_.push_back(std::move(item));
  }
  // Offsets follow FROM order. Example: items of 3, 4 and 2 columns get offsets 0, 3 and 7 in a
  // 9-column layout.
  for (TFromItem& item : items_) {
    item.Offset = layout_.size();
    layout_.insert(layout_.end(), item.Rows.Columns.begin(), item.Rows.Columns.end());
  }
  // Which tables an outer join may extend with NULLs: conditions on them
  // must wait for the join.
  for (size_t k = 1; k < items_.size(); ++k) {
    // Example: A LEFT JOIN B RIGHT JOIN C marks B at the left join, then A and B at the right
    // join, since a right join extends everything before C. C is not marked.
    const uint8_t kind = s_.Joins[k - 1].Kind;
    if (kind == jkLeft || kind == jkFull) items_[k].NullSupplying = true;
    if (kind == jkRight || kind == jkFull)
      for (size_t i = 0; i < k; ++i) items_[i].NullSupplying = true;
  }
}

// Each distinct Table name among an item's columns gets its own source. That source maps the
// name's columns to their positions within the item.
void TSelectRun::MakeSources() {
  for (size_t i = 0; i < items_.size(); ++i) {
    const std::vector<TORBSQLColumn>& cols = items_[i].Rows.Columns;
    std::vector<std::string> tables;
    for (const TORBSQLColumn& c : cols)
      if (std::none_of(tables.begin(), tables.end(), [&](const std::string& t) { return SameName(t, c.Table); }))
        tables.push_back(c.Table);
    for (const std::string& t : tables) {
      std::vector<size_t> map;
      for (size_t c = 0; c < cols.size(); ++c)
        if (SameName(cols[c].Table, t)) map.push_back(c);
      // The map holds item-relative positions. Together with the offset, the source turns a field
      // number into a layout column (LayoutColumn) and reads it from *current_.
      sources_.push_back(std::make_unique<TORBSQLRowSource>(t, layout_, std::move(map), items_[i].Offset, &current_));
      sourceItem_.push_back(i);
    }
  }
}

std::vector<TORBRecordSource*> TSelectRun::SourcesUpTo(size_t item) const {
  std::vector<TORBRecordSource*> out;
  for (size_t i = 0; i < sources_.size(); ++i)
    if (sourceItem_[i] <= item) out.push_back(sources_[i].get());
  return out;
}

std::vector<TORBRecordSource*> TSelectRun::BindList(size_t lastItem) const {
  std::vector<TORBRecordSource*> out = SourcesUpTo(lastItem);
  const std::vector<TORBRecordSource*> outer = ctx_.OuterSources();
  out.insert(out.end(), outer.begin(), outer.end());
  return out;
}

void TSelectRun::Bind(TORBExpression& e, size_t lastItem) const { e.Bind(BindList(lastItem)); }

// Returns -1 for a field bound to an outer source or not bound to any source of this run.
int TSelectRun::LayoutColumnOf(const TORBExprNodeField& f) const {
  for (const auto& s : sources_)
    if (f.Source == s.get()) return static_cast<int>(s->LayoutColumn(f.FieldNo));
  return -1;
}

int TSelectRun::ItemOfColumn(size_t column) const {
  // Offsets rise with the item index, so scanning from the end finds the owner first. Example:
  // with offsets 0, 3 and 7, column 5 belongs to item 1.
  for (size_t i = items_.size(); i-- > 0;)
    if (column >= items_[i].Offset) return static_cast<int>(i);
  return -1;
}

// The WHERE is bound against every item's sources plus the outer ones.
void TSelectRun::BindWhere() {
  if (!s_.Where || !s_.Where->Root()) return;
  try {
    Bind(*s_.Where, items_.size());
  } catch (const EORBException& e) {
    if (IsFieldNotFound(e)) throw EORBException("Search condition is not applicable", 30144);
    throw;
  }
  // When MayWalkUnderWhere held the WHERE back, pushing waits until Run knows whether the index
  // walk is taken. Run calls PushWhere itself if the walk is not served.
  if (!whereHeld_) PushWhere();
}

// Clearing the flag first means a later check of whereHeld_ sees the WHERE as already pushed,
// whichever branch follows.
void TSelectRun::PushWhere() {
  whereHeld_ = false;
  if (!s_.Where || !s_.Where->Root()) return;
  // Parts on one table that no outer join extends go to that table's scan,
  // where the search planner may serve them from an index.
  std::vector<TORBExprNodePtr> kept;
  // The WHERE is split into its AND parts. Each part either goes to one item's scan filter or back
  // into the WHERE, which the join paths test per row.
  for (TORBExprNodePtr& part : TakeAndParts(*s_.Where)) {
    int item = -1;
    // A part qualifies only if IsPlainCondition accepts it and every field binds to one and the
    // same item. A field of an outer source or of a second item disqualifies it. A part with no
    // fields leaves item at -1 and is kept.
    bool single = IsPlainCondition(*part);
    std::vector<const TORBExprNodeField*> fields;
    part->CollectFields(fields);
    for (const TORBExprNodeField* f : fields) {
      const int col = LayoutColumnOf(*f);
      const int it = col < 0 ? -1 : ItemOfColumn(static_cast<size_t>(col));
      if (it < 0 || (item >= 0 && it != item)) single = false;
      item = it;
    }
    // The item must be a base table that no outer join extends. Subquery items are already read,
    // so they have no scan to filter.
    if (single && item >= 0 && items_[static_cast<size_t>(item)].Table &&
        !items_[static_cast<size_t>(item)].NullSupplying) {
      items_[static_cast<size_t>(item)].Pushed.push_back(std::move(part));
    } else {
      kept.push_back(std::move(part));
    }
  }
  // The parts that could not be pushed become the remaining WHERE.
  PutAndParts(*s_.Where, std::move(kept));
  for (TFromItem& item : items_) {
    if (item.Pushed.empty()) continue;
    TORBExpression condition;
    PutAndParts(condition, std::move(item.Pushed));
    item.Pushed.clear();
    // The fields are unbound from this run's row sources before the tree goes to the table.
    // ReleaseRoot hands the tree itself to SetFilter.
    UnbindFields(*condition.Root());
    item.Table->SetFilter(condition.ReleaseRoot());
    // A filtered item is then passed over by IndexMayServe and JoinIndex.
    item.Filtered = true;
  }
}

// True only for one base table with at least one index, a nonempty ORDER BY, a WHERE, and no
// expression that depends on row order.
bool TSelectRun::MayWalkUnderWhere(const std::vector<TORBSortSpecification>* orderBy) const {
  return items_.size() == 1 && items_[0].Table && orderBy && !orderBy->empty() && s_.Where && s_.Where->Root() &&
         items_[0].Table->Cursor().GetIndexDefs().Count() > 0 && OrderFree();
}

// Collects the WHERE's field-to-constant comparisons for item i, as input to KeyRangeFor.
std::vector<TORBFieldCondition> TSelectRun::ItemConditions(size_t i) const {
  std::vector<TORBFieldCondition> out;
  if (!s_.Where || !s_.Where->Root()) return out;
  TORBScanSearchConditionArray scan;
  s_.Where->GetScanConditions(scan);
  for (const TORBScanSearchCondition& sc : scan) {
    const int kind = CompareKindOf(sc.Operator);
    if (!kind) continue;
    // Prefix conditions (PrefixLength of 0 or more) and comparisons with NULL are skipped. Only
    // plain comparisons with a known value can bound a key range.
    if (sc.PrefixLength >= 0 || sc.Value.IsNull()) continue;
    for (size_t k = 0; k < sources_.size(); ++k)
      if (sourceItem_[k] == i && sc.Source == sources_[k].get())
        out.push_back({static_cast<int32_t>(sources_[k]->LayoutColumn(sc.FieldNo) - items_[i].Offset), kind, sc.Value,
                       sc.CaseInsensitive});
  }
  return out;
}

// A bounded key range always favours the walk.
bool TSelectRun::WalkUnderWhere(size_t i, int index, const TORBSQLKeyRange& range, bool top) {
  if (range.Bounded()) return true;
  // Unbounded, the walk pays off only where TOP stops it early and no other
  // index narrows the rows first.
  if (!top) return false;
  TORBSQLTable& table = *items_[i].Table;
  const std::vector<TORBFieldCondition> conditions = ItemConditions(i);
  const TORBIndexDefs& defs = table.Cursor().GetIndexDefs();
  // Any other non-temporary index that the same conditions bound refuses the walk, leaving the
  // filter's own plan to narrow the rows first.
  for (size_t k = 0; k < defs.Count(); ++k)
    if (static_cast<int>(k) != index && !defs[k].Temporary &&
        KeyRangeFor(table, static_cast<int>(k), conditions).Bounded())
      return false;
  return true;
}

// The left rows are taken by value and consumed. Item k's rows are only read here and are cleared
// by JoinAll afterwards.
std::vector<TORBSQLRow> TSelectRun::Join(std::vector<TORBSQLRow> left, size_t k, uint8_t kind,
                                         const std::vector<TKeyPair>& keys, TORBExpression* residual) {
  std::vector<TORBSQLRow>& right = items_[k].Rows.Rows;
  const size_t leftWidth = items_[k].Offset, rightWidth = items_[k].Rows.Columns.size();
  const bool keepLeft = kind == jkLeft || kind == jkFull, keepRight = kind == jkRight || kind == jkFull;
  std::vector<TORBSQLRow> out;
  std::vector<bool> leftMatched(left.size(), false), rightMatched(right.size(), false);
  TORBSQLRow combined;
  // Builds the combined row and tests the residual ON with current_ pointing at it. Only a true
  // result (Truth == 1) emits the row and marks both sides matched; false and unknown reject it.
  const auto pairUp = [&](size_t l, size_t r) {
    combined = left[l];
    combined.insert(combined.end(), right[r].begin(), right[r].end());
    if (residual && residual->Root()) {
      current_ = &combined;
      if (Truth(residual->GetValue(true)) != 1) return;
    }
    out.push_back(combined);
    leftMatched[l] = rightMatched[r] = true;
  };
  // With no keys, every pair goes through pairUp, and the residual alone decides each pair. This
  // covers cross joins and ON conditions without a field = field part.
  if (keys.empty()) {
    for (size_t l = 0; l < left.size(); ++l)
      for (size_t r = 0; r < right.size(); ++r) pairUp(l, r);
  } else {
    // Both sides' keys in the type they compare in; NULL keys never match.
    const std::vector<uint8_t> types = JoinKeyTypes(keys);
    // For each row this builds the key tuple (converted by KeyValue) and lists the indices of rows
    // whose keys have no NULL, sorted by key. Right-side key columns are made item-relative by
    // subtracting leftWidth.
    const auto keysOf = [&](const std::vector<TORBSQLRow>& rows, bool isLeft, std::vector<TORBSQLRow>& out,
                            std::vector<size_t>& order) {
      for (size_t i = 0; i < rows.size(); ++i) {
        TORBSQLRow key;
        bool hasNull = false;
        for (size_t p = 0; p < keys.size(); ++p) {
          const size_t col = isLeft ? keys[p].Left : keys[p].Right - leftWidth;
          key.push_back(KeyValue(rows[i][col], types[p], layout_[keys[p].Left].Name, layout_[keys[p].Right].Name));
          hasNull |= key.back().IsNull();
        }
        out.push_back(std::move(key));
        if (!hasNull) order.push_back(i);
      }
      try {
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return CompareRows(out[a], out[b], keys.size()) < 0; });
      } catch (const EORBException& e) {
        throw EORBException::Fmt(10328, "Cannot compare values for fields: %s, %s. Error: %s",
                                 layout_[keys[0].Left].Name, layout_[keys[0].Right].Name, e.Text());
      }
    };
    std::vector<TORBSQLRow> lk, rk;
    std::vector<size_t> lo, ro;
    keysOf(left, true, lk, lo);
    keysOf(right, false, rk, ro);
    // Merge over the two sorted index lists. On equal keys both runs are measured and every pair
    // in them is tried. Example: left keys 1, 2, 2 and right keys 2, 2, 3 try four pairs for key
    // 2.
    size_t i = 0, j = 0;
    while (i < lo.size() && j < ro.size()) {
      const int c = CompareRows(lk[lo[i]], rk[ro[j]], keys.size());
      if (c < 0) {
        ++i;
      } else if (c > 0) {
        ++j;
      } else {
        size_t ie = i, je = j;
        while (ie < lo.size() && CompareRows(lk[lo[ie]], lk[lo[i]], keys.size()) == 0) ++ie;
        while (je < ro.size() && CompareRows(rk[ro[je]], rk[ro[j]], keys.size()) == 0) ++je;
        for (size_t a = i; a < ie; ++a)
          for (size_t b = j; b < je; ++b) pairUp(lo[a], ro[b]);
        i = ie;
        j = je;
      }
    }
  }
  // Unmatched left rows are padded with NULLs to full width. This includes NULL-key rows, which
  // never entered the merge.
  if (keepLeft)
    for (size_t l = 0; l < left.size(); ++l)
      if (!leftMatched[l]) {
        TORBSQLRow row = std::move(left[l]);
        row.resize(leftWidth + rightWidth);
        out.push_back(std::move(row));
      }
  if (keepRight)
    for (size_t r = 0; r < right.size(); ++r)
      if (!rightMatched[r]) {
        // The row starts as leftWidth NULLs, followed by the right row's values.
        TORBSQLRow row(leftWidth);
        row.insert(row.end(), right[r].begin(), right[r].end());
        out.push_back(std::move(row));
      }
  // Cleared so no later evaluation reads the local `combined` row after Join returns.
  current_ = nullptr;
  return out;
}

// For each join k, this decides its key pairs and strips the parts it uses. What remains of ON is
// the residual that the join paths test.
void TSelectRun::PrepareJoins() {
  for (size_t k = 1; k < items_.size(); ++k) {
    TORBJoinClause& j = s_.Joins[k - 1];
    const size_t offset = items_[k].Offset, width = items_[k].Rows.Columns.size();
    // isRight covers item k's columns. isLeft covers every column of items 0 to k-1.
    const auto isRight = [&](int col) { return col >= static_cast<int>(offset) && col < static_cast<int>(offset + width); };
    const auto isLeft = [&](int col) { return col >= 0 && col < static_cast<int>(offset); };
    std::vector<TKeyPair> keys;
    uint8_t kind = j.Kind;
    // field = field parts between the joined sides become merge keys.
    const auto takeKeys = [&](TORBExpression& e) {
      std::vector<TORBExprNodePtr> kept;
      for (TORBExprNodePtr& part : TakeAndParts(e)) {
        const TORBExprNodeField *a = nullptr, *b = nullptr;
        // Only a comparison between a column before the join and a column of the joined item
        // becomes a key. Either operand order is accepted, and the pair is always stored left
        // first.
        if (part->IsJoinCondition(&a, &b)) {
          const int ca = LayoutColumnOf(*a), cb = LayoutColumnOf(*b);
          if (isLeft(ca) && isRight(cb)) {
            keys.push_back({static_cast<size_t>(ca), static_cast<size_t>(cb)});
            continue;
          }
          if (isLeft(cb) && isRight(ca)) {
            keys.push_back({static_cast<size_t>(cb), static_cast<size_t>(ca)});
            continue;
          }
        }
        kept.push_back(std::move(part));
      }
      PutAndParts(e, std::move(kept));
    };
    // Returns the first column before the join with the given name; among equal names in earlier
    // items, the earliest column wins.
    const auto leftColumn = [&](const std::string& name) -> int {
      for (size_t c = 0; c < offset; ++c)
        if (SameName(layout_[c].Name, name)) return static_cast<int>(c);
      return -1;
    };
    // Every joined column whose name also appears on the left becomes a key pair. Without common
    // names the join has no keys and becomes a cross join below.
    if (j.Natural) {
      // Pairs first: they decide whether the join is a cross join.
      for (size_t c = offset; c < offset + width; ++c) {
        const int l = leftColumn(layout_[c].Name);
        if (l >= 0) keys.push_back({static_cast<size_t>(l), c});
      }
    } else if (!j.Using.empty()) {
      for (size_t u = 0; u < j.Using.size(); ++u) {
        const int l = leftColumn(j.Using[u]);
        int r = -1;
        for (size_t c = offset; c < offset + width && r < 0; ++c)
          if (SameName(layout_[c].Name, j.Using[u])) r = static_cast<int>(c);
        // A USING name missing on either side is an error, reported as 10331.
        if (l < 0 || r < 0)
          throw EORBException::Fmt(10331,
                                   "Invalid field for join operation. Table name = '%s', FieldName = '%s', i = %d, "
                                   "FieldExists = %d",
                                   j.Table.RefName(), j.Using[u], static_cast<int64_t>(u), 0);
        keys.push_back({static_cast<size_t>(l), static_cast<size_t>(r)});
      }
    } else if (j.On && j.On->Root()) {
      try {
        // The ON is bound with items 0 to k only, so it cannot refer to tables joined later.
        Bind(*j.On, k);
      } catch (const EORBException& e) {
        if (IsFieldNotFound(e)) throw EORBException("ON condition for JOIN is not applicable", 20270);
        throw;
      }
      takeKeys(*j.On);
    } else if (j.Comma && s_.Where && s_.Where->Root()) {
      // For a comma join, the WHERE was already bound to every item. It gives up its field = field
      // parts between this item and the ones before it.
      takeKeys(*s_.Where);
    }
    // An inner join with no keys and no ON left becomes a cross join. An inner join whose ON kept
    // only non-key parts stays inner and goes through the nested loop with that residual.
    if (kind == jkInner && keys.empty() && !(j.On && j.On->Root())) kind = jkCross;
    joins_.push_back({kind, std::move(keys)});
  }
}

// acc holds the growing left side. Each joined item's rows are cleared once they are consumed.
std::vector<TORBSQLRow> TSelectRun::JoinAll() {
  std::vector<TORBSQLRow> acc = std::move(items_[0].Rows.Rows);
  for (size_t k = 1; k < items_.size(); ++k) {
    acc = Join(std::move(acc), k, joins_[k - 1].Kind, joins_[k - 1].Keys, s_.Joins[k - 1].On.get());
    items_[k].Rows.Rows.clear();
  }
  return acc;
}

std::vector<bool> TSelectRun::Wanted(size_t i) {
  std::vector<bool> wanted;
  // One flag per column of item i, taken from ctx_.MayRead on the column name.
  for (const TORBSQLColumn& c : items_[i].Rows.Columns) wanted.push_back(ctx_.MayRead(c.Name));
  return wanted;
}

// Does nothing for items without a table. Because the table is reset afterwards, a second call
// also does nothing.
void TSelectRun::ReadItem(size_t i) {
  TFromItem& item = items_[i];
  if (!item.Table) return;
  // Values are read only when the statement may use them.
  const std::vector<bool> wanted = Wanted(i);
  item.Table->ReadAll(item.Rows, &wanted);
  // Record ids are cleared; no later step of this run reads them.
  item.Rows.Ids.clear();
  item.Table.reset();
}

// Values that depend on the order rows are read in.
bool ReadsRowOrder(const TORBExprNode& n) {
  // Recurses through every child, so a nested opRowNum or opRand anywhere in the tree counts.
  if (n.Operator == opRowNum || n.Operator == opRand) return true;
  for (const auto& c : n.Children)
    if (ReadsRowOrder(*c)) return true;
  return false;
}

// Checks the WHERE, HAVING, every select-list expression and every ON; a missing or empty
// expression counts as order-free.
bool TSelectRun::OrderFree() const {
  const auto orderFree = [](const TORBExpression* e) { return !e || !e->Root() || !ReadsRowOrder(*e->Root()); };
  if (!orderFree(s_.Where.get()) || !orderFree(s_.Having.get())) return false;
  for (const TORBSelectListItem& item : s_.Items)
    if (!orderFree(item.Expression.get())) return false;
  for (const TORBJoinClause& j : s_.Joins)
    if (!orderFree(j.On.get())) return false;
  return true;
}

// One item: an unfiltered indexed base table, with no WHERE or with the WHERE held back for the
// walk. Two items: a non-cross join on exactly one key pair, with at least one unfiltered indexed
// side. Three or more items: never.
bool TSelectRun::IndexMayServe() const {
  if (!OrderFree()) return false;
  const auto indexed = [&](size_t i) {
    return items_[i].Table && !items_[i].Filtered && items_[i].Table->Cursor().GetIndexDefs().Count() > 0;
  };
  if (items_.size() == 1) return indexed(0) && (!(s_.Where && s_.Where->Root()) || whereHeld_);
  if (items_.size() == 2)
    return joins_[0].Kind != jkCross && joins_[0].Keys.size() == 1 && (indexed(0) || indexed(1));
  return false;
}

bool TSelectRun::JoinIndex(size_t& walked, int& index) {
  // IndexMayServe guarantees exactly one key pair here. Key columns of different types rule out
  // the index path.
  const TKeyPair& key = joins_[0].Keys[0];
  if (layout_[key.Left].Type != layout_[key.Right].Type) return false;
  int64_t most = -1;
  for (size_t i = 0; i < 2; ++i) {
    TFromItem& item = items_[i];
    if (!item.Table || item.Filtered) continue;
    // The key is made relative to the item, because IndexForGroups works on item fields.
    const size_t field = (i == 0 ? key.Left : key.Right) - item.Offset;
    const int found = IndexForGroups(*item.Table, {field}, Wanted(i));
    if (found < 0) continue;
    // The larger table is walked; the other is held.
    const int64_t count = item.Table->Cursor().GetRecordCount();
    // The comparison is strict, so on equal counts item 0 is walked.
    if (count > most) {
      most = count;
      walked = i;
      index = found;
    }
  }
  return most >= 0;
}

void TSelectRun::JoinThroughIndex(size_t walked, int index, const std::function<bool(TORBSQLRow&)>& emit) {
  const size_t other = 1 - walked;
  // The other item is read whole into memory first. The walked table stays open for the index
  // scan.
  ReadItem(other);
  TFromItem &w = items_[walked], &m = items_[other];
  const std::vector<TORBSQLRow>& held = m.Rows.Rows;
  const uint8_t kind = joins_[0].Kind;
  const TKeyPair& key = joins_[0].Keys[0];
  // wKey is a layout column, since the scan fills `row` at full width. mKey is relative to the
  // held item, because held rows are item rows.
  const size_t wKey = walked == 0 ? key.Left : key.Right;
  const size_t mKey = (walked == 0 ? key.Right : key.Left) - m.Offset;
  const bool keepLeft = kind == jkLeft || kind == jkFull, keepRight = kind == jkRight || kind == jkFull;
  // The outer-join flags are mapped onto the two roles. Example: in a LEFT join where item 1 is
  // walked, keepLeft belongs to the held item 0, so keepM is true and keepW is false.
  const bool keepW = walked == 0 ? keepLeft : keepRight, keepM = walked == 0 ? keepRight : keepLeft;
  TORBExpression* residual = s_.Joins[0].On.get();
  if (residual && !residual->Root()) residual = nullptr;
  const auto compare = [&](const TORBVariant& a, const TORBVariant& b) {
    try {
      return CompareForOrder(a, b);
    } catch (const EORBException& e) {
      throw EORBException::Fmt(10328, "Cannot compare values for fields: %s, %s. Error: %s", layout_[key.Left].Name,
                               layout_[key.Right].Name, e.Text());
    }
  };
  // The held rows with a key, in key order; NULL keys never match.
  std::vector<size_t> order;
  for (size_t i = 0; i < held.size(); ++i)
    if (!held[i][mKey].IsNull()) order.push_back(i);
  // Only held rows with non-NULL keys are ordered. A comparison failure here throws from `compare`
  // as 10328.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return compare(held[a][mKey], held[b][mKey]) == crLess; });
  std::vector<bool> matchedM(held.size(), false);
  const size_t mWidth = m.Rows.Columns.size();
  // One full-width row is reused for every output. The scan writes the walked item's values at
  // w.Offset, and show writes the held item's values.
  TORBSQLRow row(layout_.size());
  // Caches which held row `row` already contains, so consecutive matches with the same held row
  // skip the copy.
  size_t shown = SIZE_MAX;  // the held row whose values `row` holds
  const auto show = [&](TORBSQLRow& target, size_t i) {
    for (size_t c = 0; c < mWidth; ++c) target[m.Offset + c] = held[i][c];
  };
  // The held rows a key matches, order[lo, hi), found once for each value.
  std::unordered_map<std::string, std::pair<size_t, size_t>> ranges;
  std::string value, last;  // last: the value the previous row's range was for
  size_t lo = 0, hi = 0;
  const auto findRange = [&] {
    const TORBVariant& v = row[wKey];
    if (v.IsNull()) {
      lo = hi = 0;
      last.clear();
      return;
    }
    // The cache key is the type byte followed by the raw value bytes, so values of different types
    // never share a key.
    value.assign(1, static_cast<char>(v.DataType()));
    value.append(reinterpret_cast<const char*>(v.Data()), static_cast<size_t>(v.DataSize()));
    // In key order most rows repeat the previous row's key.
    if (value == last) return;
    last = value;
    if (const auto it = ranges.find(value); it != ranges.end()) {
      std::tie(lo, hi) = it->second;
      return;
    }
    // A binary search finds the first held key not less than v, then a linear step covers the
    // equal keys. Example: held keys 1, 3, 3, 5 and v = 3 give lo = 1 and hi = 3.
    lo = static_cast<size_t>(std::partition_point(order.begin(), order.end(), [&](size_t i) {
                               return compare(held[i][mKey], v) == crLess;
                             }) - order.begin());
    hi = lo;
    while (hi < order.size() && compare(held[order[hi]][mKey], v) == crEqual) ++hi;
    // The cache is emptied once it passes 4096 entries, which bounds its memory; dropped ranges
    // are simply found again.
    if (ranges.size() > 4096) ranges.clear();
    ranges.emplace(value, std::make_pair(lo, hi));
  };
  // WHERE held.key IS NULL keeps only the walked rows no held row matches:
  // rows with a match need not be read at all.
  bool unmatchedOnly = false;
  // This holds only with no residual and a WHERE that is exactly one IS NULL test on the held
  // item's key column.
  if (!residual && s_.Where && s_.Where->Root() && s_.Where->Root()->Operator == opIsNull &&
      s_.Where->Root()->Children.size() == 1)
    if (const auto* f = dynamic_cast<const TORBExprNodeField*>(s_.Where->Root()->Children[0].get()))
      unmatchedOnly = LayoutColumnOf(*f) == static_cast<int>(m.Offset + mKey);
  // The scan asks this before reading a row whose key is known. A row without a match is read only
  // when the walked side is kept; with unmatchedOnly, a row that has a match is skipped.
  const auto accept = [&](bool keyKnown) {
    if (!keyKnown) return true;
    findRange();
    return lo == hi ? keepW : !unmatchedOnly;
  };
  bool go = true;
  TORBSQLIndexScan scan(*w.Table, index, Wanted(walked));
  scan.Run(
      row, w.Offset,
      [&](size_t) {
        findRange();
        bool matched = false;
        // `go` stops the loop as soon as emit declines to continue.
        for (size_t i = lo; i < hi && go; ++i) {
          if (shown != order[i]) {
            show(row, order[i]);
            shown = order[i];
          }
          if (residual) {
            current_ = &row;
            // A pair the residual rejects is not a match, so it neither emits nor marks the held
            // row.
            if (Truth(residual->GetValue(true)) != 1) continue;
          }
          matched = true;
          matchedM[order[i]] = true;
          go = emit(row);
        }
        // When no held row matched and the walked side is kept, the held columns are set to NULL.
        // shown is reset so the next match rewrites them.
        if (!matched && keepW && go) {
          for (size_t c = 0; c < mWidth; ++c) row[m.Offset + c] = TORBVariant();
          shown = SIZE_MAX;
          go = emit(row);
        }
        return go;
      },
      accept, false);
  // The walked table is closed once the scan ends, whether it finished or was stopped.
  w.Table.reset();
  // Unmatched held rows of a kept held side are emitted with NULLs for the walked columns. pad
  // starts all NULL, and show fills in the held item's values.
  if (keepM)
    for (size_t i = 0; i < held.size() && go; ++i)
      if (!matchedM[i]) {
        TORBSQLRow pad(layout_.size());
        show(pad, i);
        go = emit(pad);
      }
  current_ = nullptr;
}

bool TSelectRun::JoinSpillable() const {
  // Two items joined on at least one key pair, not cross, with no row-order-dependent expression.
  return items_.size() == 2 && joins_[0].Kind != jkCross && !joins_[0].Keys.empty() && OrderFree();
}

// Each side's rows lead with their key values, converted to the type both
// sides compare in. The side with fewer rows goes through a sorter first:
// when it stays in memory it is held sorted and the other side streams
// past it (each key value's matching rows found once); otherwise the other
// side is sorted too and the two are merged. NULL keys never match; outer
// joins keep their NULL-extended rows.
std::vector<uint8_t> TSelectRun::JoinKeyTypes(const std::vector<TKeyPair>& keys) const {
  std::vector<uint8_t> types;
  for (const TKeyPair& p : keys) {
    const TORBSQLColumn &a = layout_[p.Left], &b = layout_[p.Right];
    // A zero result from CommonType means the two types have no common comparison type. The
    // function raises that as 10328, naming both types.
    const uint8_t t = TORBVariant::CommonType(TORBVariant(a.Type), TORBVariant(b.Type), true);
    if (!t)
      throw EORBException::Fmt(10328, "Cannot compare values for fields: %s, %s. Error: %s", a.Name, b.Name,
                               "Cannot compare Incompatible DataTypes: '" + StorageTypeName(a.Type) + "' and '" +
                                   StorageTypeName(b.Type) + "'");
    types.push_back(t);
  }
  return types;
}

void TSelectRun::JoinBySort(const std::function<bool(TORBSQLRow&)>& emit) {
  const std::vector<TKeyPair>& keys = joins_[0].Keys;
  const uint8_t kind = joins_[0].Kind;
  const size_t nk = keys.size();
  const size_t leftWidth = items_[1].Offset;
  TORBExpression* residual = s_.Joins[0].On.get();
  if (residual && !residual->Root()) residual = nullptr;
  const bool keep[2] = {kind == jkLeft || kind == jkFull, kind == jkRight || kind == jkFull};
  const std::vector<uint8_t> types = JoinKeyTypes(keys);
  std::vector<TORBSortKey> sortKeys;
  // The sorters order by the first nk columns, all ascending; keyed puts the converted keys there.
  for (size_t k = 0; k < nk; ++k) sortKeys.push_back({k, false});
  const std::string nameL = layout_[keys[0].Left].Name, nameR = layout_[keys[0].Right].Name;
  const auto raise = [&](const EORBException& e) {
    throw EORBException::Fmt(10328, "Cannot compare values for fields: %s, %s. Error: %s", nameL, nameR, e.Text());
  };
  // A side's row with its keys in front.
  const auto keyed = [&](size_t side, TORBSQLRow& itemRow) {
    TORBSQLRow r;
    r.reserve(nk + itemRow.size());
    for (size_t k = 0; k < nk; ++k) {
      // Right-side key columns are made item-relative by subtracting leftWidth.
      const size_t col = side == 0 ? keys[k].Left : keys[k].Right - leftWidth;
      r.push_back(KeyValue(itemRow[col], types[k], nameL, nameR));
    }
    for (TORBVariant& v : itemRow) r.push_back(std::move(v));
    return r;
  };
  const auto hasNull = [&](const TORBSQLRow& r) {
    for (size_t k = 0; k < nk; ++k)
      if (r[k].IsNull()) return true;
    return false;
  };
  // A base table is streamed with ForEachRow and then closed. An item already in memory (a
  // subquery) is fed from its rows, which are then freed by the swap.
  const auto readSide = [&](size_t side, TORBRowSorter& into) {
    TFromItem& item = items_[side];
    if (item.Table) {
      const std::vector<bool> wanted = Wanted(side);
      TORBSQLRow row;
      item.Table->ForEachRow(row, &wanted, [&] {
        into.Add(keyed(side, row));
        return true;
      });
      item.Table.reset();
    } else {
      for (TORBSQLRow& row : item.Rows.Rows) into.Add(keyed(side, row));
      std::vector<TORBSQLRow>().swap(item.Rows.Rows);
    }
  };
  const auto count = [&](size_t side) {
    const TFromItem& item = items_[side];
    return item.Table ? item.Table->Cursor().GetRecordCount() : static_cast<int64_t>(item.Rows.Rows.size());
  };
  // The joined row: each side's values (after its keys), or NULLs.
  TORBSQLRow out(layout_.size());
  // Item 0 covers layout columns 0 to leftWidth-1, and item 1 covers the rest.
  const size_t width[2] = {leftWidth, layout_.size() - leftWidth};
  // Copies a side's values from just past its keys, or NULLs when r is null.
  const auto place = [&](size_t side, const TORBSQLRow* r) {
    const size_t at = side == 0 ? 0 : leftWidth;
    for (size_t c = 0; c < width[side]; ++c) out[at + c] = r ? (*r)[nk + c] : TORBVariant();
  };
  const auto pairs = [&]() {
    if (!residual) return true;
    current_ = &out;
    const bool ok = Truth(residual->GetValue(true)) == 1;
    current_ = nullptr;
    return ok;
  };
  bool go = true;
  bool placed = false;  // `out` holds the streamed (or left) side's row
  // The receiver may take the row's values away.
  const auto send = [&] {
    go = emit(out);
    if (out.size() != layout_.size()) {
      out.assign(layout_.size(), TORBVariant());
      placed = false;
    }
  };
  // Emits r with NULLs on the other side, but only when r's side is kept by an outer join. placed
  // is cleared because `out` no longer holds the streamed row.
  const auto alone = [&](size_t side, const TORBSQLRow& r) {
    if (!keep[side] || !go) return;
    place(side, &r);
    place(1 - side, nullptr);
    placed = false;
    send();
  };

  // The side with fewer rows is held, item 0 on a tie. Example: counts of 100 and 10 give h = 1
  // and w = 0.
  const size_t h = count(1) < count(0) ? 1 : 0, w = 1 - h;
  auto first = std::make_unique<TORBRowSorter>(sortKeys, false, raise, MemoryOnly());
  readSide(h, *first);
  // No runs written means the held side fit in memory; its rows come back in key order into
  // `held`.
  if (first->RunsWritten() == 0) {
    std::vector<TORBSQLRow> held;
    for (TORBSQLRow r; first->Next(r);) held.push_back(std::move(r));
    first.reset();
    std::vector<bool> matched(held.size(), false);
    std::unordered_map<std::string, std::pair<size_t, size_t>> ranges;
    std::string value;
    // This sorter receives no rows. It serves only for its Compare on keyed rows.
    TORBRowSorter order(sortKeys, false, raise, MemoryOnly());
    const auto stream = [&](TORBSQLRow& itemRow) {
      TORBSQLRow r = keyed(w, itemRow);
      size_t lo = 0, hi = 0;
      if (!hasNull(r)) {
        // The cache key is, for each key column, a type byte, a 4-byte length and the raw bytes.
        // The length keeps multi-column keys apart: ("ab","c") and ("a","bc") get different keys.
        value.clear();
        for (size_t k = 0; k < nk; ++k) {
          value += static_cast<char>(r[k].DataType());
          const uint32_t n = static_cast<uint32_t>(r[k].DataSize());
          value.append(reinterpret_cast<const char*>(&n), 4);
          value.append(reinterpret_cast<const char*>(r[k].Data()), n);
        }
        if (const auto it = ranges.find(value); it != ranges.end()) {
          std::tie(lo, hi) = it->second;
        } else {
          // Binary search over the sorted held rows for the first one not less than r, then a
          // linear step over the equal ones.
          lo = static_cast<size_t>(std::partition_point(held.begin(), held.end(),
                                                        [&](const TORBSQLRow& x) { return order.Compare(x, r) < 0; }) -
                                   held.begin());
          hi = lo;
          while (hi < held.size() && order.Compare(held[hi], r) == 0) ++hi;
          if (ranges.size() > 4096) ranges.clear();
          ranges.emplace(value, std::make_pair(lo, hi));
        }
      }
      bool any = false;
      placed = false;
      // The streamed row is placed once, before its first pair; only the held side changes from
      // pair to pair.
      for (size_t i = lo; i < hi && go; ++i) {
        if (!placed) place(w, &r);
        placed = true;
        place(h, &held[i]);
        if (!pairs()) continue;
        any = true;
        matched[i] = true;
        send();
      }
      // A streamed row with no passing pair, including a NULL-key row (lo = hi = 0), goes out
      // alone if its side is kept.
      if (!any) alone(w, r);
      return go;
    };
    TFromItem& item = items_[w];
    if (item.Table) {
      const std::vector<bool> wanted = Wanted(w);
      TORBSQLRow row;
      item.Table->ForEachRow(row, &wanted, [&] { return stream(row); });
      item.Table.reset();
    } else {
      for (TORBSQLRow& row : item.Rows.Rows)
        if (!stream(row)) break;
      std::vector<TORBSQLRow>().swap(item.Rows.Rows);
    }
    // Held rows that no streamed row matched go out alone, and only when the held side is kept.
    for (size_t i = 0; i < held.size() && go; ++i)
      if (!matched[i]) alone(h, held[i]);
    return;
  }
  // Neither side fits: both sorted, then merged.
  auto second = std::make_unique<TORBRowSorter>(sortKeys, false, raise, MemoryOnly());
  readSide(w, *second);
  // Whichever side was read first, `left` is always item 0's sorter and `right` item 1's.
  TORBRowSorter& left = h == 0 ? *first : *second;
  TORBRowSorter& right = h == 0 ? *second : *first;
  TORBSQLRow l, r;
  bool haveL = left.Next(l), haveR = right.Next(r);
  std::vector<TORBSQLRow> run;
  std::vector<bool> matched;
  while ((haveL || haveR) && go) {
    // Rows with NULL keys are passed on alone, wherever the sort put them, because they never
    // match.
    if (haveL && hasNull(l)) {
      alone(0, l);
      haveL = left.Next(l);
      continue;
    }
    if (haveR && hasNull(r)) {
      alone(1, r);
      haveR = right.Next(r);
      continue;
    }
    // An exhausted side compares as greater, so the other side drains through alone().
    const int c = !haveL ? 1 : !haveR ? -1 : left.Compare(l, r);
    if (c < 0) {
      alone(0, l);
      haveL = left.Next(l);
    } else if (c > 0) {
      alone(1, r);
      haveR = right.Next(r);
    } else {
      // The right rows of this key, held while the left ones pass.
      run.clear();
      run.push_back(std::move(r));
      while ((haveR = right.Next(r)) && right.Compare(r, run[0]) == 0) run.push_back(std::move(r));
      matched.assign(run.size(), false);
      // Each left row of this key is paired with every held right row of the run. A left row with
      // no passing pair goes out alone if the left side is kept.
      while (haveL && go && left.Compare(l, run[0]) == 0) {
        bool any = false;
        placed = false;
        for (size_t i = 0; i < run.size() && go; ++i) {
          if (!placed) place(0, &l);
          placed = true;
          place(1, &run[i]);
          if (!pairs()) continue;
          any = true;
          matched[i] = true;
          send();
        }
        if (!any) alone(0, l);
        haveL = left.Next(l);
      }
      // Right rows of the run that no left row matched go out alone if the right side is kept.
      for (size_t i = 0; i < run.size() && go; ++i)
        if (!matched[i]) alone(1, run[i]);
    }
  }
}

// Rows come from one of three places: a single base table scanned with ScanRows, a spillable
// two-item equality join, or every item read and joined in memory.
void TSelectRun::Produce(const std::function<bool(TORBSQLRow&)>& fn) {
  const auto where = [&](TORBSQLRow& r) {
    current_ = &r;
    // A row that fails the remaining WHERE answers true, so the reading goes on.
    if (s_.Where && s_.Where->Root() && Truth(s_.Where->GetValue(true)) != 1) return true;
    return fn(r);
  };
  if (items_.size() == 1 && items_[0].Table) {
    const std::vector<bool> wanted = Wanted(0);
    TORBSQLRow row;
    items_[0].Table->ScanRows(row, &wanted, [&] { return where(row); });
    items_[0].Table.reset();
  } else if (JoinSpillable()) {
    JoinBySort(where);
  } else {
    for (size_t i = 0; i < items_.size(); ++i) ReadItem(i);
    std::vector<TORBSQLRow> rows = JoinAll();
    for (TORBSQLRow& r : rows)
      if (!where(r)) break;
  }
  current_ = nullptr;
}

// Fields outside aggregates, bound to this SELECT's tables.
void PlainFields(const TORBExprNode& n, std::vector<const TORBExprNodeField*>& out) {
  // The walk does not descend into aggregates, so SUM(x) adds no x. Outer fields are collected
  // too, and callers skip them because LayoutColumnOf returns -1.
  if (dynamic_cast<const TORBExprNodeAggregated*>(&n)) return;
  if (auto* f = dynamic_cast<const TORBExprNodeField*>(&n)) {
    out.push_back(f);
    return;
  }
  for (auto& c : n.Children) PlainFields(*c, out);
}

TORBSQLRowSet TSelectRun::Run(const std::vector<TORBSortSpecification>* orderBy) {
  OpenItems();
  MakeSources();
  std::vector<TORBRecordSource*> own;
  for (auto& s : sources_) own.push_back(s.get());
  // Holds this SELECT's sources in the context's scope for as long as Run runs.
  TORBSQLScopeGuard scope(ctx_, own);
  // Set before BindWhere, which reads it to decide whether to push the WHERE now.
  whereHeld_ = MayWalkUnderWhere(orderBy);
  BindWhere();
  // Runs after BindWhere, so a comma join takes its keys from a WHERE that is bound and already
  // stripped of pushed parts.
  PrepareJoins();
  // Where an index may serve the statement, reading waits until the select
  // list is known.
  const bool indexMayServe = IndexMayServe();
  // One table's rows may also go one by one into the select list.
  const bool mayStream = items_.size() == 1 && items_[0].Table && OrderFree();
  // Filled only when a two-item index join feeds grouping; the grouping path later reads from it.
  std::vector<TORBSQLRow> rows;  // joined through an index, for grouping

  // The select list: each output column is a copy of a layout column or an
  // expression.
  struct TOut {
    TORBSQLColumn Column;
    // The layout column copied, or -1 when Expression is evaluated instead.
    int Layout = -1;
    TORBExpression* Expression = nullptr;
  };
  std::vector<TOut> outs;
  const size_t last = items_.size();
  for (TORBSelectListItem& item : s_.Items) {
    // T.* matches by the layout's Table name and plain * takes every column. A T.* that matches
    // nothing is error 10305.
    if (item.AllColumns) {
      bool any = false;
      for (size_t c = 0; c < layout_.size(); ++c) {
        if (!item.TableName.empty() && !SameName(layout_[c].Table, item.TableName)) continue;
        TOut o;
        o.Column = layout_[c];
        o.Layout = static_cast<int>(c);
        outs.push_back(std::move(o));
        any = true;
      }
      if (!any && !item.TableName.empty())
        throw EORBException::Fmt(10305, "Cannot find field %s", item.TableName + ".*");
      continue;
    }
    TORBExpression& e = *item.Expression;
    auto* field = dynamic_cast<TORBExprNodeField*>(e.Root());
    // A failed bind drops the tree: the name is taken first.
    const std::string fieldText =
        !field ? std::string() : field->TableName.empty() ? field->FieldName : field->TableName + "." + field->FieldName;
    try {
      e.Bind(BindList(last));
    } catch (const EORBException& ex) {
      if (field && IsFieldNotFound(ex)) throw EORBException::Fmt(10305, "Cannot find field %s", fieldText);
      throw;
    }
    TOut o;
    // A bare field of this SELECT's tables copies its layout column, keeping its metadata and
    // taking the alias as its name. Outer fields and all other expressions are evaluated.
    const int col = field ? LayoutColumnOf(*field) : -1;
    if (col >= 0) {
      o.Column = layout_[static_cast<size_t>(col)];
      o.Layout = col;
      if (!item.Alias.empty()) o.Column.Name = item.Alias;
    } else {
      o.Expression = &e;
      o.Column.Name = item.Alias.empty() ? ExprName() : item.Alias;
      try {
        o.Column.Type = e.Root()->GetDataType();
        o.Column.Size = e.Root()->GetDataSize();
      } catch (const EORBException&) {
        // The type stays open until FitColumns looks at the values.
        o.Column.Type = stNone;  // decided by the values
      }
      o.Column.Declared = 0;
    }
    outs.push_back(std::move(o));
  }
  if (s_.Items.empty()) throw EORBException::Fmt(30605, "Expression expected, but '%s' found at line %d, column %d", "", 0, 0);

  // Grouping applies when there is a GROUP BY or HAVING, or when any select expression is
  // aggregated. For example, SELECT COUNT(*) FROM t forms a single group.
  bool grouping = !s_.GroupBy.empty() || (s_.Having && s_.Having->Root());
  for (TOut& o : outs)
    if (o.Expression && o.Expression->Root()->IsAggregated()) grouping = true;

  // Group columns: layout columns, or select expressions named by their alias.
  std::vector<int> groupLayout;
  std::vector<TORBExpression*> groupExpr;
  if (grouping) {
    for (size_t g = 0; g < s_.GroupBy.size(); ++g) {
      const TORBFieldName& name = s_.GroupBy[g];
      // A temporary field node is bound against each source in turn. A source found means the name
      // is a layout column.
      TORBExprNodeField probe(name.Table, name.Field);
      for (const auto& src : sources_) probe.BindToSource(src.get());
      const int col = probe.Source ? LayoutColumnOf(probe) : -1;
      if (col >= 0) {
        groupLayout.push_back(col);
        groupExpr.push_back(nullptr);
        continue;
      }
      // Otherwise a GROUP BY name without a table must equal the name of a non-aggregated select
      // expression. When several match, the last one wins.
      TORBExpression* aliased = nullptr;
      if (name.Table.empty())
        for (TOut& o : outs)
          if (o.Expression && SameName(o.Column.Name, name.Field) && !o.Expression->Root()->IsAggregated())
            aliased = o.Expression;
      if (!aliased)
        throw EORBException::Fmt(20245,
                                 "Invalid field for GROUP BY. Table name = '%s', FieldName = '%s', i = %d, FieldExists "
                                 "= %d",
                                 name.Table, name.Field, static_cast<int64_t>(g), 0);
      groupLayout.push_back(-1);
      groupExpr.push_back(aliased);
    }
    const auto isGroupColumn = [&](int col) {
      return std::find(groupLayout.begin(), groupLayout.end(), col) != groupLayout.end();
    };
    // A copied layout column must be a group column. A non-aggregated expression must be a group
    // expression or use only group columns outside its aggregates.
    for (TOut& o : outs) {
      if (o.Layout >= 0) {
        if (!isGroupColumn(o.Layout))
          throw EORBException::Fmt(10342,
                                   "Field is not included in GROUP BY list. Table name = '%s', Field name = '%s', "
                                   "FieldNo = %d, Found field name = '%s'",
                                   layout_[static_cast<size_t>(o.Layout)].Table, layout_[static_cast<size_t>(o.Layout)].Name,
                                   static_cast<int64_t>(o.Layout), o.Column.Name);
        continue;
      }
      if (std::find(groupExpr.begin(), groupExpr.end(), o.Expression) != groupExpr.end()) continue;
      std::vector<const TORBExprNodeField*> fields;
      PlainFields(*o.Expression->Root(), fields);
      for (const TORBExprNodeField* f : fields) {
        const int col = LayoutColumnOf(*f);
        if (col >= 0 && !isGroupColumn(col))
          throw EORBException::Fmt(20269,
                                   "Expression (Name=\"%s\", DisplayName=\"%s\") cannot be used with GROUP BY. Possibly "
                                   "expression is not aggregate, but it uses fields not included into group fields",
                                   o.Column.Name, o.Column.Name);
      }
    }
    // HAVING is bound here, and its fields outside aggregates must be group columns.
    if (s_.Having && s_.Having->Root()) {
      try {
        Bind(*s_.Having, last);
      } catch (const EORBException& e) {
        if (IsFieldNotFound(e)) throw EORBException("Having condition is not applicable", 20244);
        throw;
      }
      std::vector<const TORBExprNodeField*> fields;
      PlainFields(*s_.Having->Root(), fields);
      for (const TORBExprNodeField* f : fields) {
        const int col = LayoutColumnOf(*f);
        if (col >= 0 && !isGroupColumn(col)) throw EORBException("Having condition is not applicable", 20244);
      }
    }
  }

  // Columns ORDER BY names that the list lacks: group columns, hidden.
  TORBSQLRowSet result;
  for (TOut& o : outs) result.Columns.push_back(o.Column);
  // Names are made unique before ORDER BY is resolved, so ORDER BY sees the suffixed names.
  MakeColumnNamesUnique(result.Columns);
  const size_t visible = result.Columns.size();
  std::vector<TSortKey> sortKeys;
  if (orderBy && !orderBy->empty()) {
    std::function<int(const TORBSortSpecification&)> hidden;
    // Only under grouping can ORDER BY name a group column missing from the list. It is appended
    // to outs and result.Columns past `visible`, used as a sort key, and cut off at the end.
    if (grouping)
      hidden = [&](const TORBSortSpecification& s) -> int {
        TORBExprNodeField probe(s.TableName, s.FieldName);
        for (const auto& src : sources_) probe.BindToSource(src.get());
        const int col = probe.Source ? LayoutColumnOf(probe) : -1;
        if (col < 0 || std::find(groupLayout.begin(), groupLayout.end(), col) == groupLayout.end()) return -1;
        TOut o;
        o.Column = layout_[static_cast<size_t>(col)];
        o.Layout = col;
        outs.push_back(o);
        result.Columns.push_back(o.Column);
        return static_cast<int>(result.Columns.size() - 1);
      };
    sortKeys = ResolveOrderBy(*orderBy, result.Columns, visible, hidden);
  }

  // Values are assigned in place: a row the sorter copied keeps its storage.
  const auto project = [&](TORBSQLRow& out) {
    out.resize(outs.size());
    for (size_t i = 0; i < outs.size(); ++i) {
      const TOut& o = outs[i];
      if (o.Layout >= 0) {
        out[i] = current_ ? (*current_)[static_cast<size_t>(o.Layout)] : TORBVariant(o.Column.Type);
      } else {
        out[i] = o.Expression->GetValue(true);
      }
    }
  };

  // The aggregated select expressions and HAVING are initialised and accumulated together per
  // group.
  std::vector<TORBExpression*> accumulated;
  for (TOut& o : outs)
    if (o.Expression && o.Expression->Root()->IsAggregated()) accumulated.push_back(o.Expression);
  if (s_.Having && s_.Having->Root()) accumulated.push_back(s_.Having.get());
  const auto compareGroups = [&](const TORBVariant& a, const TORBVariant& b) {
    try {
      return CompareForOrder(a, b);
    } catch (const EORBException& e) {
      const std::string name = groupLayout.empty() || groupLayout[0] < 0 ? std::string()
                                                                          : layout_[static_cast<size_t>(groupLayout[0])].Name;
      throw EORBException::Fmt(10340, "Cannot compare values for fields: %s, %s. Error: %s", name, name, e.Text());
    }
  };

  // An index may give the rows in ORDER BY order (TOP then stops early),
  // duplicates or groups together, or one side of an equality join in key
  // order. Rows that no grouping needs all at once go one by one through
  // WHERE into the select list.
  bool served = false, joined = false, sorted = false, distinctRuns = false;
  // The number of distinct layout columns; a scan lead at least this long means the row repeats
  // the last kept one.
  size_t distinctWidth = 0;
  // When set, consume stops the reading once this many rows have been delivered.
  int64_t limit = -1;  // rows enough for TOP
  // The last delivered row, compared with each new row while distinctRuns holds.
  TORBSQLRow lastKept;
  // Where the select list's rows go: straight into the result, or, when
  // DISTINCT or ORDER BY is still to be done, through a sorter within the
  // memory budget (TOP with ORDER BY alone keeps a bounded heap). Decided
  // at the first row, once the index paths have said what they give.
  enum { dUndecided, dDirect, dSorter, dTop, dHeld } mode = dUndecided;
  std::unique_ptr<TORBRowSorter> sorter;
  std::unique_ptr<TORBTopRows> top;
  // The rows TOP needs before skipping: the count plus first-1. Example: TOP 5 starting at row 3
  // needs 7 rows, and ApplyTop later drops the first 2.
  const int64_t topRows = s_.TopCount < 0 ? -1 : s_.TopCount + (s_.TopFirst > 1 ? s_.TopFirst - 1 : 0);
  const auto decide = [&] {
    // Index paths set distinctRuns and sorted before the first row, so a row order the index
    // already gave is not redone.
    const bool needDistinct = s_.Distinct && !distinctRuns, needSort = !sortKeys.empty() && !sorted;
    const bool hiddenKey = std::any_of(sortKeys.begin(), sortKeys.end(), [&](const TSortKey& k) { return k.Column >= visible; });
    std::vector<TORBSortKey> keys;
    // DISTINCT sorts too: by ORDER BY first even when an index gave that
    // order, or its own sort would undo it.
    if (needSort || needDistinct)
      for (const TSortKey& k : sortKeys) keys.push_back({k.Column, k.Descending});
    const std::string first = result.Columns.empty() ? std::string() : result.Columns[0].Name;
    if (!needDistinct && !needSort) {
      mode = dDirect;
    } else if (needDistinct && hiddenKey) {
      mode = dHeld;  // distinct on what is shown, sorted on more: in memory
    } else if (!needDistinct && topRows >= 0) {
      mode = dTop;
      top = std::make_unique<TORBTopRows>(keys, static_cast<size_t>(topRows), [](const EORBException& e) {
        throw EORBException::Fmt(30700, "Cannot compare values for fields: %s, %s. Error: %s", "ORDER BY", "ORDER BY",
                                 e.Text());
      });
    } else {
      mode = dSorter;
      // DISTINCT: every shown column is a key, so equal rows meet.
      if (needDistinct)
        for (size_t c = 0; c < visible; ++c)
          if (std::none_of(keys.begin(), keys.end(), [&](const TORBSortKey& k) { return k.Column == c; }))
            keys.push_back({c, false});
      // Comparison failures are reported as 10335 under DISTINCT, and as 30700 otherwise.
      sorter = std::make_unique<TORBRowSorter>(keys, needDistinct, [needDistinct, first](const EORBException& e) {
        if (needDistinct) throw EORBException::Fmt(10335, "Cannot compare values for fields: %s, %s. Error: %s", first, first, e.Text());
        throw EORBException::Fmt(30700, "Cannot compare values for fields: %s, %s. Error: %s", "ORDER BY", "ORDER BY",
                                 e.Text());
      }, MemoryOnly());
    }
  };
  size_t delivered = 0;
  // The output mode is decided at the first delivered row; if no row is ever delivered, mode stays
  // undecided.
  const auto deliver = [&](TORBSQLRow&& out) {
    if (mode == dUndecided) decide();
    ++delivered;
    if (mode == dSorter) sorter->Add(out);  // copies: `out` may be used again
    else if (mode == dTop) top->Add(std::move(out));
    else result.Rows.push_back(std::move(out));
  };
  TORBSQLRow spare;  // a select-list row whose storage a sorter leaves
  // equalLead is the number of leading index values a row shares with the previous one, as
  // reported by the scan. With distinctRuns, a row whose lead covers all distinct columns is
  // dropped before projecting.
  const auto consume = [&](TORBSQLRow& r, size_t equalLead) {
    current_ = &r;
    if (s_.Where && s_.Where->Root() && Truth(s_.Where->GetValue(true)) != 1) return true;
    if (distinctRuns && delivered > 0 && equalLead >= distinctWidth) return true;
    TORBSQLRow& out = spare;
    project(out);
    if (distinctRuns) {
      // Rows the lead could not settle are compared on their projected visible values.
      if (delivered > 0 && CompareRows(lastKept, out, visible) == 0) return true;
      lastKept = out;
    }
    deliver(std::move(out));
    // Returning false stops the scan once `limit` rows are delivered.
    return limit < 0 || static_cast<int64_t>(delivered) < limit;
  };
  if (indexMayServe && items_.size() == 1) {
    TORBSQLTable& table = *items_[0].Table;
    const std::vector<bool> wanted = Wanted(0);
    TORBSQLRow row(items_[0].Rows.Columns.size());
    if (!grouping) {
      // An index order is sought only when every sort key is a plain layout column. One expression
      // key clears the list.
      std::vector<std::pair<size_t, bool>> order;
      for (const TSortKey& k : sortKeys) {
        if (outs[k.Column].Layout < 0) {
          order.clear();
          break;
        }
        order.emplace_back(static_cast<size_t>(outs[k.Column].Layout), k.Descending);
      }
      std::vector<size_t> distinct;
      // DISTINCT can use an index only when every shown column is a plain layout column.
      // `distinct` collects those columns without repeats.
      bool plain = s_.Distinct;
      for (size_t c = 0; c < visible && plain; ++c) {
        plain = outs[c].Layout >= 0;
        if (plain && std::find(distinct.begin(), distinct.end(), static_cast<size_t>(outs[c].Layout)) == distinct.end())
          distinct.push_back(static_cast<size_t>(outs[c].Layout));
      }
      // An index is sought only when every sort key made it into `order`; with no ORDER BY both
      // are empty.
      int index = order.size() == sortKeys.size() ? IndexForOrder(table, order, wanted) : -1;
      // Under a WHERE the walk tests each row; runs of duplicates are not
      // taken, for a refused row may stand between equal ones.
      TORBSQLKeyRange range;
      // With the WHERE held back, the key range from its conditions bounds the walk, and
      // WalkUnderWhere may refuse it.
      if (whereHeld_ && index >= 0) {
        range = KeyRangeFor(table, index, ItemConditions(0));
        if (!WalkUnderWhere(0, index, range, s_.TopCount >= 0)) index = -1;
      }
      sorted = index >= 0;
      if (plain && sorted && !whereHeld_) {
        distinctRuns = IndexLeadsWith(table, index, distinct);
      } else if (plain && !whereHeld_) {
        index = IndexForGroups(table, distinct, wanted);
        distinctRuns = index >= 0;
      }
      distinctWidth = distinct.size();
      // TOP can stop the walk only when the index gives the ORDER BY and any DISTINCT is settled
      // by runs.
      if (sorted && (!s_.Distinct || distinctRuns) && s_.TopCount >= 0)
        limit = s_.TopCount + (s_.TopFirst > 1 ? s_.TopFirst - 1 : 0);
      if (index >= 0) {
        TORBSQLIndexScan scan(table, index, wanted);
        // Duplicates are never read: the walk jumps past them.
        if (distinctRuns) scan.SkipRepeats(distinctWidth);
        scan.Bound(range.Low, range.High);
        // With TOP 0 or an empty key range, nothing is read, yet the statement still counts as
        // served.
        if (limit != 0 && !range.Empty) scan.Run(row, 0, [&](size_t equalLead) { return consume(row, equalLead); });
        served = true;
      }
    } else if (!whereHeld_ && !groupLayout.empty() &&
               std::find(groupLayout.begin(), groupLayout.end(), -1) == groupLayout.end()) {
      const std::vector<size_t> fields(groupLayout.begin(), groupLayout.end());
      const int index = IndexForGroups(table, fields, wanted);
      if (index >= 0) {
        // Groups are runs of equal values in key order.
        TORBSQLRow head;
        bool open = false;
        const auto close = [&] {
          current_ = &head;
          if (s_.Having && s_.Having->Root() && Truth(s_.Having->GetValue(true)) != 1) return;
          TORBSQLRow out;
          project(out);
          deliver(std::move(out));
        };
        // A lead covering every group field means the same group without comparing. Otherwise each
        // group value is compared with the group's first row.
        const auto take = [&](size_t equalLead, int64_t entries) {
          bool same = open && equalLead >= fields.size();
          if (open && !same) {
            same = true;
            for (size_t f : fields)
              if (compareGroups(head[f], row[f]) != crEqual) same = false;
          }
          if (!same) {
            if (open) close();
            for (TORBExpression* e : accumulated) e->Root()->InitAggregates();
            head = row;
            open = true;
          }
          current_ = &row;
          for (TORBExpression* e : accumulated) {
            // A count above 1 comes from CountRuns and stands for that many equal entries counted
            // at once.
            if (entries == 1) e->Root()->Accumulate();
            else e->Root()->AccumulateTimes(entries);
          }
          return true;
        };
        TORBSQLIndexScan scan(table, index, wanted);
        // Reading nothing but the group values, whole leaves of one group
        // count at once.
        bool groupOnly = true;
        for (size_t f = 0; f < wanted.size(); ++f)
          if (wanted[f] && std::find(fields.begin(), fields.end(), f) == fields.end()) groupOnly = false;
        if (groupOnly) scan.CountRuns(fields.size(), take);
        scan.Run(row, 0, [&](size_t equalLead) { return take(equalLead, 1); });
        if (open) close();
        served = true;
      }
    }
    // A served table is closed. An unserved one stays open for the paths below.
    if (served) items_[0].Table.reset();
  } else if (indexMayServe && items_.size() == 2) {
    size_t walked = 0;
    int index = -1;
    if (JoinIndex(walked, index)) {
      if (!grouping) {
        JoinThroughIndex(walked, index, [&](TORBSQLRow& r) { return consume(r, 0); });
        served = true;
      } else {
        // Under grouping, the joined rows that pass the WHERE are kept in `rows` for the grouping
        // path below.
        JoinThroughIndex(walked, index, [&](TORBSQLRow& r) {
          current_ = &r;
          if (!(s_.Where && s_.Where->Root()) || Truth(s_.Where->GetValue(true)) == 1) rows.push_back(r);
          return true;
        });
        joined = true;
      }
    }
  }
  // The walk was not taken, so the held WHERE now goes to the scan after all.
  if (whereHeld_ && !served) PushWhere();
  if (mayStream && !served && !grouping) {
    // Record by record into the select list; without ORDER BY and DISTINCT
    // TOP stops the reading.
    limit = sortKeys.empty() && !s_.Distinct && s_.TopCount >= 0
                ? s_.TopCount + (s_.TopFirst > 1 ? s_.TopFirst - 1 : 0)
                : -1;
    TORBSQLRow row;
    const std::vector<bool> wanted = Wanted(0);
    // TOP 0 reads nothing. Otherwise each scanned row goes through consume, which may stop at
    // `limit`.
    if (limit != 0) items_[0].Table->ScanRows(row, &wanted, [&] { return consume(row, 0); });
    items_[0].Table.reset();
    served = true;
  }
  if (!served) {
    // The rows one by one: from an index join held for grouping, else read
    // (and joined) now.
    const auto each = [&](const std::function<bool(TORBSQLRow&)>& fn) {
      if (joined) {
        for (TORBSQLRow& r : rows)
          if (!fn(r)) break;
        std::vector<TORBSQLRow>().swap(rows);
      } else {
        Produce(fn);
      }
    };
    if (!grouping) {
      // The reader's row is projected into `spare` and delivered without grouping.
      each([&](TORBSQLRow& r) {
        current_ = &r;
        project(spare);
        deliver(std::move(spare));
        return true;
      });
    } else if (groupLayout.empty()) {
      // One group, even of no rows: accumulated as the rows pass.
      for (TORBExpression* e : accumulated) e->Root()->InitAggregates();
      TORBSQLRow head;
      bool any = false;
      each([&](TORBSQLRow& r) {
        if (!any) head = r;
        any = true;
        current_ = &r;
        for (TORBExpression* e : accumulated) e->Root()->Accumulate();
        return true;
      });
      // With no rows, current_ is null, so layout outputs become typed NULLs and the aggregates
      // report on no input.
      current_ = any ? &head : nullptr;
      if (!(s_.Having && s_.Having->Root() && Truth(s_.Having->GetValue(true)) != 1)) {
        TORBSQLRow out;
        project(out);
        deliver(std::move(out));
      }
    } else {
      // Rows sorted by their group values within the memory budget; each
      // run of equal values is a group, NULLs one of them. Group columns of
      // the layout sort in place; expressions' values go after the row.
      const size_t width = layout_.size();
      // Layout group columns sort in place. Expression group values get positions after the full
      // row, in GROUP BY order.
      std::vector<TORBSortKey> keys;
      size_t extra = 0;
      for (size_t g = 0; g < groupLayout.size(); ++g)
        keys.push_back({groupLayout[g] >= 0 ? static_cast<size_t>(groupLayout[g]) : width + extra++, false});
      TORBRowSorter groups(keys, false, [&](const EORBException& e) {
        const std::string name =
            groupLayout[0] < 0 ? std::string() : layout_[static_cast<size_t>(groupLayout[0])].Name;
        throw EORBException::Fmt(10340, "Cannot compare values for fields: %s, %s. Error: %s", name, name, e.Text());
      }, MemoryOnly());
      // When every group value is a layout column, full-width rows are copied straight into the
      // sorter.
      const bool plainGroups = std::find(groupLayout.begin(), groupLayout.end(), -1) == groupLayout.end();
      each([&](TORBSQLRow& r) {
        // The sorter copies the row: the reader's storage stays for the next.
        if (plainGroups && r.size() == width) {
          groups.Add(r);
          return true;
        }
        // A row that needs expression keys is taken over, sized to full width, and extended with
        // each expression's value.
        TORBSQLRow keyed = std::move(r);
        keyed.resize(width);
        current_ = &keyed;
        for (size_t g = 0; g < groupLayout.size(); ++g)
          if (groupLayout[g] < 0) keyed.push_back(groupExpr[g]->GetValue(true));
        current_ = nullptr;
        groups.Add(std::move(keyed));
        return true;
      });
      TORBSQLRow head, r;
      bool open = false;
      const auto close = [&] {
        current_ = &head;
        if (s_.Having && s_.Having->Root() && Truth(s_.Having->GetValue(true)) != 1) return;
        TORBSQLRow out;
        project(out);
        deliver(std::move(out));
      };
      // The sorter tells where the keys change: the groups' ends.
      for (bool same = false; groups.Next(r, &same);) {
        if (!open || !same) {
          if (open) close();
          for (TORBExpression* e : accumulated) e->Root()->InitAggregates();
          head = r;
          open = true;
        }
        current_ = &r;
        for (TORBExpression* e : accumulated) e->Root()->Accumulate();
      }
      if (open) close();
    }
  }
  current_ = nullptr;

  // Only the rows TOP needs are taken from the sorter; ApplyTop then skips the leading ones.
  if (mode == dSorter) {
    for (TORBSQLRow r; (topRows < 0 || static_cast<int64_t>(result.Rows.size()) < topRows) && sorter->Next(r);)
      result.Rows.push_back(std::move(r));
    sorter.reset();
  } else if (mode == dTop) {
    result.Rows = top->Take();
  } else if (mode == dHeld) {
    // The rows are deduplicated on the visible columns first, then sorted with the hidden keys.
    RemoveDuplicates(result.Rows, visible, result.Columns);
    SortRows(result.Rows, sortKeys);
  }
  // Applied in every mode, after any sort, so first/count count in final order.
  ApplyTop(result.Rows, s_.TopCount, s_.TopFirst);
  // The hidden sort columns are dropped from both the column list and every row.
  result.Columns.resize(visible);
  for (TORBSQLRow& r : result.Rows) r.resize(visible);
  FitColumns(result, visible);
  // SELECT ... INTO writes the finished, trimmed result.
  if (s_.HasInto) ctx_.WriteIntoTable(s_.Into, result);
  return result;
}

// ---- set operations -------------------------------------------------------------------------

TORBSQLRowSet Combine(TORBSQLQueryExpr& q, TORBSQLRowSet left, TORBSQLRowSet right) {
  // Pairs of column indices, left then right, that make up the combined row.
  std::vector<std::pair<size_t, size_t>> pairs;
  const auto find = [](const std::vector<TORBSQLColumn>& cols, const std::string& name) -> int {
    for (size_t i = 0; i < cols.size(); ++i)
      if (SameName(cols[i].Name, name)) return static_cast<int>(i);
    return -1;
  };
  // BY names columns that must exist on both sides; the output follows their order.
  if (!q.By.empty()) {
    for (const std::string& name : q.By) {
      const int l = find(left.Columns, name), r = find(right.Columns, name);
      if (l < 0 || r < 0) throw EORBException::Fmt(10305, "Cannot find field %s", name);
      pairs.emplace_back(l, r);
    }
  } else if (q.Corresponding) {
    // CORRESPONDING pairs every left column with the right column of the same name, in left order.
    // At least one pair must exist.
    for (size_t l = 0; l < left.Columns.size(); ++l) {
      const int r = find(right.Columns, left.Columns[l].Name);
      if (r >= 0) pairs.emplace_back(l, r);
    }
    if (pairs.empty()) throw EORBException::Fmt(10339, "Empty field list, item count = %d", 0);
  } else {
    // Otherwise columns pair by position, and both sides must have the same count.
    if (left.Columns.size() != right.Columns.size())
      throw EORBException::Fmt(10338, "Error - different lists length. L1 = %d, L2 = %d",
                               static_cast<int64_t>(left.Columns.size()), static_cast<int64_t>(right.Columns.size()));
    for (size_t i = 0; i < left.Columns.size(); ++i) pairs.emplace_back(i, i);
  }
  // Each column takes the type both arms fit in and the larger size.
  TORBSQLRowSet out;
  std::vector<uint8_t> types;
  for (auto [l, r] : pairs) {
    TORBSQLColumn c = left.Columns[l];
    const TORBSQLColumn& rc = right.Columns[r];
    // Different types take their common type or raise 10335. Differing Declared values reset
    // Declared to 0.
    if (c.Type != rc.Type) {
      const uint8_t t = TORBVariant::CommonType(TORBVariant(c.Type), TORBVariant(rc.Type), false);
      if (!t)
        throw EORBException::Fmt(10335, "Cannot compare values for fields: %s, %s. Error: %s", c.Name, rc.Name,
                                 "Cannot compare Incompatible DataTypes: '" + StorageTypeName(c.Type) + "' and '" +
                                     StorageTypeName(rc.Type) + "'");
      c.Type = t;
      c.Declared = 0;
    } else if (c.Declared != rc.Declared) {
      c.Declared = 0;
    }
    c.Size = std::max(c.Size, rc.Size);
    // Field is cleared, so ORDER BY over a combined result matches output names only.
    c.Field.clear();
    types.push_back(c.Type);
    out.Columns.push_back(std::move(c));
  }
  // Each side's paired values are moved into new rows. NULLs get the column's type, and other
  // values are cast when their type differs.
  const auto convert = [&](TORBSQLRowSet& set, bool isLeft) {
    std::vector<TORBSQLRow> rows;
    for (TORBSQLRow& r : set.Rows) {
      TORBSQLRow row;
      for (size_t p = 0; p < pairs.size(); ++p) {
        TORBVariant v = std::move(r[isLeft ? pairs[p].first : pairs[p].second]);
        if (v.IsNull()) v.SetNull(types[p]);
        else if (v.DataType() != types[p]) v.CastTo(types[p]);
        row.push_back(std::move(v));
      }
      rows.push_back(std::move(row));
    }
    return rows;
  };
  std::vector<TORBSQLRow> l = convert(left, true), r = convert(right, false);
  const size_t w = pairs.size();
  if (q.Operation == soUnion) {
    out.Rows = std::move(l);
    for (TORBSQLRow& row : r) out.Rows.push_back(std::move(row));
    // UNION without ALL removes duplicates, keeping the first occurrence, so left rows come before
    // right ones.
    if (!q.All) RemoveDuplicates(out.Rows, w, out.Columns);
  } else if (q.Operation == soIntersect || q.Operation == soExcept) {
    // Without ALL, each side is deduplicated first, so each distinct value meets at most one
    // partner.
    if (!q.All) {
      RemoveDuplicates(l, w, out.Columns);
      RemoveDuplicates(r, w, out.Columns);
    }
    // Each right row cancels or matches at most one left row.
    const std::vector<size_t> ro = SortedOrder(r, w, 10335, out.Columns);
    std::vector<bool> used(r.size(), false);
    for (TORBSQLRow& row : l) {
      // Binary search for the first right row not less than the left row.
      size_t lo = 0, hi = ro.size();
      while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (CompareRows(r[ro[mid]], row, w) < 0) lo = mid + 1;
        else hi = mid;
      }
      bool matched = false;
      for (size_t i = lo; i < ro.size() && CompareRows(r[ro[i]], row, w) == 0; ++i)
        if (!used[ro[i]]) {
          used[ro[i]] = true;
          matched = true;
          break;
        }
      // Example with ALL: left 1, 1, 1 and right 1, 1. INTERSECT keeps two rows and EXCEPT keeps
      // one, since the third left row finds no unused right row.
      if (matched == (q.Operation == soIntersect)) out.Rows.push_back(std::move(row));
    }
  } else {
    throw EORBException::Fmt(10336, "Invalid union type = %d", static_cast<int64_t>(q.Operation));
  }
  FitColumns(out, out.Columns.size());
  return out;
}

}  // namespace

// A SELECT receives the ORDER BY directly. A set operation runs both arms without ORDER BY,
// combines them, and sorts by result columns, with no hidden-column lookup.
TORBSQLRowSet TORBSQLContext::RunQuery(TORBSQLQueryExpr& q, const std::vector<TORBSortSpecification>* orderBy) {
  if (q.Select) return TSelectRun(*this, *q.Select).Run(orderBy);
  TORBSQLRowSet left = RunQuery(*q.Left, nullptr);
  TORBSQLRowSet right = RunQuery(*q.Right, nullptr);
  TORBSQLRowSet out = Combine(q, std::move(left), std::move(right));
  if (orderBy && !orderBy->empty()) SortRows(out.Rows, ResolveOrderBy(*orderBy, out.Columns, out.Columns.size(), {}));
  return out;
}

void TORBSQLUnion::Execute(TORBSQLContext& ctx) {
  // Runs the whole query with its ORDER BY and stores the rows as the context's result.
  ctx.Result = std::make_unique<TORBSQLRowSet>(ctx.RunQuery(*Query, &OrderBy));
}

}  // namespace orb
