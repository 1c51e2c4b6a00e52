// The external merge sort of a statement's rows and the bounded TOP heap.
#include "sql/ORBSQLSort.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "orb/ORBText.h"
#include "sql/ORBSQLEngine.h"
#include "tables/ORBTypes.h"
#include "storage/ORBStreams.h"

namespace orb {

namespace {

// The default budget is 24 MiB; SetSQLMemoryBudget falls back to it for zero or negative sizes.
constexpr int64_t kDefaultBudget = 24 << 20;
// Relaxed ordering is enough because each sorter reads the budget once, in its constructor; a
// change only affects sorters built afterwards.
std::atomic<int64_t> g_budget{kDefaultBudget};

// A run's read buffer starts at 64 KiB, and Start divides the budget by two of these to choose how
// many runs are merged at once.
constexpr size_t kReadBuffer = 64 << 10;
constexpr size_t kWriteBuffer = 256 << 10;

}  // namespace

int64_t SQLMemoryBudget() { return g_budget.load(std::memory_order_relaxed); }
void SetSQLMemoryBudget(int64_t bytes) { g_budget.store(bytes > 0 ? bytes : kDefaultBudget, std::memory_order_relaxed); }

namespace {

// A row's byte form, in memory and in runs: its length after this field
// (u32), its key's length (u32, kNoKey when it has none), the key, then
// each value's stream form.
constexpr uint32_t kNoKey = 0xFFFFFFFFu;
// New arena chunks are 1 MiB, or the row's size when a single row is larger.
constexpr size_t kChunk = 1 << 20;
// About 3 MiB of texts and their keys, taken from the budget.
constexpr size_t kKeyCacheSlots = 16384;
// 16384 slots × 192 bytes = 3,145,728 bytes, the 3 MiB set aside from the budget.
constexpr int64_t kKeyCacheBytes = kKeyCacheSlots * 192;

uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The length field counts the bytes after itself, so a record's full size adds its own 4 bytes.
size_t RecordSize(const uint8_t* rec) { return 4 + static_cast<size_t>(Load32(rec)); }

}  // namespace

// Runs are appended end to end in one temporary stream, and End is where the next flushed byte
// goes.
struct TORBRowSorter::TScratch {
  explicit TScratch(bool memoryOnly) : Stream(memoryOnly) {}
  TORBTemporaryStream Stream;
  std::vector<uint8_t> Out;
  int64_t End = 0;

  // Records are batched in Out and written once 256 KiB has gathered, instead of one write per
  // row.
  void Put(const uint8_t* rec) {
    const size_t n = RecordSize(rec);
    Out.insert(Out.end(), rec, rec + n);
    if (Out.size() >= kWriteBuffer) Flush();
  }
  void Flush() {
    if (Out.empty()) return;
    Stream.SetPositionChecked(End, 30701);
    Stream.WriteExactly(Out.data(), static_cast<int64_t>(Out.size()), 30702);
    End += static_cast<int64_t>(Out.size());
    Out.clear();
  }
};

// A stored run: where its bytes lie, and its reader while it is merged.
struct TORBRowSorter::TRun {
  // Start and Bytes mark the run's span in the stream; Rows is how many records Advance will
  // yield.
  int64_t Start = 0, Bytes = 0;
  uint64_t Rows = 0;
  // reading
  int64_t Pos = 0;  // next byte of the stream to fetch
  // The count of records not yet returned, so the end of a run is known without reading past
  // Bytes.
  uint64_t Left = 0;
  std::vector<uint8_t> Buf;
  // Buf[At, Len) holds bytes already read but not yet used.
  size_t At = 0, Len = 0;
  const uint8_t* Cur = nullptr;  // the current row's bytes, valid until Advance

