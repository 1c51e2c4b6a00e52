// Record index operations: key maintenance, key searches by comparison
// kind, index-order navigation, record numbers, estimates and the check.
#include "tables/ORBBTreeRecordIndex.h"

#include <cmath>

#include "orb/ORBExcept.h"

namespace orb {

// Initializes tree_ with keys_.KeySize() and keys_.LeafPayloadSize(), so it relies on keys_ being
// constructed before tree_; members are initialized in declaration order, not in the order of this
// list.
TORBBTreeRecordIndex::TORBBTreeRecordIndex(TORBPageManager& pm, TORBIndexDef& def, const TORBFieldDefs& fields,
                                           TORBIndexRecordReader* reader)
    : def_(def), keys_(def, fields), tree_(pm, keys_.KeySize(), keys_.LeafPayloadSize()), reader_(reader) {
  // Takes the existing root from the definition. Drop writes -1 there for "no tree", and Drop only
  // drops the tree when the root is non-negative.
  tree_.RootPageNo = def.RootPageNo;
}

// Builds a new root and records it in the definition before filling. The fill callback is handed
// an inserter and calls it once per record. With no callback the index is left empty.
void TORBBTreeRecordIndex::Create(
    int32_t session, const std::function<void(const std::function<void(const uint8_t*, TORBRecordID)>&)>& fill) {
  tree_.CreateRoot(session);
  def_.RootPageNo = tree_.RootPageNo;
  if (fill) fill([&](const uint8_t* record, TORBRecordID id) { InsertKey(session, record, id); });
}

void TORBBTreeRecordIndex::Drop(int32_t session) {
  // Skips the tree when no root exists. The definition is reset either way, so it no longer names
  // a root page.
  if (tree_.RootPageNo >= 0) tree_.Drop(session);
  def_.RootPageNo = -1;
}

void TORBBTreeRecordIndex::Empty(int32_t session) { tree_.Empty(session); }

void TORBBTreeRecordIndex::InsertKey(int32_t session, const uint8_t* record, TORBRecordID id) {
  // The entry stores the key in its stored form (KeySize bytes) with a 6-byte record ID payload.
  // The search carries the full key and the ID, so entries with equal keys are placed by record
  // ID.
  const std::vector<uint8_t> full = keys_.FullKey(record);
  std::vector<uint8_t> stored(keys_.KeySize());
  keys_.StoreKey(full.data(), stored.data());
  uint8_t payload[6];
  WriteRecordID(payload, id);
  TORBRecordKeySearch s(keys_, full.data(), reader_, session);
  s.SetIdentity(id);
  tree_.Insert(session, s, stored.data(), payload);
}

// With the identity set, the lower bound lands on the record's own entry when it is present.
// Otherwise it lands on a neighbour, which the ID check rejects, and an empty path is returned.
TORBKeyPath TORBBTreeRecordIndex::PathOf(int32_t session, const uint8_t* record, TORBRecordID id) {
  const std::vector<uint8_t> full = keys_.FullKey(record);
  TORBRecordKeySearch s(keys_, full.data(), reader_, session);
  s.SetIdentity(id);
  TORBKeyPath p = tree_.LowerBound(session, s);
  if (!TORBBTree::AtEntry(p) || !(IdAt(session, p) == id)) return {};
  return p;
}

void TORBBTreeRecordIndex::DeleteKey(int32_t session, const uint8_t* record, TORBRecordID id) {
  // A missing entry is an error here (20027), not a no-op.
  TORBKeyPath p = PathOf(session, record, id);
  if (p.Empty()) throw EORBException("Index error: cannot delete entry. Entry not found", 20027);
  tree_.RemoveAt(session, p);
}

bool TORBBTreeRecordIndex::KeysEqual(const uint8_t* a, const uint8_t* b) const {
  return keys_.FullKey(a) == keys_.FullKey(b);
}

// Runs in two phases. Phase 1 removes the old entry and any other phase inserts the new one. When
// the full keys are equal, both phases do nothing and the entry stays where it is.
void TORBBTreeRecordIndex::UpdateKey(int32_t session, const uint8_t* oldRecord, const uint8_t* newRecord,
                                     TORBRecordID id, int phase) {
  if (KeysEqual(oldRecord, newRecord)) return;
  if (phase == 1) DeleteKey(session, oldRecord, id);
  else InsertKey(session, newRecord, id);
}

TORBRecordID TORBBTreeRecordIndex::IdAt(int32_t session, const TORBKeyPath& p) {
  std::vector<uint8_t> e;
  tree_.ReadEntry(session, p, e);
  // An entry is the stored key followed by its payload, so the record ID starts KeySize bytes in.
  return ReadRecordID(e.data() + keys_.KeySize());
}

// Returns the first (fromFirst) or last entry that meets kind against the key, or an empty path.
// keyFieldCount and partialChars narrow the comparison. Only one candidate path is tested, and
// there is no scan.
TORBKeyPath TORBBTreeRecordIndex::FindKey(int32_t session, int kind, const uint8_t* fullKey, int keyFieldCount,
                                          int partialChars, bool fromFirst) {
  if (!fullKey) throw EORBException("Pointer is nil", 20076);
  TORBRecordKeySearch s(keys_, fullKey, reader_, session, keyFieldCount, partialChars);
  // Sign of (key - entry) at a path.
  auto cmp = [&](const TORBKeyPath& p) {
    std::vector<uint8_t> e;
    tree_.ReadEntry(session, p, e);
    const int c = s.Compare(e.data(), e.data() + keys_.KeySize());
    // A comparison the search cannot decide counts as equal, so such an entry matches ckEqual.
    return c == TORBBTreeSearch::kUndecided ? 0 : c;
  };
  auto holds = [&](const TORBKeyPath& p) {
    if (!TORBBTree::AtEntry(p)) return false;
    // c is the sign of key minus entry. For example, c > 0 means the entry sorts below the key, so
    // ckLess holds.
    const int c = cmp(p);  // entry (kind) key  <=>  -c (kind) 0
    switch (kind) {
      case ckEqual: return c == 0;
      case ckLess: return c > 0;
      case ckGreater: return c < 0;
      case ckLessOrEqual: return c >= 0;
      case ckGreaterOrEqual: return c <= 0;
      default: throw EORBException("Index error: invalid params", 20078);
    }
  };
  TORBKeyPath p;
  if (fromFirst) {
    switch (kind) {
      // With entries 1, 3, 5 and key 3, the lower bound gives 3 and the upper bound gives 5.
      // ckLess and ckLessOrEqual start at the first entry, which holds either accepts or rejects.
      case ckEqual: case ckGreaterOrEqual: p = tree_.LowerBound(session, s); break;
      case ckGreater: p = tree_.UpperBound(session, s); break;
      default: p = tree_.First(session); break;
    }
  } else {
    switch (kind) {
      // With entries 1, 3, 5 and key 3, the last entry not greater is 3. For ckLess the lower
      // bound 3 steps back to 1. Key 9 has no lower bound, so the last entry, 5, is taken. If the
      // lower bound is the first entry, Prior fails and the result is empty.
      case ckEqual: case ckLessOrEqual: p = tree_.LastNotGreater(session, s); break;
      case ckLess:
        p = tree_.LowerBound(session, s);
        if (TORBBTree::AtEntry(p)) {
          if (!tree_.Prior(session, p)) p = {};
        } else {
          p = tree_.Last(session);
        }
        break;
      // ckGreater and ckGreaterOrEqual from the end try only the last entry.
      default: p = tree_.Last(session); break;
    }
  }
  return holds(p) ? p : TORBKeyPath{};
}

// Scans the run of entries equal to the key, starting from the first one, because no identity is
// set. It returns true at the first entry whose ID is not except, and with a null except any equal
// entry counts.
bool TORBBTreeRecordIndex::KeyExists(int32_t session, const uint8_t* fullKey, const TORBRecordID* except) {
  TORBRecordKeySearch s(keys_, fullKey, reader_, session);
  TORBKeyPath p = tree_.LowerBound(session, s);
  std::vector<uint8_t> e;
  while (TORBBTree::AtEntry(p)) {
    tree_.ReadEntry(session, p, e);
    const int c = s.Compare(e.data(), e.data() + keys_.KeySize());
    if (c != 0) return false;
    if (!except || !(ReadRecordID(e.data() + keys_.KeySize()) == *except)) return true;
    if (!tree_.Next(session, p)) return false;
  }
  return false;
}

bool TORBBTreeRecordIndex::KeyConflicts(int32_t session, const uint8_t* oldRecord, const uint8_t* newRecord,
                                        TORBRecordID id) {
  // An unchanged key never conflicts. A null oldRecord (a new record) always checks, skipping the
  // record's own ID.
  if (oldRecord && KeysEqual(oldRecord, newRecord)) return false;
  const std::vector<uint8_t> full = keys_.FullKey(newRecord);
  return KeyExists(session, full.data(), &id);
}

// Moves id to the next or prior entry in index order and returns grFound, grEOF or grBOF. Only
// next and prior modes are accepted.
int TORBBTreeRecordIndex::Navigate(int32_t session, int mode, bool fromFirst, bool fromLast, TORBRecordID& id,
                                   const uint8_t* record, TORBIndexPositionCache* cache) {
  if (mode == nmCurrent) throw EORBException("Invalid get record mode for index: grmCurrent", 20053);
  const bool next = mode == nmNext;
  TORBKeyPath p;
  if (fromFirst || fromLast) {
    // Mismatched requests end at once: fromFirst with prior gives grBOF, and fromLast with next
    // gives grEOF.
    if (fromFirst != next) return next ? grEOF : grBOF;
    p = next ? tree_.First(session) : tree_.Last(session);
    if (!TORBBTree::AtEntry(p)) return next ? grEOF : grBOF;
  } else {
    // A cached path is good only for the same tree state (its stamp).
    bool at = false;
    // Every field must match, including the tree's current change stamp. Any insert or remove
    // since the path was cached forces a fresh search.
    if (cache && cache->Index == this && cache->Session == session && cache->ID == id &&
        cache->Path.Stamp == tree_.ChangeStamp() && !cache->Path.Empty()) {
      p = cache->Path;
      at = true;
    } else {
      if (!record) throw EORBException("Pointer is nil", 20077);
      const std::vector<uint8_t> full = keys_.FullKey(record);
      TORBRecordKeySearch s(keys_, full.data(), reader_, session);
      s.SetIdentity(id);
      p = tree_.LowerBound(session, s);
      at = TORBBTree::AtEntry(p) && IdAt(session, p) == id;
      if (!at) {
        // The record left the index (another session deleted or changed
        // it): carry on from where its entry was.
        if (next) {
          // The lower bound already is the entry after the vanished one. Because at is false, the
          // step at the end is skipped and this entry is returned.
          if (!TORBBTree::AtEntry(p)) return grEOF;
        } else {
          TORBRecordKeySearch before(keys_, full.data(), reader_, session);
          before.SetIdentity(id);
          // For prior, the last entry not greater than the record's key and ID is the one that
          // came before it.
          p = tree_.LastNotGreater(session, before);
          if (!TORBBTree::AtEntry(p)) return grBOF;
        }
      }
    }
    // Steps only from the record's own entry. A failed step means the record was the last (next)
    // or the first (prior).
    if (at && !(next ? tree_.Next(session, p) : tree_.Prior(session, p))) return next ? grEOF : grBOF;
  }
  id = IdAt(session, p);
  // Caches the new position with the current stamp, so the next call from this ID can skip the
  // search.
  if (cache) {
    cache->Index = this;
    cache->Session = session;
    cache->ID = id;
    cache->Path = p;
    cache->Path.Stamp = tree_.ChangeStamp();
  }
  return grFound;
}

int64_t TORBBTreeRecordIndex::RecNoOf(int32_t session, TORBRecordID id, const uint8_t* record) {
  TORBKeyPath p = PathOf(session, record, id);
  if (p.Empty()) return -1;
  // The number is 1-based: with 4 entries before it, the record is number 5. A record not in the
  // index gives -1.
  return tree_.EntriesBefore(session, p) + 1;
}

TORBRecordID TORBBTreeRecordIndex::RecordIDAt(int32_t session, int64_t recNo) {
  // Turns the 1-based record number into the tree's 0-based ordinal.
  return IdAt(session, tree_.PathOfOrdinal(session, recNo - 1));
}

int64_t TORBBTreeRecordIndex::EstimateRange(int32_t session, int lowKind, const uint8_t* lowKey, int highKind,
                                            const uint8_t* highKey, int keyFieldCount, int64_t recordCount) {
  // A null key means the range is open on that side: it starts at the first entry or ends at the
  // last one.
  TORBKeyPath lo = lowKey ? FindKey(session, lowKind, lowKey, keyFieldCount, -1, true) : tree_.First(session);
  TORBKeyPath hi = highKey ? FindKey(session, highKind, highKey, keyFieldCount, -1, false) : tree_.Last(session);
  if (!TORBBTree::AtEntry(lo) || !TORBBTree::AtEntry(hi)) return 0;
  // Places a path as a fraction in [0,1). For example, root entry 2 of 4 and leaf entry 5 of 10
  // give 2/4 + 5/40 = 0.625. max guards against a zero count.
  auto pos = [](const TORBKeyPath& p) {
    long double r = 0, scale = 1;
    for (const TORBKeyLevel& l : p.Levels) {
      scale *= std::max(l.EntryCount, 1);
      r += l.EntryNo / scale;
    }
    return r;
  };
  // The fraction gap is scaled by recordCount, rounded, and clamped to [0, recordCount].
  const long double est = std::round((pos(hi) - pos(lo)) * static_cast<long double>(recordCount));
  return std::clamp<int64_t>(static_cast<int64_t>(est), 0, recordCount);
}

// Reads pages directly along the path's entry numbers and stops at the first leaf. An out-of-range
// entry, or a path that ends before reaching a leaf, throws 20069.
TORBRecordID TORBBTreeRecordIndex::RecordIDAtPath(int32_t session, const TORBKeyPath& path) {
  if (path.Empty()) throw EORBException("Index error: invalid position", 20068);
  int32_t pageNo = tree_.RootPageNo;
  for (size_t l = 0; l < path.Levels.size(); ++l) {
    TORBBTreePage p(tree_.PageManager(), session, pageNo, keys_.KeySize(), keys_.LeafPayloadSize());
    const int e = path.Levels[l].EntryNo;
    if (e < 0 || e >= p.Count()) throw EORBException("Index error: invalid position", 20069);
    if (p.IsLeaf()) return ReadRecordID(p.Payload(e));
    pageNo = p.Child(e);
  }
  throw EORBException("Index error: invalid position", 20069);
}

int TORBBTreeRecordIndex::MaxEntriesPerPage() const {
  // Page data size over key size plus 4. For example, 4096 / (12 + 4) = 256.
  return static_cast<int>(tree_.PageManager().PageDataSize / (keys_.KeySize() + 4u));
}

int64_t TORBBTreeRecordIndex::PositionOf(const TORBKeyPath& path) const {
  const int64_t r = MaxEntriesPerPage() + 1;
  int64_t pos = 0;
  // Reads the path as a mixed-radix number with radix max+1 and digits EntryNo+1. For example,
  // with radix 257, path (2,5) gives 3*257 + 6 = 777. The +1 keeps a leading entry 0 from
  // vanishing.
  for (const TORBKeyLevel& l : path.Levels) pos = pos * r + (l.EntryNo + 1);
  return pos;
}

// Stored keys are full unless truncation is on. Otherwise the record is read by its ID to rebuild
// the key, which needs a reader (20170).
std::vector<uint8_t> TORBBTreeRecordIndex::EntryFullKey(int32_t session, const uint8_t* entry) {
  if (!keys_.HasTruncation()) return std::vector<uint8_t>(entry, entry + keys_.KeySize());
  std::vector<uint8_t> record;
  if (!reader_ || !reader_->ReadIndexedRecord(session, ReadRecordID(entry + keys_.KeySize()), record))
    throw EORBException("Cannot retreive record for index", 20170);
  return keys_.FullKey(record.data());
}

// Walks in index order and keeps the first entry with its bit set from each run of equal leading
// keyFieldCount fields. It clears the bits of the rest. Entries whose bit is clear neither count
// as kept nor break a run.
void TORBBTreeRecordIndex::ApplyDistinct(int32_t session, TORBBitsArray& bitmap, int keyFieldCount) {
  TORBKeyPath p = tree_.First(session);
  std::vector<uint8_t> kept, e;
  for (bool more = TORBBTree::AtEntry(p); more; more = tree_.Next(session, p)) {
    const int64_t bit = PositionOf(p);
    if (!bitmap.Get(bit)) continue;
    tree_.ReadEntry(session, p, e);
    std::vector<uint8_t> full = EntryFullKey(session, e.data());
    if (!kept.empty() && keys_.CompareFull(kept.data(), full.data(), keyFieldCount) == 0) bitmap.Set(bit, false);
    else kept = std::move(full);
  }
}

void TORBBTreeRecordIndex::CheckIntegrity(int32_t session, int64_t expectedCount) {
  // Truncated keys with no reader cannot be rebuilt. In that case every pair is accepted and only
  // the tree's structure is checked.
  const bool canOrder = !keys_.HasTruncation() || reader_;
  tree_.CheckStructure(session, [&](const uint8_t* a, const uint8_t* b) {
    if (!canOrder) return true;
    const int c = keys_.CompareFull(EntryFullKey(session, a).data(), EntryFullKey(session, b).data());
    // Entries must rise strictly by full key, and then by record ID.
    if (c != 0) return c < 0;
    return CompareRecordIDs(ReadRecordID(a + keys_.KeySize()), ReadRecordID(b + keys_.KeySize())) < 0;
  });
  // A negative expectedCount skips the count check.
  if (expectedCount >= 0 && tree_.EntryCount(session) != expectedCount)
    throw EORBException::Fmt(31132, "Index '%s' holds %d entries for %d records", def_.Name,
                             tree_.EntryCount(session), expectedCount);
}

}  // namespace orb
