// B+-tree algorithms over index pages. Equal keys may straddle leaves after
// splits and node entries carry no identity, so every search descends to the
// leftmost child that could hold its key and walks right along the leaves.
#include "tables/ORBBTree.h"

#include <algorithm>
#include <unordered_set>

#include "orb/ORBExcept.h"

namespace orb {

namespace {

// Every structural inconsistency found while walking pages raises code 20028, naming the page and
// entry where it was seen.
[[noreturn]] void Violation(const char* what, int32_t pageNo, int32_t entryNo) {
  throw EORBException::Fmt(20028, "Index integrity violated.%s PageNo=%d EntryNo=%d", what, pageNo, entryNo);
}

}  // namespace

// Both paths must describe the same pages at each shared level. Entry numbers are compared from
// the root down, and the first level that differs decides.
int TORBKeyPath::Compare(const TORBKeyPath& a, const TORBKeyPath& b) {
  if (a.Empty() || b.Empty()) throw EORBException("Nil pointer occured", 10384);
  const size_t n = std::min(a.Levels.size(), b.Levels.size());
  for (size_t i = 0; i < n; ++i) {
    if (a.Levels[i].PageNo != b.Levels[i].PageNo) throw EORBException("Invalid index key path", 20051);
    if (a.Levels[i].EntryNo != b.Levels[i].EntryNo) return a.Levels[i].EntryNo < b.Levels[i].EntryNo ? -1 : 1;
  }
  // Paths of different depth raise an error even when every shared level matches.
  if (a.Levels.size() != b.Levels.size()) throw EORBException("Invalid index key path", 20052);
  return 0;
}

TORBBTree::TORBBTree(TORBPageManager& pm, uint16_t keySize, uint16_t leafPayload)
    : pm_(pm), keySize_(keySize), leafPayload_(leafPayload) {
  // A split needs at least three entries per page; bigger keys are refused
  // when the index is defined.
  const uint32_t entry = keySize + std::max<uint32_t>(leafPayload, kNodePayloadSize);
  // For example, with keySize 20 and a larger payload of 8, an entry takes 28 bytes, so the page
  // data after the header must hold at least 84 bytes.
  if (keySize == 0 || pm.PageDataSize <= BTreeHeader::kSize || (pm.PageDataSize - BTreeHeader::kSize) / entry < 3)
    throw EORBException("Index error: invalid params", 20078);
}

TORBBTreePage TORBBTree::Page(int32_t session, int32_t pageNo) const {
  return TORBBTreePage(pm_, session, pageNo, keySize_, leafPayload_);
}

void TORBBTree::CheckRoot(int32_t code) const {
  if (RootPageNo < 0) throw EORBException("Invalid page number", code);
}

int TORBBTree::MaxEntriesPerLeaf() const {
  return static_cast<int>((pm_.PageDataSize - BTreeHeader::kSize) / LeafEntrySize());
}

void TORBBTree::CreateRoot(int32_t session) {
  // The root keeps this page number: splits, collapses and bulk loads move entries into and out of
  // it, never the root itself.
  TORBBTreePage root = TORBBTreePage::Create(pm_, session, keySize_, leafPayload_, true);
  root.SetRoot(true);
  root.Reset(true);
  RootPageNo = root.PageNo();
  Touch();
}

void TORBBTree::FreeSubtree(int32_t session, int32_t pageNo, bool keepThis, int depth) {
  // depth counts levels from the starting page; going past kMaxLevels can only come from a cycle
  // in child links.
  if (depth > TORBKeyPath::kMaxLevels) Violation(" Circular links.", pageNo, 0);
  std::vector<int32_t> children;
  {
    // Child numbers are gathered and the page handle dropped at the end of this block, so no page
    // stays held during the recursive frees.
    TORBBTreePage p = Page(session, pageNo);
    if (!p.IsLeaf())
      for (int i = 0; i < p.Count(); ++i) children.push_back(p.Child(i));
  }
  for (int32_t c : children) FreeSubtree(session, c, false, depth + 1);
  if (!keepThis) pm_.RemovePage(session, pageNo);
}

void TORBBTree::Drop(int32_t session) {
  CheckRoot(20119);
  FreeSubtree(session, RootPageNo, false, 0);
  RootPageNo = -1;
  Touch();
}

void TORBBTree::Empty(int32_t session) {
  CheckRoot(20120);
  FreeSubtree(session, RootPageNo, true, 0);
  // Empty frees everything below the root and turns the root back into an empty leaf.
  Page(session, RootPageNo).Reset(true);
  Touch();
}

TORBKeyPath TORBBTree::Descend(int32_t session, TORBBTreeSearch& s) {
  CheckRoot(20121);
  TORBKeyPath path;
  path.Stamp = stamp_;
  int32_t pageNo = RootPageNo;
  for (int depth = 0; depth < TORBKeyPath::kMaxLevels; ++depth) {
    TORBBTreePage p = Page(session, pageNo);
    if (p.IsLeaf()) {
      path.Levels.push_back({pageNo, 0, p.Count()});
      return path;
    }
    const int n = p.Count();
    if (n == 0) throw EORBException("Index error: page is empty", 20025);
    // Binary search over entries 1..n-1 for the last separator the search is strictly above; entry
    // 0's key is never compared and is the default. With separators (-, 10, 20, 30) and a search
    // for 20 without identity, 10 is below, 20 ties and is not above, so the descent takes child
    // 1, because equal keys may have stayed left of a split.
    int lo = 1, hi = n - 1, best = 0;
    while (lo <= hi) {
      const int mid = (lo + hi) / 2;
      if (Above(session, s, p, mid, depth)) {
        best = mid;
        lo = mid + 1;
      } else {
        hi = mid - 1;
      }
    }
    path.Levels.push_back({pageNo, best, n});
    pageNo = p.Child(best);
  }
  Violation(" Circular links.", pageNo, 0);
}

bool TORBBTree::Above(int32_t session, TORBBTreeSearch& s, const TORBBTreePage& node, int i, int depth) {
  const int c = s.Compare(node.Key(i), nullptr);
  // A definite answer is used as is. An equal key decides only when the search has no identity,
  // and then it means "not above".
  if (c != TORBBTreeSearch::kUndecided && !(c == 0 && s.HasIdentity())) return c == 1;
  // The separator cannot tell: it is a prefix that ties, or an equal key and
  // the search orders equal keys by RecordID (which separators lack). Leaves
  // are in order, so the first entry under the child bounds everything to its
  // left: compare with it. This keeps long runs of equal keys O(log n).
  int32_t pageNo = node.Child(i);
  // Follows first children down to the leftmost leaf under child i, whose entry 0 is the smallest
  // entry in that subtree.
  for (int d = depth + 1; d < TORBKeyPath::kMaxLevels; ++d) {
    TORBBTreePage p = Page(session, pageNo);
    if (p.Count() == 0) throw EORBException("Index error: page is empty", 20025);
    if (!p.IsLeaf()) {
      pageNo = p.Child(0);
      continue;
    }
    int r = s.Compare(p.Key(0), p.Payload(0));
    // An undecided result against a full entry counts as a tie, which identity then breaks.
    if (r == TORBBTreeSearch::kUndecided) r = 0;
    if (r == 0 && s.HasIdentity()) r = s.CompareIdentity(p.Payload(0));
    return r > 0;
  }
  Violation(" Circular links.", pageNo, 0);
}

TORBKeyPath TORBBTree::DescendEdge(int32_t session, bool last) {
  CheckRoot(20122);
  TORBKeyPath path;
  path.Stamp = stamp_;
  int32_t pageNo = RootPageNo;
  for (int depth = 0; depth < TORBKeyPath::kMaxLevels; ++depth) {
    TORBBTreePage p = Page(session, pageNo);
    const int n = p.Count();
    if (p.IsLeaf()) {
      // An empty leaf gets entry 0 either way, a path with no current entry.
      path.Levels.push_back({pageNo, last ? std::max(n - 1, 0) : 0, n});
      return path;
    }
    if (n == 0) throw EORBException("Index error: page is empty", 20025);
    const int e = last ? n - 1 : 0;
    path.Levels.push_back({pageNo, e, n});
    pageNo = p.Child(e);
  }
  Violation(" Circular links.", pageNo, 0);
}

// Returns the first entry the search is not above, which is the insertion point, or Count() when
// every entry lies below the search.
int TORBBTree::LeafLowerBound(const TORBBTreePage& leaf, TORBBTreeSearch& s) {
  int lo = 0, hi = leaf.Count();
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    int c = s.Compare(leaf.Key(mid), leaf.Payload(mid));
    if (c == TORBBTreeSearch::kUndecided) c = 0;
    if (c == 0 && s.HasIdentity()) c = s.CompareIdentity(leaf.Payload(mid));
    if (c > 0) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

bool TORBBTree::NextLeaf(int32_t session, TORBKeyPath& path, std::vector<uint8_t>* separator) {
  // Climbs from the leaf's parent towards the root to the nearest level that has an entry to its
  // right. When the root is the leaf there is no such level and the result is false.
  const size_t leafLevel = path.Levels.size() - 1;
  for (size_t l = leafLevel; l-- > 0;) {
    TORBKeyLevel& lv = path.Levels[l];
    if (lv.EntryNo >= lv.EntryCount - 1) continue;
    ++lv.EntryNo;
    int32_t child;
    {
      TORBBTreePage p = Page(session, lv.PageNo);
      if (p.IsLeaf() || lv.EntryNo >= p.Count()) Violation("", lv.PageNo, lv.EntryNo);
      // The separator returned is the key of the parent entry just stepped onto, the key that
      // divides the old leaf from the new one.
      if (separator) separator->assign(p.Key(lv.EntryNo), p.Key(lv.EntryNo) + keySize_);
      child = p.Child(lv.EntryNo);
    }
    // Every level below the advanced one is rewritten to its leftmost entry down to the new leaf,
    // and each EntryCount is refreshed from the page.
    for (size_t m = l + 1; m <= leafLevel; ++m) {
      TORBBTreePage p = Page(session, child);
      if (p.IsLeaf() != (m == leafLevel)) Violation(" Invlaid leaf link.", child, 0);
      path.Levels[m] = {child, 0, p.Count()};
      if (m < leafLevel) {
        if (p.Count() == 0) throw EORBException("Index error: page is empty", 20025);
        child = p.Child(0);
      }
    }
    return true;
  }
  return false;
}

bool TORBBTree::PriorLeaf(int32_t session, TORBKeyPath& path) {
  const size_t leafLevel = path.Levels.size() - 1;
  for (size_t l = leafLevel; l-- > 0;) {
    TORBKeyLevel& lv = path.Levels[l];
    if (lv.EntryNo <= 0) continue;
    --lv.EntryNo;
    int32_t child;
    {
      TORBBTreePage p = Page(session, lv.PageNo);
      if (p.IsLeaf() || lv.EntryNo >= p.Count()) Violation("", lv.PageNo, lv.EntryNo);
      child = p.Child(lv.EntryNo);
    }
    for (size_t m = l + 1; m <= leafLevel; ++m) {
      TORBBTreePage p = Page(session, child);
      if (p.IsLeaf() != (m == leafLevel)) Violation(" Invlaid leaf link.", child, 0);
      const int n = p.Count();
      // Mirror of NextLeaf: lower levels take their last child, and the leaf position is its last
      // entry (0 when empty).
      path.Levels[m] = {child, std::max(n - 1, 0), n};
      if (m < leafLevel) {
        if (n == 0) throw EORBException("Index error: page is empty", 20025);
        child = p.Child(n - 1);
      }
    }
    return true;
  }
  return false;
}

TORBKeyPath TORBBTree::LowerBound(int32_t session, TORBBTreeSearch& s) {
  TORBKeyPath path = Descend(session, s);
  for (;;) {
    {
      TORBBTreePage leaf = Page(session, path.Leaf().PageNo);
      path.Leaf().EntryCount = leaf.Count();
      path.Leaf().EntryNo = LeafLowerBound(leaf, s);
      // A bound inside this leaf is final. At the leaf's end the bound may lie at the start of a
      // later leaf, because equal keys can straddle leaves.
      if (path.Leaf().EntryNo < leaf.Count()) return path;
    }
    TORBKeyPath next = path;
    // With no later leaf, the path is returned one past the last entry of the last leaf.
    if (!NextLeaf(session, next, nullptr)) return path;
    path = std::move(next);
  }
}

TORBKeyPath TORBBTree::UpperBound(int32_t session, TORBBTreeSearch& s) {
  // Equal entries count as below the search. A separator equal to the key
  // sends the descent right: everything left of it is not above the key
  // (unless RecordIDs order equal keys, which separators lack: then the
  // first entry under the child decides).
  struct Above : TORBBTreeSearch {
    TORBBTreeSearch& in;
    explicit Above(TORBBTreeSearch& s) : in(s) {}
    int Compare(const uint8_t* k, const uint8_t* p) override {
      const int c = in.Compare(k, p);
      // Against a separator (p is null), a tie sends the descent right unless the search has
      // identity, in which case Above has to consult the leaf.
      if (p == nullptr) return c != 0 ? c : in.HasIdentity() ? kUndecided : 1;
      // With identity, an equal entry whose identity the search reaches or passes counts as below,
      // so the bound lands after it.
      if (c == kUndecided || c == 0) return in.HasIdentity() ? (in.CompareIdentity(p) >= 0 ? 1 : -1) : 1;
      return c;
    }
  } above(s);
  return LowerBound(session, above);
}

TORBKeyPath TORBBTree::LastNotGreater(int32_t session, TORBBTreeSearch& s) {
  TORBKeyPath path = UpperBound(session, s);
  // The entry before the upper bound is the last one not greater; when there is none, the result
  // is an empty path. If the bound fell past the end, every entry qualifies and the last is taken.
  if (AtEntry(path)) return Prior(session, path) ? path : TORBKeyPath{};
  TORBKeyPath last = Last(session);
  return AtEntry(last) ? last : TORBKeyPath{};
}

TORBKeyPath TORBBTree::First(int32_t session) { return DescendEdge(session, false); }
TORBKeyPath TORBBTree::Last(int32_t session) { return DescendEdge(session, true); }

bool TORBBTree::Next(int32_t session, TORBKeyPath& path) {
  if (path.Empty()) throw EORBException("Index error: invalid position", 20068);
  TORBKeyLevel& leaf = path.Leaf();
  // Works from the cached EntryCount. From the last entry of a leaf, the path moves to the next
  // non-empty leaf, and it is left unchanged when there is none.
  if (leaf.EntryNo + 1 < leaf.EntryCount) {
    ++leaf.EntryNo;
    return true;
  }
  TORBKeyPath p = path;
  while (NextLeaf(session, p, nullptr))
    if (p.Leaf().EntryCount > 0) {
      path = std::move(p);
      return true;
    }
  return false;
}

bool TORBBTree::Prior(int32_t session, TORBKeyPath& path) {
  if (path.Empty()) throw EORBException("Index error: invalid position", 20069);
  TORBKeyLevel& leaf = path.Leaf();
  // Accepts EntryNo == EntryCount, so a path one past a leaf's end, as LowerBound can return,
  // steps back onto that leaf's last entry.
  if (leaf.EntryNo > 0 && leaf.EntryNo <= leaf.EntryCount) {
    --leaf.EntryNo;
    return true;
  }
  TORBKeyPath p = path;
  while (PriorLeaf(session, p))
    if (p.Leaf().EntryCount > 0) {
      path = std::move(p);
      return true;
    }
  return false;
}

void TORBBTree::ReadEntry(int32_t session, const TORBKeyPath& path, std::vector<uint8_t>& entry) {
  if (!AtEntry(path)) throw EORBException("Index error: invalid position", 20068);
  TORBBTreePage leaf = Page(session, path.Leaf().PageNo);
  if (!leaf.IsLeaf() || path.Leaf().EntryNo >= leaf.Count()) Violation("", leaf.PageNo(), path.Leaf().EntryNo);
  // Key and payload are copied out, so the caller keeps the entry after the page handle is gone.
  entry.assign(leaf.Entry(path.Leaf().EntryNo), leaf.Entry(path.Leaf().EntryNo) + LeafEntrySize());
}

bool TORBBTree::ScanEntries(int32_t session, TORBKeyPath path, bool forward, int limit,
                            const std::function<bool(const uint8_t* entry)>& fn) {
  // limit counts the entries handed to fn. A true return from fn stops the scan and makes the
  // whole call return true.
  while (limit > 0 && AtEntry(path)) {
    int count;
    {
      TORBBTreePage leaf = Page(session, path.Leaf().PageNo);
      count = leaf.Count();
      if (!leaf.IsLeaf() || path.Leaf().EntryNo >= count) Violation("", leaf.PageNo(), path.Leaf().EntryNo);
      for (int i = path.Leaf().EntryNo; limit > 0 && i >= 0 && i < count; i += forward ? 1 : -1, --limit)
        if (fn(leaf.Entry(i))) return true;
    }
    // Setting the position to the leaf's edge lets Next or Prior step into the neighbouring leaf.
    path.Leaf().EntryCount = count;
    path.Leaf().EntryNo = forward ? count - 1 : 0;
    if (limit == 0 || !(forward ? Next(session, path) : Prior(session, path))) break;
  }
  return false;
}

void TORBBTree::WritePayload(int32_t session, const TORBKeyPath& path, const uint8_t* payload) {
  if (!AtEntry(path)) throw EORBException("Index error: invalid position", 20068);
  TORBBTreePage leaf = Page(session, path.Leaf().PageNo);
  if (!leaf.IsLeaf() || path.Leaf().EntryNo >= leaf.Count()) Violation("", leaf.PageNo(), path.Leaf().EntryNo);
  // Only the payload after the key is overwritten, so the key and the order stay unchanged.
  std::memcpy(leaf.WritableEntry(path.Leaf().EntryNo) + keySize_, payload, leafPayload_);
  Touch();
}

void TORBBTree::Insert(int32_t session, TORBBTreeSearch& s, const uint8_t* key, const uint8_t* payload) {
  TORBKeyPath path = Descend(session, s);
  int pos = 0;
  for (;;) {
    int count;
    {
      TORBBTreePage leaf = Page(session, path.Leaf().PageNo);
      count = leaf.Count();
      pos = LeafLowerBound(leaf, s);
    }
    path.Leaf().EntryCount = count;
    // Past this leaf's end the key may still belong in a later leaf, because Descend lands on the
    // leftmost leaf that could hold it.
    if (pos < count) break;
    TORBKeyPath next = path;
    std::vector<uint8_t> separator;
    if (!NextLeaf(session, next, &separator)) break;
    int nextPos;
    {
      TORBBTreePage leaf = Page(session, next.Leaf().PageNo);
      nextPos = LeafLowerBound(leaf, s);
    }
    // The next leaf already holds entries below the key, so the insertion point lies there.
    if (nextPos > 0) {
      path = std::move(next);
      continue;
    }
    // Between two leaves: the separator that divides them decides, so that
    // a descent for this key still finds it.
    if (s.Compare(separator.data(), nullptr) == 1) {
      // Example: the current leaf ends with 15, the next starts with 20 and the separator is 18.
      // Inserting 19, which is above 18, goes to the start of the next leaf. Inserting 17 or 18
      // goes to the end of the current leaf. Either way a descent for the key reaches it.
      path = std::move(next);
      pos = 0;
    }
    break;
  }
  std::vector<uint8_t> entry(LeafEntrySize());
  std::memcpy(entry.data(), key, keySize_);
  std::memcpy(entry.data() + keySize_, payload, leafPayload_);
  InsertIntoPage(session, path, path.Levels.size() - 1, pos, entry.data());
  Touch();
}

void TORBBTree::InsertIntoPage(int32_t session, TORBKeyPath& path, size_t level, int pos, const uint8_t* entry) {
  TORBBTreePage page = Page(session, path.Levels[level].PageNo);
  const int count = page.Count();
  if (pos < 0 || pos > count) Violation("", page.PageNo(), pos);
  if (count < page.Capacity()) {
    page.InsertEntries(pos, entry, 1);
    return;
  }
  const uint32_t es = page.EntrySize();
  const int n = count + 1;
  // All count + 1 entries are laid out in order before the split, so the new entry may land in
  // either half.
  std::vector<uint8_t> all(static_cast<size_t>(n) * es);
  std::memcpy(all.data(), page.Entry(0), static_cast<size_t>(pos) * es);
  std::memcpy(all.data() + static_cast<size_t>(pos) * es, entry, es);
  std::memcpy(all.data() + static_cast<size_t>(pos + 1) * es, page.Entry(pos), static_cast<size_t>(count - pos) * es);
  if (page.IsRoot()) {
    SplitRoot(session, page, all, n);
    return;
  }
  if (level == 0) Violation("", page.PageNo(), 0);
  // Example: a full leaf of 7 plus the new entry gives n = 8. The old page keeps 4, the new page
  // takes 4, and the new page's first key goes up with its page number.
  const int half = n / 2;
  TORBBTreePage fresh = TORBBTreePage::Create(pm_, session, keySize_, leafPayload_, page.IsLeaf());
  fresh.InsertEntries(0, all.data() + static_cast<size_t>(half) * es, n - half);
  page.SetCount(0);
  page.InsertEntries(0, all.data(), half);
  const int32_t oldNext = page.Next();
  // The new page is linked right after the old one in its level chain, so leaf walks stay in key
  // order.
  fresh.SetNext(oldNext);
  fresh.SetPrev(page.PageNo());
  page.SetNext(fresh.PageNo());
  if (oldNext != -1) Page(session, oldNext).SetPrev(fresh.PageNo());
  std::vector<uint8_t> up(keySize_ + kNodePayloadSize);
  std::memcpy(up.data(), all.data() + static_cast<size_t>(half) * es, keySize_);
  PutLE<int32_t>(up.data() + keySize_, fresh.PageNo());
  // Both pages are released before the insert moves up a level, where the parent may split in
  // turn, up to the root.
  page.Release();
  fresh.Release();
  // The separator goes right after the parent entry that led here, matching the new page's place
  // on the right.
  InsertIntoPage(session, path, level - 1, path.Levels[level - 1].EntryNo + 1, up.data());
}

// The root keeps its page number: its entries move to two new pages and it becomes a node over
// them. Entry 0 gets an all-zero key, which Descend never compares.
void TORBBTree::SplitRoot(int32_t session, TORBBTreePage& root, std::vector<uint8_t>& all, int n) {
  const bool leaf = root.IsLeaf();
  const uint32_t es = root.EntrySize();
  const int half = n / 2;
  TORBBTreePage a = TORBBTreePage::Create(pm_, session, keySize_, leafPayload_, leaf);
  TORBBTreePage b = TORBBTreePage::Create(pm_, session, keySize_, leafPayload_, leaf);
  a.InsertEntries(0, all.data(), half);
  b.InsertEntries(0, all.data() + static_cast<size_t>(half) * es, n - half);
  a.SetNext(b.PageNo());
  b.SetPrev(a.PageNo());
  root.Reset(false);
  std::vector<uint8_t> e(keySize_ + kNodePayloadSize, 0);
  PutLE<int32_t>(e.data() + keySize_, a.PageNo());
  root.InsertEntries(0, e.data(), 1);
  std::memcpy(e.data(), all.data() + static_cast<size_t>(half) * es, keySize_);
  PutLE<int32_t>(e.data() + keySize_, b.PageNo());
  root.InsertEntries(1, e.data(), 1);
}

void TORBBTree::BulkLoad(int32_t session, const std::function<bool(uint8_t* entry)>& next,
                         const std::function<void()>& pageDone) {
  CheckRoot(31191);
  {
    TORBBTreePage root = Page(session, RootPageNo);
    // Only a lone empty leaf root can be bulk loaded. Entries are placed in the order next
    // supplies them, so they must arrive sorted.
    if (!root.IsLeaf() || root.Count() != 0) throw EORBException("Index error: bulk load into a tree that is not empty", 31190);
  }
  // Per level: the entries of its open page, the page number that page will
  // have (-1 for a level's first page until a second one is needed: a level
  // of one page may be the top, which goes into the root), the page before.
  struct Level {
    std::vector<uint8_t> entries;
    int count = 0, room = 0;
    uint32_t entrySize = 0;
    int32_t pageNo = -1, prev = -1;
    bool flushed = false;
  };
  std::vector<Level> levels;
  const auto level = [&](size_t l) -> Level& {
    while (levels.size() <= l) {
      Level v;
      const bool leaf = levels.empty();
      v.entrySize = keySize_ + (leaf ? leafPayload_ : kNodePayloadSize);
      const int capacity = static_cast<int>((pm_.PageDataSize - BTreeHeader::kSize) / v.entrySize);
      // Pages are filled to kBulkFill of capacity, but with at least 2 entries and never beyond
      // capacity.
      v.room = std::max(2, std::min(capacity, static_cast<int>(capacity * kBulkFill)));
      if (levels.size() >= TORBKeyPath::kMaxLevels) Violation(" Too many levels.", RootPageNo, 0);
      levels.push_back(std::move(v));
    }
    return levels[l];
  };
  const auto newPageNo = [&] {
    // Numbers are reserved as leaf pages; write resets each page to the right kind once its
    // content is final.
    TORBBTreePage p = TORBBTreePage::Create(pm_, session, keySize_, leafPayload_, true);
    return p.PageNo();
  };
  const auto write = [&](size_t l, int32_t pageNo, int32_t prev, int32_t nextPage) {
    Level& v = levels[l];
    {
      TORBBTreePage p = Page(session, pageNo);
      p.Reset(l == 0);
      p.SetPrev(prev);
      p.SetNext(nextPage);
      p.InsertEntries(0, v.entries.data(), v.count);
    }
    v.entries.clear();
    v.count = 0;
    if (pageDone) pageDone();
  };
  std::function<void(size_t, const uint8_t*)> add = [&](size_t l, const uint8_t* entry) {
    Level& v = level(l);
    if (v.count == v.room) {
      // The open page is full and more follows: it gets its number now if
      // it is the level's first, and the next page's number goes up.
      const bool first = v.pageNo < 0;
      if (first) v.pageNo = newPageNo();
      const int32_t following = newPageNo();
      std::vector<uint8_t> up(keySize_ + kNodePayloadSize);
      if (first) {
        std::memcpy(up.data(), v.entries.data(), keySize_);
        PutLE<int32_t>(up.data() + keySize_, v.pageNo);
        // The first page's separator goes up first, so the parent lists its children in order. It
        // becomes the parent's entry 0, whose key Descend ignores.
        add(l + 1, up.data());
      }
      // Looked up again because the recursive add may have grown levels, which can move its
      // elements and leave v dangling.
      Level& w = levels[l];
      write(l, w.pageNo, w.prev, following);
      w.prev = w.pageNo;
      w.pageNo = following;
      w.flushed = true;
      // The next page's separator is the key of the entry that will open it.
      std::memcpy(up.data(), entry, keySize_);
      PutLE<int32_t>(up.data() + keySize_, following);
      add(l + 1, up.data());
    }
    Level& w = levels[l];
    w.entries.insert(w.entries.end(), entry, entry + w.entrySize);
    ++w.count;
  };
  std::vector<uint8_t> entry(LeafEntrySize());
  while (next(entry.data())) add(0, entry.data());
  for (size_t l = 0; l < levels.size(); ++l) {
    Level& v = levels[l];
    // Levels close bottom up. The first level never written has one page, the top, whose entries
    // go into the root page. With no entries at all, levels is empty and the root stays an empty
    // leaf.
    if (!v.flushed) {
      // The top: its one page is the root.
      TORBBTreePage root = Page(session, RootPageNo);
      root.Reset(l == 0);
      root.InsertEntries(0, v.entries.data(), v.count);
      break;
    }
    // Each written level ends its chain with next = -1.
    write(l, v.pageNo, v.prev, -1);
  }
  Touch();
}

void TORBBTree::RemoveAt(int32_t session, const TORBKeyPath& path) {
  if (!AtEntry(path)) throw EORBException("Index error: invalid position", 20068);
  // Removing one entry can cascade into merges and page removals up to the root.
  RemoveFromPage(session, path, path.Levels.size() - 1, path.Leaf().EntryNo);
  Touch();
}

void TORBBTree::RemoveFromPage(int32_t session, const TORBKeyPath& path, size_t level, int pos) {
  {
    TORBBTreePage page = Page(session, path.Levels[level].PageNo);
    if (pos < 0 || pos >= page.Count()) Violation("", page.PageNo(), pos);
    page.RemoveEntries(pos, 1);
  }
  Rebalance(session, path, level);
}

void TORBBTree::Unlink(int32_t session, TORBBTreePage& page) {
  const int32_t prev = page.Prev(), next = page.Next();
  if (prev != -1) Page(session, prev).SetNext(next);
  if (next != -1) Page(session, next).SetPrev(prev);
}

void TORBBTree::Rebalance(int32_t session, const TORBKeyPath& path, size_t level) {
  TORBBTreePage page = Page(session, path.Levels[level].PageNo);
  if (page.IsRoot() || level == 0) {
    // A node root left with no entries becomes an empty leaf. CollapseRoot then folds away node
    // roots that have a single child.
    if (!page.IsLeaf() && page.Count() == 0) page.Reset(true);
    page.Release();
    CollapseRoot(session);
    return;
  }
  const int count = page.Count();
  const int32_t pageNo = page.PageNo();
  const int pe = path.Levels[level - 1].EntryNo;
  TORBBTreePage parent = Page(session, path.Levels[level - 1].PageNo);
  // The path must still match the tree: the parent entry it names has to point at this page.
  if (pe >= parent.Count() || parent.Child(pe) != pageNo) Violation("", parent.PageNo(), pe);
  if (count == 0) {
    // An empty page leaves the tree, and its parent entry with it.
    Unlink(session, page);
    // The handles are released before the page is removed and its parent entry deleted, which can
    // rebalance the parent in turn.
    page.Release();
    parent.Release();
    pm_.RemovePage(session, pageNo);
    RemoveFromPage(session, path, level - 1, pe);
    return;
  }
  // Pages that are not underfull stay as they are. Nothing is borrowed from siblings; an underfull
  // page is only merged.
  if (!page.Underfull()) return;
  const uint32_t es = page.EntrySize();
  const bool node = !page.IsLeaf();
  auto fits = [&](const TORBBTreePage& other) {
    // A merge needs the combined entries plus the header to stay strictly below the page's data
    // size.
    return static_cast<uint32_t>(other.Count() + count) * es + BTreeHeader::kSize < page.DataSize();
  };
  // Only siblings under the same parent: level links cross parents.
  if (pe > 0) {
    TORBBTreePage left = Page(session, parent.Child(pe - 1));
    if (left.IsLeaf() == page.IsLeaf() && fits(left)) {
      const int at = left.Count();
      left.InsertEntries(at, page.Entry(0), count);
      // A node's entry 0 key is never compared, so after the move it takes the parent's separator
      // for this page, which bounds its subtree from below.
      if (node) left.SetKey(at, parent.Key(pe));
      Unlink(session, page);
      left.Release();
      page.Release();
      parent.Release();
      pm_.RemovePage(session, pageNo);
      RemoveFromPage(session, path, level - 1, pe);
      return;
    }
  }
  if (pe + 1 < parent.Count()) {
    TORBBTreePage right = Page(session, parent.Child(pe + 1));
    if (right.IsLeaf() == page.IsLeaf() && fits(right)) {
      // Right's entry 0 first gets its real separator, then this page's entries go in front. The
      // parent entry for this page is pointed at right and right's old entry is removed, so right
      // inherits this page's separator.
      if (node) right.SetKey(0, parent.Key(pe + 1));
      right.InsertEntries(0, page.Entry(0), count);
      parent.SetChild(pe, right.PageNo());
      Unlink(session, page);
      right.Release();
      page.Release();
      parent.Release();
      pm_.RemovePage(session, pageNo);
      RemoveFromPage(session, path, level - 1, pe + 1);
      return;
    }
  }
}

void TORBBTree::CollapseRoot(int32_t session) {
  for (int guard = 0; guard < TORBKeyPath::kMaxLevels; ++guard) {
    TORBBTreePage root = Page(session, RootPageNo);
    // Each pass folds a node root with exactly one child into the root page; the guard limits the
    // passes to the maximum depth.
    if (root.IsLeaf() || root.Count() != 1) return;
    const int32_t childNo = root.Child(0);
    {
      TORBBTreePage child = Page(session, childNo);
      root.Reset(child.IsLeaf());
      root.InsertEntries(0, child.Entry(0), child.Count());
    }
    pm_.RemovePage(session, childNo);
  }
}


const TORBBTree::LeafTable& TORBBTree::Leaves(int32_t session) {
  // The table is rebuilt only when stamp_ or the session has changed since the last build.
  if (leaves_.Stamp == stamp_ && leaves_.Session == session) return leaves_;
  LeafTable t;
  int32_t no = First(session).Leaf().PageNo;
  int32_t prev = -1;
  while (no != -1) {
    if (t.Ordinal.count(no)) Violation(" Circular links.", no, 0);
    TORBBTreePage p = Page(session, no);
    // The walk checks that each leaf links back to the one before it and that no page comes up
    // twice.
    if (!p.IsLeaf() || p.Prev() != prev) Violation(" Invlaid leaf link.", no, 0);
    t.Ordinal.emplace(no, t.Pages.size());
    t.Pages.push_back(no);
    // Before holds the number of entries ahead of each leaf. Leaf counts 3, 0, 5 give Before 0, 3,
    // 3 and a Total of 8.
    t.Before.push_back(t.Total);
    t.Total += p.Count();
    prev = no;
    no = p.Next();
  }
  t.Stamp = stamp_;
  t.Session = session;
  leaves_ = std::move(t);
  return leaves_;
}

int64_t TORBBTree::EntriesBefore(int32_t session, const TORBKeyPath& path) {
  const LeafTable& t = Leaves(session);
  auto it = t.Ordinal.find(path.Leaf().PageNo);
  if (it == t.Ordinal.end()) throw EORBException("Index error: invalid position", 20068);
  // The result is a zero-based ordinal across the whole tree.
  return t.Before[it->second] + path.Leaf().EntryNo;
}

TORBKeyPath TORBBTree::PathOfOrdinal(int32_t session, int64_t n) {
  const LeafTable& t = Leaves(session);
  if (t.Total == 0) throw EORBException("Cannot retreive record from empty index", 20074);
  if (n < 0 || n >= t.Total) throw EORBException("Cannot set RecNo greater than RecordCount", 20075);
  // upper_bound minus one picks the last leaf starting at or before n, which skips empty leaves.
  // With Before 0, 3, 3, n = 3 lands on the third leaf, not the empty second one.
  const size_t i = static_cast<size_t>(std::upper_bound(t.Before.begin(), t.Before.end(), n) - t.Before.begin()) - 1;
  // A leaf-only path: enough to read the entry.
  TORBKeyPath p;
  p.Stamp = stamp_;
  const int64_t next = i + 1 < t.Before.size() ? t.Before[i + 1] : t.Total;
  // Only the leaf level is filled in, so Next and Prior on this path stay within its leaf.
  p.Levels.push_back({t.Pages[i], static_cast<int32_t>(n - t.Before[i]), static_cast<int32_t>(next - t.Before[i])});
  return p;
}

int64_t TORBBTree::EntryCount(int32_t session) { return Leaves(session).Total; }

// Depth counts the pages on the path to the first leaf, so a lone root leaf has depth 1.
int TORBBTree::Depth(int32_t session) { return static_cast<int>(First(session).Levels.size()); }

void TORBBTree::ForEachEntry(int32_t session,
                             const std::function<bool(const uint8_t* key, const uint8_t* payload)>& fn) {
  ForEachEntryFrom(session, First(session), fn);
}

void TORBBTree::ForEachEntryFrom(int32_t session, const TORBKeyPath& from,
                                 const std::function<bool(const uint8_t* key, const uint8_t* payload)>& fn,
                                 const WholeLeafFn& wholeLeaf) {
  if (from.Empty()) return;
  int32_t no = from.Leaf().PageNo;
  int first = from.Leaf().EntryNo;
  std::vector<uint64_t> seen;  // a bit per page number: a walk meets thousands of leaves
  while (no != -1) {
    // Read first: a damaged link to a page the file lacks fails there, before
    // the bit set grows to its number.
    TORBBTreePage p = Page(session, no);
    const size_t word = static_cast<size_t>(no) >> 6;
    const uint64_t bit = uint64_t{1} << (no & 63);
    // The bit set grows to at least twice its word count, so a walk over rising page numbers
    // resizes only a few times.
    if (word >= seen.size()) seen.resize(std::max(word + 1, seen.size() * 2), 0);
    if (seen[word] & bit) Violation(" Circular links.", no, 0);
    seen[word] |= bit;
    if (!p.IsLeaf()) Violation(" Invlaid leaf link.", no, 0);
    const int count = p.Count();
    // wholeLeaf, when given, sees a leaf as its first key, last key and count, and returning true
    // skips the per-entry calls for that leaf. It is offered only leaves read from entry 0.
    if (!(first == 0 && count > 0 && wholeLeaf && wholeLeaf(p.Key(0), p.Key(count - 1), count)))
      for (int i = first; i < count; ++i)
        if (!fn(p.Key(i), p.Payload(i))) return;
    first = 0;
    no = p.Next();
  }
}

void TORBBTree::CheckStructure(int32_t session, const std::function<bool(const uint8_t*, const uint8_t*)>& inOrder) {
  CheckRoot(20123);
  std::unordered_set<int32_t> seen;
  std::vector<std::vector<int32_t>> levels;  // pages of each level, in tree order
  struct Item {
    int32_t PageNo;
    size_t Depth;
  };
  // Depth-first, children in order, so each level's list comes out ordered.
  std::vector<Item> stack{{RootPageNo, 0}};
  int leafDepth = -1;
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    if (it.Depth >= TORBKeyPath::kMaxLevels || !seen.insert(it.PageNo).second)
      Violation(" Circular links.", it.PageNo, 0);
    TORBBTreePage p = Page(session, it.PageNo);
    // Only the page at depth 0 may carry the root flag.
    if (p.IsRoot() != (it.Depth == 0)) Violation("", it.PageNo, 0);
    if (levels.size() <= it.Depth) levels.resize(it.Depth + 1);
    levels[it.Depth].push_back(it.PageNo);
    if (p.IsLeaf()) {
      if (leafDepth == -1) leafDepth = static_cast<int>(it.Depth);
      if (leafDepth != static_cast<int>(it.Depth)) Violation(" Invlaid leaf link.", it.PageNo, 0);
      // Every leaf sits at one depth. Only the root may be an empty leaf, and a node is never
      // empty.
      if (p.Count() == 0 && it.Depth > 0) Violation("", it.PageNo, 0);
      continue;
    }
    if (p.Count() == 0) Violation("", it.PageNo, 0);
    // Children are pushed last to first so they pop first to last, keeping each level's list in
    // key order.
    for (int i = p.Count(); i-- > 0;) stack.push_back({p.Child(i), it.Depth + 1});
  }
  for (const auto& level : levels)
    for (size_t i = 0; i < level.size(); ++i) {
      TORBBTreePage p = Page(session, level[i]);
      const int32_t prev = i > 0 ? level[i - 1] : -1, next = i + 1 < level.size() ? level[i + 1] : -1;
      // Each level's sibling links must match that order exactly, with -1 at both ends.
      if (p.Prev() != prev || p.Next() != next) Violation(" Invlaid leaf link.", level[i], 0);
    }
  std::vector<uint8_t> last;
  int32_t lastPage = -1;
  int entryNo = 0;
  if (levels.empty()) return;
  for (int32_t no : levels.back()) {
    TORBBTreePage p = Page(session, no);
    for (int i = 0; i < p.Count(); ++i) {
      // Consecutive leaf entries are checked across leaf boundaries too. A failure names the
      // earlier of the two entries.
      if (!last.empty() && !inOrder(last.data(), p.Entry(i))) Violation("", lastPage, entryNo);
      last.assign(p.Entry(i), p.Entry(i) + LeafEntrySize());
      lastPage = no;
      entryNo = i;
    }
  }
}

}  // namespace orb
