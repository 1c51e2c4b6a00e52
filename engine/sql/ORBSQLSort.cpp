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

constexpr int64_t kDefaultBudget = 24 << 20;
std::atomic<int64_t> g_budget{kDefaultBudget};

constexpr size_t kReadBuffer = 64 << 10;
constexpr size_t kWriteBuffer = 256 << 10;

}  // namespace

int64_t SQLMemoryBudget() { return g_budget.load(std::memory_order_relaxed); }
void SetSQLMemoryBudget(int64_t bytes) { g_budget.store(bytes > 0 ? bytes : kDefaultBudget, std::memory_order_relaxed); }

size_t RowFootprint(const TORBSQLRow& row) {
  // The row's slot in a vector that grows by doubling, its values, and the
  // heap block of each value's bytes.
  size_t n = 48 + row.capacity() * sizeof(TORBVariant);
  for (const TORBVariant& v : row)
    if (v.DataSize() > 0) n += std::max<size_t>(32, (static_cast<size_t>(v.DataSize()) + 8 + 15) & ~size_t{15});
  return n;
}

// The scratch stream and the rows' byte form: per row its length, then
// each value's stream form.
struct TORBRowSorter::TScratch {
  explicit TScratch(bool memoryOnly) : Stream(memoryOnly) {}
  TORBTemporaryStream Stream;
  std::vector<uint8_t> Out;
  int64_t End = 0;