  // Opening resets the reader to the run's first byte, so a run can be opened again after a merge.
  void Open() {
    Pos = Start;
    Left = Rows;
    At = Len = 0;
    Cur = nullptr;
    Buf.resize(kReadBuffer);
  }
  // Swapping with an empty vector frees the buffer's memory, which clear alone would keep.
  void Close() {
    std::vector<uint8_t>().swap(Buf);
    Cur = nullptr;
  }
  // Makes `need` bytes available from At.
  void Fill(TORBStream& s, size_t need) {
    if (Len - At >= need) return;
    // Unread bytes move to the front so the refill lands after them and a record is never split
    // across two reads.
    std::memmove(Buf.data(), Buf.data() + At, Len - At);
    Len -= At;
    At = 0;
    // A record larger than the buffer grows it, so a single oversized row can still be read whole.
    if (Buf.size() < need) Buf.resize(need);
    // Reads fill the free room but never go past the run's own bytes into the next run.
    const int64_t want = std::min<int64_t>(static_cast<int64_t>(Buf.size() - Len), Start + Bytes - Pos);
    s.SetPositionChecked(Pos, 30703);
    s.ReadExactly(Buf.data() + Len, want, 30704);
    Pos += want;
    Len += static_cast<size_t>(want);
    // If the run's bytes run out before `need` bytes are buffered, the record was cut short.
    if (Len - At < need) throw EORBException("Invalid pointer", 30705);
  }
  // The next row into Cur; false at the run's end.
  bool Advance(TORBStream& s) {
    Cur = nullptr;
    if (Left == 0) return false;
    --Left;
    // The first 8 bytes hold the length and the key size; once they are buffered, the whole
    // record's size is known.
    Fill(s, 8);
    const size_t n = RecordSize(Buf.data() + At);
    Fill(s, n);
    Cur = Buf.data() + At;
    At += n;
    return true;
  }
};

// With no key columns there is no binary key, and every row compares equal.
TORBRowSorter::TORBRowSorter(std::vector<TORBSortKey> keys, bool unique, TRaise raise, bool memoryOnly)
    : keys_(std::move(keys)),
      binary_(!keys_.empty()),
      kinds_(keys_.size(), 0),
      unique_(unique),
      memoryOnly_(memoryOnly),
      raise_(std::move(raise)),
      budget_(SQLMemoryBudget()) {
  // The key cache's room comes out of the budget while that leaves most of it.
  if (binary_ && budget_ >= 4 * kKeyCacheBytes) budget_ -= kKeyCacheBytes;
}

namespace {

enum : uint8_t { kNoKind, kText, kInteger, kDay, kTimeOfDay };

// All integer types from stShortInt to stCardinal share one 8-byte form, so they compare with one
// another.
uint8_t KindOfValue(uint8_t type) {
  if (type == stChar || type == stString) return kText;
  if (type >= stShortInt && type <= stCardinal) return kInteger;
  if (type == stDate) return kDay;
  if (type == stTime) return kTimeOfDay;
  return kNoKind;
}

// Bytes are written most significant first, so memcmp order matches numeric order for unsigned
// values.
void AppendBigEndian(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

bool TORBRowSorter::AppendTextKey(std::string_view text, std::string& out) {
  if (keyCache_.empty()) keyCache_.resize(kKeyCacheSlots);
  // The cache is direct-mapped: the hash masked to 14 bits picks one slot, and a different text
  // with the same slot replaces the old entry.
  TCachedKey& e = keyCache_[std::hash<std::string_view>{}(text) & (kKeyCacheSlots - 1)];
  if (e.Used && e.Text == text) {
    out += e.Key;
    return true;
  }
  const size_t at = out.size();
  // If the collation cannot make a key, the slot is left unchanged and the row falls back to
  // comparing values.
  if (!TORBCollation::Current().AppendSortKey(text, out)) return false;
  e.Text.assign(text);
  e.Key.assign(out, at, std::string::npos);
  e.Used = true;
  return true;
}

bool TORBRowSorter::BinaryKey(const TORBSQLRow& row) {
  // Each key column is self-delimiting: 0 for NULL (first), else 1 and the
  // value (a text's sort key ends with its only zero byte); a descending
  // column has its bytes inverted.
  std::string& out = keyText_;
  out.clear();
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i].Column >= row.size()) return false;
    const TORBVariant& v = row[keys_[i].Column];
    const size_t at = out.size();
    if (v.IsNull()) {
      out += '\0';
    } else {
      const uint8_t kind = KindOfValue(v.DataType());
      // A column whose kind changes from row to row gets no binary key for that row, because
      // different forms would not memcmp in value order.
      if (kind == kNoKind || (kinds_[i] && kinds_[i] != kind)) return false;
      kinds_[i] = kind;
      out += '\1';
      std::string_view text;
      if (kind == kText) {
        if (!v.ViewString(text) || !AppendTextKey(text, out)) return false;
      } else if (kind == kInteger) {
        // Flipping the sign bit maps signed order to unsigned order: −1 becomes 0x7FFF…FF, which
        // sorts just before 0, which becomes 0x8000…00.
        AppendBigEndian(out, static_cast<uint64_t>(v.AsLargeInt()) ^ (uint64_t{1} << 63), 8);
      } else {
        int32_t d = 0;
        if (v.DataSize() != 4) return false;
        std::memcpy(&d, v.Data(), 4);
        // Dates and times are 4-byte signed values and get the same sign flip, at 32 bits.
        AppendBigEndian(out, static_cast<uint32_t>(d) ^ 0x80000000u, 4);
      }
    }
    // After inversion a NULL's 0 becomes 0xFF and sorts last, matching Compare, which negates the
    // result for descending keys.
    if (keys_[i].Descending)
      for (size_t j = at; j < out.size(); ++j) out[j] = static_cast<char>(~static_cast<unsigned char>(out[j]));
  }
  return true;
}

