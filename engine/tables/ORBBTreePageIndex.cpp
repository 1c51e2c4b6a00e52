// Page indexes over the shared B-tree: free-room search, counts, and
// physical order of a table's pages.
#include "tables/ORBBTreePageIndex.h"

#include "orb/ORBExcept.h"

namespace orb {

// Keys are 4-byte page numbers and payloads are 2-byte values, matching TORBPageKeyRef's sizes.
TORBBTreePageIndex::TORBBTreePageIndex(TORBPageManager& pm) : tree_(pm, 4, 2) {}

// Without a root there is nothing to drop, so this is then a no-op.
void TORBBTreePageIndex::Drop(int32_t session) {
  if (tree_.RootPageNo >= 0) tree_.Drop(session);
}

void TORBBTreePageIndex::Empty(int32_t session) {
  if (tree_.RootPageNo < 0) throw EORBException("Invalid page number", 20124);
  tree_.Empty(session);
}

TORBKeyPath TORBBTreePageIndex::First(int32_t session) { return tree_.First(session); }
TORBKeyPath TORBBTreePageIndex::Last(int32_t session) { return tree_.Last(session); }

// LowerBound finds the first key not below pageNo, which may be a larger page. The key is
// therefore reread and compared. With entries 3 and 7, Find(5) lands on 7 and returns an empty
// path.
TORBKeyPath TORBBTreePageIndex::Find(int32_t session, int32_t pageNo) {
  if (tree_.RootPageNo < 0) throw EORBException("Index error: invalid page number", 20118);
  TORBPageKeySearch s(pageNo);
  TORBKeyPath p = tree_.LowerBound(session, s);
  if (!TORBBTree::AtEntry(p)) return {};
  std::vector<uint8_t> e;
  tree_.ReadEntry(session, p, e);
  return GetLE<int32_t>(e.data()) == pageNo ? p : TORBKeyPath{};
}

// Returns -1 when the page has no entry; otherwise the 16-bit value after the 4-byte key.
int32_t TORBBTreePageIndex::GetValue(int32_t session, int32_t pageNo) {
  TORBKeyPath p = Find(session, pageNo);
  if (p.Empty()) return -1;
  std::vector<uint8_t> e;
  tree_.ReadEntry(session, p, e);
  return GetLE<uint16_t>(e.data() + 4);
}

// A missing page gets an entry holding delta itself, which must fit 0..65535. An existing entry is
// updated only when HasRoom accepts the change.
void TORBBTreePageIndex::AddOrIncrease(int32_t session, int32_t pageNo, int32_t delta) {
  TORBKeyPath p = Find(session, pageNo);
  if (p.Empty()) {
    if (delta < 0 || delta > 0xFFFF) throw EORBException("Cannot add data item to page. Page is full", 20106);
    uint8_t key[4], value[2];
    PutLE<int32_t>(key, pageNo);
    PutLE<uint16_t>(value, static_cast<uint16_t>(delta));
    TORBPageKeySearch s(pageNo);
    tree_.Insert(session, s, key, value);
    return;
  }
  std::vector<uint8_t> e;
  tree_.ReadEntry(session, p, e);
  const int32_t v = GetLE<uint16_t>(e.data() + 4);
  if (!HasRoom(v, delta)) throw EORBException("Cannot add data item to page. Page is full", 20106);
  uint8_t value[2];
  PutLE<uint16_t>(value, static_cast<uint16_t>(v + delta));
  tree_.WritePayload(session, p, value);
}

// A negative newValue means subtract delta, clamped at 0; otherwise the value is set outright. A
// result of 0 removes the entry, so zero-valued pages are never kept. For example, v=5 and delta=8
// gives 0, and the entry is removed.
void TORBBTreePageIndex::DecreaseOrSet(int32_t session, int32_t pageNo, int32_t delta, int32_t newValue) {
  if (tree_.RootPageNo < 0) throw EORBException("Invalid page number", 20110);
  TORBKeyPath p = Find(session, pageNo);
  if (p.Empty()) throw EORBException("Invalid page number", 20111);
  std::vector<uint8_t> e;
  tree_.ReadEntry(session, p, e);
  int32_t v = GetLE<uint16_t>(e.data() + 4);
  if (newValue < 0) {
    if (v == 0) throw EORBException("Index error: page is empty", 20112);
    v = std::max(v - delta, 0);
  } else {
    v = newValue;
  }
  if (v == 0) {
    tree_.RemoveAt(session, p);
    return;
  }
  uint8_t value[2];
  PutLE<uint16_t>(value, static_cast<uint16_t>(v));
  tree_.WritePayload(session, p, value);
}

// Returns a page number or -1. With LastPageOnly, only the last entry is looked at. Otherwise a
// backward pass from the last entry runs first, then a forward pass from the first. Each pass is
// limited to the entry count of the leaf it starts in.
int32_t TORBBTreePageIndex::FindPageWithRoom(int32_t session, int32_t n) {
  if (tree_.RootPageNo < 0) throw EORBException("Invalid page number", 20125);
  int32_t found = -1;
  auto scan = [&](const TORBKeyPath& p, bool forward) {
    // As many entries as the starting leaf holds.
    return TORBBTree::AtEntry(p) && tree_.ScanEntries(session, p, forward, p.Leaf().EntryCount, [&](const uint8_t* e) {
      if (!HasRoom(GetLE<uint16_t>(e + 4), n)) return false;
      found = GetLE<int32_t>(e);
      return true;
    });
  };
  if (LastPageOnly) {
    const TORBKeyPath last = tree_.Last(session);
    if (TORBBTree::AtEntry(last))
      tree_.ScanEntries(session, last, false, 1, [&](const uint8_t* e) {
        if (HasRoom(GetLE<uint16_t>(e + 4), n)) found = GetLE<int32_t>(e);
        return true;
      });
    return found;
  }
  if (scan(tree_.Last(session), false) || scan(tree_.First(session), true)) return found;
  return -1;
}

// LowerBound may land on pageNo itself, so the loop steps past keys not above it. Returns -1 when
// no larger page exists.
int32_t TORBBTreePageIndex::NextPage(int32_t session, int32_t pageNo) {
  TORBPageKeySearch s(pageNo);
  TORBKeyPath p = tree_.LowerBound(session, s);
  std::vector<uint8_t> e;
  while (TORBBTree::AtEntry(p)) {
    tree_.ReadEntry(session, p, e);
    if (GetLE<int32_t>(e.data()) > pageNo) return GetLE<int32_t>(e.data());
    if (!tree_.Next(session, p)) break;
  }
  return -1;
}

// When LowerBound runs past the end, every key is below pageNo and the last entry is the answer.
// Otherwise it steps back one entry from the first key at or above pageNo. With entries 3, 7 and
// 9, PriorPage(8) lands on 9 and returns 7.
int32_t TORBBTreePageIndex::PriorPage(int32_t session, int32_t pageNo) {
  TORBPageKeySearch s(pageNo);
  TORBKeyPath p = tree_.LowerBound(session, s);
  std::vector<uint8_t> e;
  if (!TORBBTree::AtEntry(p)) {
    p = tree_.Last(session);
    if (!TORBBTree::AtEntry(p)) return -1;
    tree_.ReadEntry(session, p, e);
    return GetLE<int32_t>(e.data()) < pageNo ? GetLE<int32_t>(e.data()) : -1;
  }
  if (!tree_.Prior(session, p)) return -1;
  tree_.ReadEntry(session, p, e);
  return GetLE<int32_t>(e.data());
}

void TORBBTreePageIndex::ForEach(int32_t session, const std::function<bool(int32_t pageNo, int32_t value)>& fn) {
  if (tree_.RootPageNo < 0) throw EORBException("Invalid page number", 20126);
  tree_.ForEachEntry(session, [&](const uint8_t* k, const uint8_t* v) {
    return fn(GetLE<int32_t>(k), GetLE<uint16_t>(v));
  });
}

// The cache is reused while the tree's change stamp and the session match. Before[i] sums the
// values of earlier pages: pages 2, 5 and 9 with values 10, 4 and 6 give Before 0, 10 and 14, and
// Total 20.
const TORBBTreePageIndex::Counts& TORBBTreePageIndex::PageCounts(int32_t session) {
  if (countsStamp_ == tree_.ChangeStamp() && countsSession_ == session) return counts_;
  Counts c;
  ForEach(session, [&](int32_t page, int32_t value) {
    c.Pages.push_back(page);
    c.Before.push_back(c.Total);
    c.Total += value;
    return true;
  });
  counts_ = std::move(c);
  countsStamp_ = tree_.ChangeStamp();
  countsSession_ = session;
  return counts_;
}

// Orders keys as signed page numbers, the same order TORBPageKeySearch uses.
void TORBBTreePageIndex::CheckIntegrity(int32_t session) {
  tree_.CheckStructure(session, [](const uint8_t* a, const uint8_t* b) {
    return GetLE<int32_t>(a) < GetLE<int32_t>(b);
  });
}

}  // namespace orb
