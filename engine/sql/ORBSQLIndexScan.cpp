// Index scans for SELECT: rows in key order, read from the keys where they
// hold the values whole, and the choice of the index that serves an ORDER
// BY, a grouping or a join key.
#include "sql/ORBSQLIndexScan.h"

#include <algorithm>

#include "orb/ORBExcept.h"
#include "tables/ORBBTreeKeys.h"
#include "tables/ORBMetaData.h"
#include "tables/ORBTableRules.h"
#include "tables/ORBTypes.h"

namespace orb {

TORBSQLIndexScan::TORBSQLIndexScan(TORBSQLTable& table, int index, std::vector<bool> wanted)
    : table_(table), index_(index), wanted_(std::move(wanted)) {}

void TORBSQLIndexScan::Run(TORBSQLRow& target, size_t offset, const std::function<bool(size_t)>& fn) {
  TORBLocalCursor& c = table_.Cursor();
  c.RecordBuffer = table_.Buffer.data();
  const TORBRecordKeyRef& keys = c.IndexKeys(index_);
  const TORBFieldDefs& defs = c.TableFieldDefs();
  const size_t fieldCount = defs.Count(), columns = keys.ColumnCount();
  // The key column that holds each field, if any.
  std::vector<int> keyColumn(fieldCount, -1);
  for (size_t k = columns; k-- > 0;) keyColumn[keys.ColumnField(k)] = static_cast<int>(k);
  std::vector<size_t> read;
  for (size_t f = 0; f < fieldCount; ++f) {
    if (f < wanted_.size() && wanted_[f]) read.push_back(f);
    else table_.SetUnread(f, target[offset + f]);
  }
  // Key values are decoded from a record of their own.
  std::vector<uint8_t> keyRecord(table_.Buffer.size(), 0);
  std::vector<uint8_t> prev(keys.KeySize());
  std::vector<char> known(columns), prevKnown(columns);
  bool first = true;
  c.ScanIndex(index_, [&](const uint8_t* key, TORBRecordID id) {
    bool needRecord = false;
    for (size_t k = 0; k < columns; ++k) known[k] = keys.CopyStoredColumn(key, k, keyRecord.data());
    for (size_t f : read)
      if (keyColumn[f] < 0 || !known[static_cast<size_t>(keyColumn[f])]) needRecord = true;
    if (needRecord && !c.ReadRecordAt(id))
      throw EORBException::Fmt(20145, "Record not found. PageNo=%d, SlotNo=%d", id.PageNo, id.Slot);
    for (size_t f : read) {
      const int k = keyColumn[f];
      if (k >= 0 && known[static_cast<size_t>(k)]) ReadFieldValue(defs, f, keyRecord.data(), target[offset + f]);
      else table_.ReadField(f, target[offset + f]);
    }
    size_t equal = 0;
    if (!first)
      while (equal < columns && known[equal] && prevKnown[equal] && keys.SameStoredColumn(prev.data(), key, equal))
        ++equal;
    first = false;
    std::copy(key, key + keys.KeySize(), prev.begin());
    prevKnown.swap(known);
    return fn(equal);
  });
}

namespace {

// How many of the wanted fields the index holds; indexes that ignore case on
// a string column are never chosen.
int Coverage(const TORBRecordKeyRef& keys, const TORBFieldDefs& defs, const std::vector<bool>& wanted) {
  int n = 0;
  for (size_t k = 0; k < keys.ColumnCount(); ++k) {
    const size_t f = keys.ColumnField(k);
    if (keys.ColumnCaseInsensitive(k) && IsStringStorage(defs[f].BaseFieldType)) return -1;
    if (f < wanted.size() && wanted[f]) ++n;
  }
  return n;
}

// The usable index that fits best (holds the most wanted fields, then has
// the fewest columns), or -1.
int BestIndex(TORBSQLTable& table, const std::vector<bool>& wanted,
              const std::function<bool(const TORBRecordKeyRef&)>& fits) {
  TORBLocalCursor& c = table.Cursor();
  const TORBIndexDefs& defs = c.GetIndexDefs();
  int best = -1, bestCover = -1;
  size_t bestColumns = 0;
  for (size_t i = 0; i < defs.Count(); ++i) {
    if (defs[i].Temporary) continue;
    const TORBRecordKeyRef& keys = c.IndexKeys(static_cast<int>(i));
    const int cover = Coverage(keys, c.TableFieldDefs(), wanted);
    if (cover < 0 || !fits(keys)) continue;
    if (cover > bestCover || (cover == bestCover && keys.ColumnCount() < bestColumns)) {
      best = static_cast<int>(i);
      bestCover = cover;
      bestColumns = keys.ColumnCount();
    }
  }
  return best;
}

}  // namespace

int IndexForOrder(TORBSQLTable& table, const std::vector<std::pair<size_t, bool>>& fields,
                  const std::vector<bool>& wanted) {
  if (fields.empty()) return -1;
  return BestIndex(table, wanted, [&](const TORBRecordKeyRef& keys) {
    if (keys.ColumnCount() < fields.size()) return false;
    for (size_t k = 0; k < fields.size(); ++k)
      if (keys.ColumnField(k) != fields[k].first || keys.ColumnDescending(k) != fields[k].second) return false;
    return true;
  });
}

namespace {

bool LeadsWith(const TORBRecordKeyRef& keys, const std::vector<size_t>& fields) {
  std::vector<size_t> want = fields;
  std::sort(want.begin(), want.end());
  if (want.empty() || std::adjacent_find(want.begin(), want.end()) != want.end() || keys.ColumnCount() < want.size())
    return false;
  std::vector<size_t> lead;
  for (size_t k = 0; k < want.size(); ++k) lead.push_back(keys.ColumnField(k));
  std::sort(lead.begin(), lead.end());
  return lead == want;
}

}  // namespace

bool IndexLeadsWith(TORBSQLTable& table, int index, const std::vector<size_t>& fields) {
  return LeadsWith(table.Cursor().IndexKeys(index), fields);
}

int IndexForGroups(TORBSQLTable& table, const std::vector<size_t>& fields, const std::vector<bool>& wanted) {
  return BestIndex(table, wanted, [&](const TORBRecordKeyRef& keys) { return LeadsWith(keys, fields); });
}

}  // namespace orb