TORBRowSorter::~TORBRowSorter() = default;

// Compares values with CompareForOrder. `raise` can turn a failure into the statement's own error;
// if it returns, the original exception is rethrown.
int TORBRowSorter::Compare(const TORBSQLRow& a, const TORBSQLRow& b) const {
  try {
    for (const TORBSortKey& k : keys_) {
      const int c = CompareForOrder(a[k.Column], b[k.Column]);
      if (c == crEqual) continue;
      const int d = c == crLess ? -1 : 1;
      return k.Descending ? -d : d;
    }
  } catch (const EORBException& e) {
    if (raise_) raise_(e);
    throw;
  }
  return 0;
}

// Values are read until the record's length is used up, so the row's width comes from the record
// itself. Variants already in `row` are reused.
void TORBRowSorter::Decode(const uint8_t* rec, TORBSQLRow& row) const {
  const size_t size = RecordSize(rec);
  const uint32_t keySize = Load32(rec + 4);
  // Values start after the 8-byte header and the key bytes, if any.
  size_t used = 8 + (keySize == kNoKey ? 0 : keySize), c = 0;
  // A row handed on empty gets its width at once, not by growing.
  if (row.capacity() == 0) row.reserve(lastWidth_);
  for (; used < size; ++c) {
    if (row.size() <= c) row.emplace_back();
    used += row[c].LoadFromStream(rec + used, size - used);
  }
  // Drops values left over from a wider row decoded into the same vector earlier.
  row.resize(c);
  lastWidth_ = c;
}

int TORBRowSorter::CompareRecords(const uint8_t* a, const uint8_t* b) const {
  // With no keys, every pair of rows is equal, so `unique` keeps only the first row.
  if (keys_.empty()) return 0;
  const uint32_t ka = Load32(a + 4), kb = Load32(b + 4);
  if (ka != kNoKey && kb != kNoKey) {
    // When both rows have binary keys, memcmp of the common prefix decides first; if that prefix
    // is equal, the shorter key sorts first.
    const int c = std::memcmp(a + 8, b + 8, std::min(ka, kb));
    if (c != 0) return c < 0 ? -1 : 1;
    return ka < kb ? -1 : ka > kb ? 1 : 0;
  }
  // If either row has no binary key, both are decoded into the scratch rows and compared value by
  // value.
  Decode(a, scratchA_);
  Decode(b, scratchB_);
  return Compare(scratchA_, scratchB_);
}

