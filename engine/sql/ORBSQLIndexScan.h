// A SELECT's table read through one of its indexes: rows in key order,
// values taken from the keys where they hold them whole, else from the
// record; and the choice of an index for an order, a group or a join key.
#pragma once
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "sql/ORBSQLEngine.h"
#include "tables/ORBRecordFilter.h"

namespace orb {

class TORBSQLIndexScan {
 public:
  // `wanted`: the fields the statement reads; the others stay NULL.
  TORBSQLIndexScan(TORBSQLTable& table, int index, std::vector<bool> wanted);

  // Every entry's row into target[offset ..] (the table's fields in order);
  // fn(equalLead) answers whether to go on. equalLead counts the leading key
  // columns known to hold the previous entry's values. When `accept` is
  // given, it sees the values the key holds first (the first key column's
  // among them when its argument is true) and answers whether fn needs the
  // entry at all; its answer must depend on that first value alone, for the
  // entries that repeat a refused one's are passed over unread. Out of key order, rows whose values need their records
  // come later, in batches read in record order (equalLead is then 0).
  void Run(TORBSQLRow& target, size_t offset, const std::function<bool(size_t equalLead)>& fn,
           const std::function<bool(bool leadKnown)>& accept = {}, bool keyOrder = true);
  // In key order, entries equal to one fn saw on the first `columns` key
  // columns are passed over (their rows are not read).
  void SkipRepeats(size_t columns) { skip_ = columns; }
  // In key order, without `accept` or skipping: a run of entries that share
  // the first `columns` key columns (held whole) may come as one call,
  // run(equalLead, entries), the row holding the run's values of the fields
  // those columns hold. Only for statements that read no other field.
  void CountRuns(size_t columns, std::function<bool(size_t equalLead, int64_t entries)> run) {
    runColumns_ = columns;
    run_ = std::move(run);
  }
  // Only the entries whose first key column lies between these full keys
  // (key order, both ends included; empty: no bound) are walked: one descent
  // to the lower, and the walk ends past the upper.
  void Bound(std::vector<uint8_t> low, std::vector<uint8_t> high) {
    low_ = std::move(low);
    high_ = std::move(high);
  }

 private:
  TORBSQLTable& table_;
  int index_;
  std::vector<bool> wanted_;
  size_t skip_ = 0;
  size_t runColumns_ = 0;
  std::function<bool(size_t, int64_t)> run_;
  std::vector<uint8_t> low_, high_;
};

// Bounds on an index's first column, in key order and as full keys, that
// hold every record the conditions (AND parts on the table's fields) accept.
struct TORBSQLKeyRange {
  std::vector<uint8_t> Low, High;  // empty: no bound
  bool Empty = false;              // the conditions exclude each other
  bool Bounded() const { return Empty || !Low.empty() || !High.empty(); }
};
TORBSQLKeyRange KeyRangeFor(TORBSQLTable& table, int index, const std::vector<TORBFieldCondition>& conditions);

// Indexes of the table (not temporary ones) that order as the values
// compare: no string column ignores case.
// The index whose leading columns are the fields in this order and
// direction, or -1.
int IndexForOrder(TORBSQLTable& table, const std::vector<std::pair<size_t, bool>>& fields,
                  const std::vector<bool>& wanted);
// The index's first fields.size() columns are these fields in any order.
bool IndexLeadsWith(TORBSQLTable& table, int index, const std::vector<size_t>& fields);
// The index whose first fields.size() columns are these fields in any
// order, or -1: equal values of them arrive together.
int IndexForGroups(TORBSQLTable& table, const std::vector<size_t>& fields, const std::vector<bool>& wanted);

}  // namespace orb
