// Index scans for SELECT: rows in key order, read from the keys where they
// hold the values whole, and the choice of the index that serves an ORDER
// BY, a grouping or a join key.
#include "sql/ORBSQLIndexScan.h"

#include <algorithm>

#include "orb/ORBExcept.h"
#include "tables/ORBBTreeKeys.h"
#include "tables/ORBBTreeRecordIndex.h"
#include "tables/ORBMetaData.h"
#include "tables/ORBTableRules.h"
#include "tables/ORBTypes.h"

namespace orb {

TORBSQLIndexScan::TORBSQLIndexScan(TORBSQLTable& table, int index, std::vector<bool> wanted)
    : table_(table), index_(index), wanted_(std::move(wanted)) {}

void TORBSQLIndexScan::Run(TORBSQLRow& target, size_t offset, const std::function<bool(size_t)>& fn,
                           const std::function<bool(bool)>& accept, bool keyOrder) {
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
  const auto readRecord = [&](TORBRecordID id) {
    if (!c.ReadRecordAt(id))
      throw EORBException::Fmt(20145, "Record not found. PageNo=%d, SlotNo=%d", id.PageNo, id.Slot);
  };
  // Records read out of key order wait here, to be read page by page.
  constexpr size_t kBatch = 1 << 16;
  std::vector<TORBRecordID> pending;
  bool go = true;
  const auto flush = [&] {
    std::sort(pending.begin(), pending.end(),
              [](TORBRecordID a, TORBRecordID b) { return CompareRecordIDs(a, b) < 0; });
    for (size_t i = 0; i < pending.size() && go; ++i) {
      readRecord(pending[i]);
      for (size_t f : read) table_.ReadField(f, target[offset + f]);
      go = fn(0);
    }
    pending.clear();
  };
  // Key values are decoded from a record of their own; a value the previous
  // entry's key gave and this key repeats is kept as it is.
  std::vector<uint8_t> keyRecord(table_.Buffer.size(), 0);
  std::vector<uint8_t> prev(keys.KeySize());
  std::vector<char> whole(columns), prevWhole(columns), fromKey(fieldCount, 0);
  // Only the leading key columns that are read are compared with the
  // previous entry's, and only read columns decoded.
  std::vector<char> compared(columns, 0);
  for (size_t k = 0; k < columns; ++k) {
    const size_t f = keys.ColumnField(k);
    compared[k] = f < wanted_.size() && wanted_[f];
  }
  bool first = true;
  // The key's values into the row; answers how many leading columns repeat
  // the previous key's, and whether some read field needs the record.
  const auto decode = [&](const uint8_t* key, bool& needRecord) {
    size_t equal = 0;
    if (!first)
      while (equal < columns && compared[equal] && prevWhole[equal] && keys.SameStoredColumn(prev.data(), key, equal))
        ++equal;
    for (size_t k = 0; k < columns; ++k) whole[k] = k < equal || (compared[k] && keys.StoredColumnWhole(key, k));
    needRecord = false;
    for (size_t f : read) {
      const int k = keyColumn[f];
      if (k >= 0 && whole[static_cast<size_t>(k)]) {
        if (static_cast<size_t>(k) < equal && fromKey[f]) continue;
        keys.CopyStoredColumn(key, static_cast<size_t>(k), keyRecord.data());
        ReadFieldValue(defs, f, keyRecord.data(), target[offset + f]);
        fromKey[f] = 1;
      } else {
        needRecord = true;
        fromKey[f] = 0;
      }
    }
    first = false;
    std::copy(key, key + keys.KeySize(), prev.begin());
    prevWhole.swap(whole);
    return equal;
  };
  // A leaf whose first and last keys hold the same whole values on the run
  // columns holds only those values: its entries are counted, not read.
  std::function<bool(const uint8_t*, const uint8_t*, int)> wholeLeaf;
  bool runsReadable = runColumns_ > 0 && runColumns_ <= columns && !accept && skip_ == 0 && high_.empty();
  for (size_t f : read)
    if (keyColumn[f] < 0 || static_cast<size_t>(keyColumn[f]) >= runColumns_) runsReadable = false;
  if (runsReadable)
    wholeLeaf = [&](const uint8_t* firstKey, const uint8_t* lastKey, int count) {
      if (!go) return false;
      for (size_t k = 0; k < runColumns_; ++k)
        if (!keys.StoredColumnWhole(firstKey, k) || !keys.SameStoredColumn(firstKey, lastKey, k)) return false;
      bool needRecord = false;
      const size_t equal = decode(firstKey, needRecord);
      if (needRecord) return false;  // not expected: the caller reads run columns only
      std::copy(lastKey, lastKey + keys.KeySize(), prev.begin());
      go = run_(equal, count);
      return true;
    };
  c.ScanIndex(index_, [&](const uint8_t* key, TORBRecordID id) {
    if (!go) return -1;
    // Past the upper bound every later entry is too; a kept prefix that
    // cannot tell goes on.
    if (!high_.empty() && keys.CompareFullToStored(high_.data(), key, 1) < 0) return -1;
    bool needRecord = false;
    const size_t equal = decode(key, needRecord);
    if (accept) {
      const bool leadKnown = columns > 0 && prevWhole[0] != 0;
      // Its answer holds for every entry with this first key value.
      if (!accept(leadKnown)) return leadKnown ? 1 : 0;
    }
    if (needRecord && !keyOrder) {
      pending.push_back(id);
      if (pending.size() >= kBatch) {
        flush();
        std::fill(fromKey.begin(), fromKey.end(), 0);
      }
      return go ? 0 : -1;
    }
    if (needRecord) {
      readRecord(id);
      for (size_t f : read)
        if (!fromKey[f]) table_.ReadField(f, target[offset + f]);
    }
    go = fn(equal);
    return go ? static_cast<int>(skip_) : -1;
  }, wholeLeaf, low_.empty() ? nullptr : low_.data());
  if (go) flush();
}

namespace {

// How many of the wanted fields the index holds; -1 for an index whose
// order may differ from the values' (a string column ignoring case, bytes).
int Coverage(const TORBRecordKeyRef& keys, const TORBFieldDefs& defs, const std::vector<bool>& wanted) {
  int n = 0;
  for (size_t k = 0; k < keys.ColumnCount(); ++k) {
    const size_t f = keys.ColumnField(k);
    const uint8_t t = defs[f].BaseFieldType;
    if (IsStringStorage(t) ? keys.ColumnCaseInsensitive(k)
                           : !(IsNumericStorage(t) || IsDateTimeStorage(t) || t == stLogical))
      return -1;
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

TORBSQLKeyRange KeyRangeFor(TORBSQLTable& table, int index, const std::vector<TORBFieldCondition>& conditions) {
  TORBSQLKeyRange r;
  TORBLocalCursor& c = table.Cursor();
  const TORBRecordKeyRef& keys = c.IndexKeys(index);
  if (keys.ColumnCount() == 0) return r;
  const size_t field = keys.ColumnField(0);
  const uint8_t type = c.TableFieldDefs()[field].BaseFieldType;
  const bool descending = keys.ColumnDescending(0);
  for (const TORBFieldCondition& cond : conditions) {
    if (cond.FieldNo < 0 || static_cast<size_t>(cond.FieldNo) != field || cond.Value.IsNull()) continue;
    // The key orders as the comparison does only for a constant of the
    // column's kind, compared with the column's regard for case.
    const uint8_t vt = cond.Value.DataType();
    const bool sameKind = IsStringStorage(type)    ? IsStringStorage(vt) && cond.Value.AsString().size() > 0
                          : IsNumericStorage(type)  ? IsNumericStorage(vt)
                          : IsDateTimeStorage(type) ? IsDateTimeStorage(vt)
                                                    : false;
    if (!sameKind || cond.CaseInsensitive != keys.ColumnCaseInsensitive(0)) continue;
    std::vector<uint8_t> key;
    try {
      key = keys.FullKeyFromValues({cond.Value});
    } catch (const EORBException&) {
      continue;  // a constant the column cannot hold bounds nothing
    }
    // Both ends are kept inclusive: a constant the conversion rounded stays
    // on the safe side, and the statement's condition still decides.
    const bool lower = cond.Kind == ckGreater || cond.Kind == ckGreaterOrEqual;
    const bool upper = cond.Kind == ckLess || cond.Kind == ckLessOrEqual;
    if (!lower && !upper && cond.Kind != ckEqual) continue;
    const bool low = cond.Kind == ckEqual || (lower != descending);
    const bool high = cond.Kind == ckEqual || (upper != descending);
    if (low && (r.Low.empty() || keys.CompareFull(key.data(), r.Low.data(), 1) > 0)) r.Low = key;
    if (high && (r.High.empty() || keys.CompareFull(key.data(), r.High.data(), 1) < 0)) r.High = key;
  }
  if (!r.Low.empty() && !r.High.empty() && keys.CompareFull(r.Low.data(), r.High.data(), 1) > 0) r.Empty = true;
  return r;
}

}  // namespace orb