// Bump allocation: chunks too small for `n` are skipped. Chunks are never moved, so the Rec
// pointers in items_ stay valid until the arena is released.
uint8_t* TORBRowSorter::Allocate(size_t n) {
  while (chunk_ < chunks_.size() && chunkUsed_ + n > chunkSizes_[chunk_]) {
    ++chunk_;
    chunkUsed_ = 0;
  }
  // Once the end of the chunk list is reached, a new chunk is added; after WriteRun rewinds
  // chunk_, existing chunks are reused first.
  if (chunk_ == chunks_.size()) {
    const size_t size = std::max(kChunk, n);
    chunks_.push_back(std::make_unique_for_overwrite<uint8_t[]>(size));
    chunkSizes_.push_back(size);
    chunkUsed_ = 0;
  }
  uint8_t* p = chunks_[chunk_].get() + chunkUsed_;
  chunkUsed_ += n;
  return p;
}

void TORBRowSorter::ReleaseArena() {
  chunks_.clear();
  chunkSizes_.clear();
  chunk_ = chunkUsed_ = 0;
  // Swapping frees the items' storage, not just their count.
  std::vector<TItem>().swap(items_);
}

void TORBRowSorter::Add(const TORBSQLRow& row) {
  // The first 8 bytes are placeholders for the length and key-size fields, filled in once the
  // record's size is known.
  encoded_.resize(8);
  const bool keyed = binary_ && BinaryKey(row);
  if (keyed) encoded_.insert(encoded_.end(), keyText_.begin(), keyText_.end());
  for (const TORBVariant& v : row) v.SaveToStream(encoded_);
  const uint32_t len = static_cast<uint32_t>(encoded_.size() - 4);
  const uint32_t keySize = keyed ? static_cast<uint32_t>(keyText_.size()) : kNoKey;
  std::memcpy(encoded_.data(), &len, 4);
  std::memcpy(encoded_.data() + 4, &keySize, 4);
  uint8_t* rec = Allocate(encoded_.size());
  std::memcpy(rec, encoded_.data(), encoded_.size());
  // Example: a 3-byte key 01 41 00 gives Head = 0x0141000000000000 and Head2 = 0. Shorter keys are
  // padded with zero bytes, and their key sizes then settle ties.
  uint64_t head[2] = {0, 0};
  if (keyed)
    for (size_t b = 0; b < 16; ++b)
      head[b / 8] = head[b / 8] << 8 | (b < keyText_.size() ? static_cast<uint8_t>(keyText_[b]) : 0);
  items_.push_back({head[0], head[1], rec, keySize, static_cast<uint32_t>(items_.size())});
  // The item, with room for the vector's growth.
  held_ += encoded_.size() + 2 * sizeof(TItem);
  // A run needs at least two rows, so a single row over the budget stays in memory until the next
  // row arrives.
  if (static_cast<int64_t>(held_) > budget_ && items_.size() > 1) WriteRun();
}

void TORBRowSorter::SortMemory() {
  // The keys' first sixteen bytes decide most comparisons without reaching
  // the rows; Seq keeps equal keys in arrival order.
  std::sort(items_.begin(), items_.end(), [&](const TItem& a, const TItem& b) {
    if (a.KeySize != kNoKey && b.KeySize != kNoKey) {
      if (a.Head != b.Head) return a.Head < b.Head;
      if (a.Head2 != b.Head2) return a.Head2 < b.Head2;
      // Equal heads: the first min(16, shorter) bytes are equal.
      const uint32_t m = std::min(a.KeySize, b.KeySize);
      if (m > 16) {
        const int c = std::memcmp(a.Rec + 8 + 16, b.Rec + 8 + 16, m - 16);
        if (c != 0) return c < 0;
      }
      // When one key is a prefix of the other, the shorter key sorts first, just as in
      // CompareRecords.
      if (a.KeySize != b.KeySize) return a.KeySize < b.KeySize;
      return a.Seq < b.Seq;
    }
    // Items without binary keys use the full record comparison, and Seq still breaks ties.
    const int c = CompareRecords(a.Rec, b.Rec);
    return c != 0 ? c < 0 : a.Seq < b.Seq;
  });
}