  void Put(const TORBSQLRow& row) {
    const size_t at = Out.size();
    Out.resize(at + 4);
    for (const TORBVariant& v : row) v.SaveToStream(Out);
    const uint32_t len = static_cast<uint32_t>(Out.size() - at - 4);
    std::memcpy(Out.data() + at, &len, 4);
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
  int64_t Start = 0, Bytes = 0;
  uint64_t Rows = 0;
  // reading
  int64_t Pos = 0;  // next byte of the stream to fetch
  uint64_t Left = 0;
  std::vector<uint8_t> Buf;
  size_t At = 0, Len = 0;
  TORBSQLRow Row;

  void Open() {
    Pos = Start;
    Left = Rows;
    At = Len = 0;
    Buf.resize(kReadBuffer);
  }
  void Close() {
    std::vector<uint8_t>().swap(Buf);
    TORBSQLRow().swap(Row);
  }
  // Makes `need` bytes available from At.
  void Fill(TORBStream& s, size_t need) {
    if (Len - At >= need) return;
    std::memmove(Buf.data(), Buf.data() + At, Len - At);
    Len -= At;
    At = 0;
    if (Buf.size() < need) Buf.resize(need);
    const int64_t want = std::min<int64_t>(static_cast<int64_t>(Buf.size() - Len), Start + Bytes - Pos);
    s.SetPositionChecked(Pos, 30703);
    s.ReadExactly(Buf.data() + Len, want, 30704);
    Pos += want;
    Len += static_cast<size_t>(want);
    if (Len - At < need) throw EORBException("Invalid pointer", 30705);
  }
  // The next row into Row; false at the run's end.
  bool Advance(TORBStream& s) {
    if (Left == 0) return false;
    --Left;
    Fill(s, 4);
    uint32_t len;
    std::memcpy(&len, Buf.data() + At, 4);
    At += 4;
    Fill(s, len);
    size_t used = 0, c = 0;
    for (; used < len; ++c) {
      if (Row.size() <= c) Row.emplace_back();
      used += Row[c].LoadFromStream(Buf.data() + At + used, len - used);
    }
    Row.resize(c);
    At += len;
    return true;
  }
};

TORBRowSorter::TORBRowSorter(std::vector<TORBSortKey> keys, bool unique, TRaise raise, bool memoryOnly)
    : keys_(std::move(keys)),
      binary_(!keys_.empty()),
      kinds_(keys_.size(), 0),
      unique_(unique),
      memoryOnly_(memoryOnly),
      raise_(std::move(raise)),
      budget_(SQLMemoryBudget()) {}

namespace {

enum : uint8_t { kNoKind, kText, kInteger, kDay, kTimeOfDay };

uint8_t KindOfValue(uint8_t type) {
  if (type == stChar || type == stString) return kText;
  if (type >= stShortInt && type <= stCardinal) return kInteger;
  if (type == stDate) return kDay;
  if (type == stTime) return kTimeOfDay;
  return kNoKind;
}

void AppendBigEndian(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

void TORBRowSorter::AppendBinaryKey(TORBSQLRow& row) {
  // Each key column is self-delimiting: 0 for NULL (first), else 1 and the
  // value (a text's sort key ends with its only zero byte); a descending
  // column has its bytes inverted.
  std::string& out = keyText_;
  out.clear();
  bool ok = true;
  for (size_t i = 0; i < keys_.size() && ok; ++i) {
    const TORBVariant& v = row[keys_[i].Column];
    const size_t at = out.size();
    if (v.IsNull()) {
      out += '\0';
    } else {
      const uint8_t kind = KindOfValue(v.DataType());
      if (kind == kNoKind || (kinds_[i] && kinds_[i] != kind)) {
        ok = false;
        break;
      }
      kinds_[i] = kind;
      out += '\1';
      std::string_view text;
      if (kind == kText) {
        ok = v.ViewString(text) && TORBCollation::Current().AppendSortKey(text, out);
      } else if (kind == kInteger) {
        AppendBigEndian(out, static_cast<uint64_t>(v.AsLargeInt()) ^ (uint64_t{1} << 63), 8);
      } else {
        int32_t d = 0;
        if (v.DataSize() != 4) ok = false;
        else std::memcpy(&d, v.Data(), 4);
        AppendBigEndian(out, static_cast<uint32_t>(d) ^ 0x80000000u, 4);
      }
    }
    if (keys_[i].Descending)
      for (size_t j = at; j < out.size(); ++j) out[j] = static_cast<char>(~static_cast<unsigned char>(out[j]));
  }
  row.emplace_back();
  if (ok) row.back().SetBytes(out.data(), out.size(), stBytes);
  else row.back().SetNull(stBytes);
}

TORBRowSorter::~TORBRowSorter() = default;

int TORBRowSorter::Compare(const TORBSQLRow& a, const TORBSQLRow& b) const {
  if (binary_ && haveWidth_ && a.size() == width_ + 1 && b.size() == width_ + 1 && !a.back().IsNull() && !b.back().IsNull()) {
    const std::string_view x(reinterpret_cast<const char*>(a.back().Data()), static_cast<size_t>(a.back().DataSize()));
    const std::string_view y(reinterpret_cast<const char*>(b.back().Data()), static_cast<size_t>(b.back().DataSize()));
    const int c = x.compare(y);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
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

void TORBRowSorter::Add(TORBSQLRow&& row) {
  if (!haveWidth_) {
    width_ = row.size();
    haveWidth_ = true;
  }
  if (binary_ && row.size() == width_) AppendBinaryKey(row);
  held_ += RowFootprint(row);
  rows_.push_back(std::move(row));
  if (static_cast<int64_t>(held_) > budget_ && rows_.size() > 1) WriteRun();
}

void TORBRowSorter::SortMemory() {
  const auto keyed = [&](const TORBSQLRow& r) { return r.size() == width_ + 1 && !r.back().IsNull(); };
  if (!binary_ || !std::all_of(rows_.begin(), rows_.end(), keyed)) {
    std::stable_sort(rows_.begin(), rows_.end(),
                     [&](const TORBSQLRow& a, const TORBSQLRow& b) { return Compare(a, b) < 0; });
    return;
  }
  // The keys' first eight bytes decide most comparisons without reaching
  // the rows; the row number keeps equal keys in arrival order.
  struct TItem {
    uint64_t Head;
    const uint8_t* Key;
    uint32_t Size, Row;
  };
  std::vector<TItem> items(rows_.size());
  for (size_t i = 0; i < rows_.size(); ++i) {
    const TORBVariant& k = rows_[i].back();
    uint64_t head = 0;
    const size_t n = static_cast<size_t>(k.DataSize());
    for (size_t b = 0; b < 8; ++b) head = head << 8 | (b < n ? k.Data()[b] : 0);
    items[i] = {head, k.Data(), static_cast<uint32_t>(n), static_cast<uint32_t>(i)};
  }
  std::sort(items.begin(), items.end(), [](const TItem& a, const TItem& b) {
    if (a.Head != b.Head) return a.Head < b.Head;
    if (a.Size > 8 || b.Size > 8) {
      const int c = std::string_view(reinterpret_cast<const char*>(a.Key), a.Size)
                        .compare(std::string_view(reinterpret_cast<const char*>(b.Key), b.Size));
      if (c != 0) return c < 0;
    } else if (a.Size != b.Size) {
      return a.Size < b.Size;
    }
    return a.Row < b.Row;
  });
  std::vector<TORBSQLRow> sorted;
  sorted.reserve(rows_.size());
  for (const TItem& it : items) sorted.push_back(std::move(rows_[it.Row]));
  rows_.swap(sorted);
}

void TORBRowSorter::WriteRun() {
  SortMemory();
  if (!scratch_) scratch_ = std::make_unique<TScratch>(memoryOnly_);
  auto run = std::make_unique<TRun>();
  run->Start = scratch_->End + static_cast<int64_t>(scratch_->Out.size());
  const TORBSQLRow* prev = nullptr;
  for (const TORBSQLRow& r : rows_) {
    if (unique_ && prev && Compare(*prev, r) == 0) continue;
    scratch_->Put(r);
    ++run->Rows;
    prev = &r;
  }
  scratch_->Flush();
  run->Bytes = scratch_->End - run->Start;
  runs_.push_back(std::move(run));
  ++runsWritten_;
  std::vector<TORBSQLRow>().swap(rows_);
  held_ = 0;
}

void TORBRowSorter::MergeInto(size_t from, size_t to) {
  TORBStream& s = scratch_->Stream;
  auto out = std::make_unique<TRun>();
  out->Start = scratch_->End;
  std::vector<size_t> heap;
  const auto after = [&](size_t a, size_t b) {
    const int c = Compare(runs_[a]->Row, runs_[b]->Row);
    return c > 0 || (c == 0 && a > b);
  };
  for (size_t i = from; i < to; ++i) {
    runs_[i]->Open();
    if (runs_[i]->Advance(s)) heap.push_back(i);
  }
  std::make_heap(heap.begin(), heap.end(), after);
  TORBSQLRow prev;
  bool havePrev = false;
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), after);
    TRun& r = *runs_[heap.back()];
    if (!(unique_ && havePrev && Compare(prev, r.Row) == 0)) {
      scratch_->Put(r.Row);
      ++out->Rows;
      if (unique_) {
        prev = r.Row;
        havePrev = true;
      }
    }
    if (r.Advance(s)) std::push_heap(heap.begin(), heap.end(), after);
    else heap.pop_back();
  }
  scratch_->Flush();
  out->Bytes = scratch_->End - out->Start;
  for (size_t i = from; i < to; ++i) runs_[i]->Close();
  runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(from), runs_.begin() + static_cast<std::ptrdiff_t>(to));
  runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(from), std::move(out));
}