void TORBRowSorter::WriteRun() {
  SortMemory();
  if (!scratch_) scratch_ = std::make_unique<TScratch>(memoryOnly_);
  auto run = std::make_unique<TRun>();
  // The run starts after everything already written or buffered in the stream.
  run->Start = scratch_->End + static_cast<int64_t>(scratch_->Out.size());
  const uint8_t* prev = nullptr;
  for (const TItem& it : items_) {
    // With `unique`, a row equal to the previous sorted row is left out; both rows are still in
    // the arena, so `prev` stays valid.
    if (unique_ && prev && CompareRecords(prev, it.Rec) == 0) continue;
    scratch_->Put(it.Rec);
    ++run->Rows;
    prev = it.Rec;
  }
  scratch_->Flush();
  run->Bytes = scratch_->End - run->Start;
  runs_.push_back(std::move(run));
  ++runsWritten_;
  // The chunks stay for the next run.
  items_.clear();
  // Chunks are rewound, not freed, so the next run fills the same memory.
  chunk_ = chunkUsed_ = 0;
  held_ = 0;
}

void TORBRowSorter::MergeInto(size_t from, size_t to) {
  TORBStream& s = scratch_->Stream;
  auto out = std::make_unique<TRun>();
  out->Start = scratch_->End;
  std::vector<size_t> heap;
  // Min-heap by current row. Equal rows go to the lower run index, because earlier runs hold
  // earlier arrivals, which keeps the sort stable.
  const auto after = [&](size_t a, size_t b) {
    const int c = CompareRecords(runs_[a]->Cur, runs_[b]->Cur);
    return c > 0 || (c == 0 && a > b);
  };
  for (size_t i = from; i < to; ++i) {
    runs_[i]->Open();
    if (runs_[i]->Advance(s)) heap.push_back(i);
  }
  std::make_heap(heap.begin(), heap.end(), after);
  std::vector<uint8_t> prev;
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), after);
    TRun& r = *runs_[heap.back()];
    if (!(unique_ && !prev.empty() && CompareRecords(prev.data(), r.Cur) == 0)) {
      scratch_->Put(r.Cur);
      ++out->Rows;
      // A copy is needed because Advance may overwrite Cur's buffer before the next comparison.
      if (unique_) prev.assign(r.Cur, r.Cur + RecordSize(r.Cur));
    }
    if (r.Advance(s)) std::push_heap(heap.begin(), heap.end(), after);
    else heap.pop_back();
  }
  scratch_->Flush();
  out->Bytes = scratch_->End - out->Start;
  for (size_t i = from; i < to; ++i) runs_[i]->Close();
  runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(from), runs_.begin() + static_cast<std::ptrdiff_t>(to));
  // The merged run takes the place of the runs it replaces, so run order still follows arrival
  // order. Example: 70 runs with a fan-in of 64 become 7 runs after one pass.
  runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(from), std::move(out));
}

// Called once, on the first Next. With no spilled runs, the rows are sorted in place and Next
// walks items_.
void TORBRowSorter::Start() {
  started_ = true;
  if (runs_.empty()) {
    SortMemory();
    return;
  }
  if (!items_.empty()) WriteRun();
  // Rows still in memory are written as a final run, so the merge only reads runs.
  ReleaseArena();
  // As many runs as buffers of the budget allow are merged at once; more
  // take passes that merge neighbours, which keeps equal keys in order.
  const size_t fanIn =
      static_cast<size_t>(std::clamp<int64_t>(budget_ / static_cast<int64_t>(2 * kReadBuffer), 2, 64));
  // Example: the default 24 MiB budget less the 3 MiB cache gives 21 MiB / 128 KiB = 168, clamped
  // to 64.
  while (runs_.size() > fanIn)
    for (size_t from = 0; from < runs_.size() && runs_.size() > fanIn; ++from)
      MergeInto(from, std::min(runs_.size(), from + fanIn));
  for (size_t i = 0; i < runs_.size(); ++i) {
    runs_[i]->Open();
    if (runs_[i]->Advance(scratch_->Stream)) heap_.push_back(i);
  }
  std::make_heap(heap_.begin(), heap_.end(), [&](size_t a, size_t b) {
    const int c = CompareRecords(runs_[a]->Cur, runs_[b]->Cur);
    return c > 0 || (c == 0 && a > b);
  });
}

// Compares against last_, a copy, because the row's bytes in a run buffer do not survive Advance.
bool TORBRowSorter::RepeatsLast(const uint8_t* rec) const {
  return haveLast_ && CompareRecords(last_.data(), rec) == 0;
}

void TORBRowSorter::KeepLast(const uint8_t* rec) {
  last_.assign(rec, rec + RecordSize(rec));
  haveLast_ = true;
}

bool TORBRowSorter::Next(TORBSQLRow& row, bool* sameKeys) {
  if (!started_) Start();
  // The last row only needs to be kept when duplicates are skipped or the caller asks about equal
  // keys.
  const bool remember = unique_ || sameKeys;
  if (runs_.empty()) {
    while (next_ < items_.size()) {
      const uint8_t* rec = items_[next_++].Rec;
      // In memory the previous row's bytes stay where they are.
      const uint8_t* prev = next_ >= 2 ? items_[next_ - 2].Rec : nullptr;
      const bool same = prev && CompareRecords(prev, rec) == 0;
      if (unique_ && same) continue;
      if (sameKeys) *sameKeys = same;
      Decode(rec, row);
      return true;
    }
    // The arena is freed as soon as the last row has been returned.
    ReleaseArena();
    return false;
  }
  const auto after = [&](size_t a, size_t b) {
    const int c = CompareRecords(runs_[a]->Cur, runs_[b]->Cur);
    return c > 0 || (c == 0 && a > b);
  };
  while (!heap_.empty()) {
    std::pop_heap(heap_.begin(), heap_.end(), after);
    TRun& r = *runs_[heap_.back()];
    const bool same = remember && RepeatsLast(r.Cur);
    const bool skip = unique_ && same;
    if (!skip) {
      if (sameKeys) *sameKeys = same;
      // Decoding and copying must happen before Advance, which may reuse the buffer Cur points
      // into.
      Decode(r.Cur, row);
      if (remember) KeepLast(r.Cur);
    }
    if (r.Advance(scratch_->Stream)) std::push_heap(heap_.begin(), heap_.end(), after);
    else heap_.pop_back();
    if (!skip) return true;
  }
  return false;
}

// The inner sorter is used only for Compare, so `unique` is off and its budget is never used.
TORBTopRows::TORBTopRows(std::vector<TORBSortKey> keys, size_t limit, TORBRowSorter::TRaise raise)
    : order_(std::move(keys), false, std::move(raise)), limit_(limit) {}

bool TORBTopRows::Before(const TEntry& a, const TEntry& b) const {
  const int c = order_.Compare(a.Row, b.Row);
  return c < 0 || (c == 0 && a.Seq < b.Seq);
}

void TORBTopRows::Add(TORBSQLRow&& row) {
  // Seq is counted even for rows that are dropped, so ties keep arrival order across all rows.
  const uint64_t seq = seq_++;
  if (limit_ == 0) return;
  const auto less = [&](const TEntry& a, const TEntry& b) { return Before(a, b); };
  // The heap is a max-heap under Before, so its front is the latest-sorting row kept.
  if (heap_.size() == limit_) {
    // The heap's top is the last row kept: a row not before it is dropped.
    TEntry probe{std::move(row), seq};
    if (!Before(probe, heap_.front())) return;
    // The front row is removed, and the probe takes its place and is sifted into position.
    std::pop_heap(heap_.begin(), heap_.end(), less);
    heap_.back() = std::move(probe);
    std::push_heap(heap_.begin(), heap_.end(), less);
    return;
  }
  heap_.push_back({std::move(row), seq});
  std::push_heap(heap_.begin(), heap_.end(), less);
}

std::vector<TORBSQLRow> TORBTopRows::Take() {
  // sort_heap under Before leaves the kept rows ascending, which is the output order.
  std::sort_heap(heap_.begin(), heap_.end(), [&](const TEntry& a, const TEntry& b) { return Before(a, b); });
  std::vector<TORBSQLRow> out;
  out.reserve(heap_.size());
  for (TEntry& e : heap_) out.push_back(std::move(e.Row));
  heap_.clear();
  return out;
}

}  // namespace orb