void TORBRowSorter::Start() {
  started_ = true;
  if (runs_.empty()) {
    SortMemory();
    return;
  }
  if (!rows_.empty()) WriteRun();
  // As many runs as buffers of the budget allow are merged at once; more
  // take passes that merge neighbours, which keeps equal keys in order.
  const size_t fanIn =
      static_cast<size_t>(std::clamp<int64_t>(budget_ / static_cast<int64_t>(2 * kReadBuffer), 2, 64));
  while (runs_.size() > fanIn)
    for (size_t from = 0; from < runs_.size() && runs_.size() > fanIn; ++from)
      MergeInto(from, std::min(runs_.size(), from + fanIn));
  for (size_t i = 0; i < runs_.size(); ++i) {
    runs_[i]->Open();
    if (runs_[i]->Advance(scratch_->Stream)) heap_.push_back(i);
  }
  std::make_heap(heap_.begin(), heap_.end(), [&](size_t a, size_t b) {
    const int c = Compare(runs_[a]->Row, runs_[b]->Row);
    return c > 0 || (c == 0 && a > b);
  });
}

bool TORBRowSorter::Next(TORBSQLRow& row, bool keepKey) {
  if (!started_) Start();
  if (runs_.empty()) {
    while (next_ < rows_.size()) {
      TORBSQLRow& r = rows_[next_++];
      if (unique_ && haveLast_ && Compare(last_, r) == 0) continue;
      if (unique_) {
        last_ = r;
        haveLast_ = true;
      }
      row = std::move(r);
      if (binary_ && !keepKey) row.resize(width_);
      return true;
    }
    std::vector<TORBSQLRow>().swap(rows_);
    return false;
  }
  const auto after = [&](size_t a, size_t b) {
    const int c = Compare(runs_[a]->Row, runs_[b]->Row);
    return c > 0 || (c == 0 && a > b);
  };
  while (!heap_.empty()) {
    std::pop_heap(heap_.begin(), heap_.end(), after);
    TRun& r = *runs_[heap_.back()];
    const bool skip = unique_ && haveLast_ && Compare(last_, r.Row) == 0;
    if (!skip) {
      if (unique_) {
        last_ = r.Row;
        haveLast_ = true;
      }
      row.swap(r.Row);
      if (binary_ && !keepKey) row.resize(width_);
    }
    if (r.Advance(scratch_->Stream)) std::push_heap(heap_.begin(), heap_.end(), after);
    else heap_.pop_back();
    if (!skip) return true;
  }
  return false;
}

TORBTopRows::TORBTopRows(std::vector<TORBSortKey> keys, size_t limit, TORBRowSorter::TRaise raise)
    : order_(std::move(keys), false, std::move(raise)), limit_(limit) {}

bool TORBTopRows::Before(const TEntry& a, const TEntry& b) const {
  const int c = order_.Compare(a.Row, b.Row);
  return c < 0 || (c == 0 && a.Seq < b.Seq);
}

void TORBTopRows::Add(TORBSQLRow&& row) {
  const uint64_t seq = seq_++;
  if (limit_ == 0) return;
  const auto less = [&](const TEntry& a, const TEntry& b) { return Before(a, b); };
  if (heap_.size() == limit_) {
    // The heap's top is the last row kept: a row not before it is dropped.
    TEntry probe{std::move(row), seq};
    if (!Before(probe, heap_.front())) return;
    std::pop_heap(heap_.begin(), heap_.end(), less);
    heap_.back() = std::move(probe);
    std::push_heap(heap_.begin(), heap_.end(), less);
    return;
  }
  heap_.push_back({std::move(row), seq});
  std::push_heap(heap_.begin(), heap_.end(), less);
}

std::vector<TORBSQLRow> TORBTopRows::Take() {
  std::sort_heap(heap_.begin(), heap_.end(), [&](const TEntry& a, const TEntry& b) { return Before(a, b); });
  std::vector<TORBSQLRow> out;
  out.reserve(heap_.size());
  for (TEntry& e : heap_) out.push_back(std::move(e.Row));
  heap_.clear();
  return out;
}

}  // namespace orb
