// Sorted key runs and their merge into a bottom-up index load.
#include "tables/ORBIndexBuild.h"

#include <algorithm>
#include <cstring>
#include <queue>

#include "orb/ORBExcept.h"
#include "orb/ORBUtils.h"
#include "storage/ORBStreams.h"

namespace orb {

namespace {
constexpr size_t kChunk = 65536;  // a multiple of the stream cipher's 64-byte block
constexpr size_t kRidSize = 6;
constexpr size_t kPrefix = TORBRecordKeyRef::kOrderPrefixSize;
}  // namespace

// Runs hold index keys (service and user names of a vault); the scratch
// file enciphers them under a key of its own.
class TORBIndexBuilder::Scratch {
 public:
  Scratch() : buffer_(kChunk) { file_.Create(); }
  ~Scratch() { WipeBytes(buffer_.data(), buffer_.size()); }
  int64_t End() const { return end_ + static_cast<int64_t>(used_); }
  void Write(const uint8_t* p, size_t n) {
    while (n > 0) {
      const size_t k = std::min(n, kChunk - used_);
      std::memcpy(buffer_.data() + used_, p, k);
      used_ += k;
      p += k;
      n -= k;
      if (used_ == kChunk) Flush();
    }
  }
  // Ends a run on a whole cipher block: the scratch file then never reads
  // back an edge block to write one.
  void Finish() {
    used_ = (used_ + 63) / 64 * 64;
    if (used_ > 0) Flush();
  }
  void Read(uint8_t* p, size_t n, int64_t at) {
    size_t done = 0;
    if (file_.Read(p, n, at, &done) || done != n) throw EORBException("Cannot read the index scratch file", 31193);
  }

 private:
  void Flush() {
    if (file_.Write(buffer_.data(), used_, end_)) throw EORBException("Cannot write the index scratch file", 31194);
    end_ += static_cast<int64_t>(used_);
    std::memset(buffer_.data(), 0, used_);
    used_ = 0;
  }
  TORBScratchFile file_;
  std::vector<uint8_t> buffer_;
  size_t used_ = 0;
  int64_t end_ = 0;
};

// One run read back entry by entry.
class TORBIndexBuilder::RunReader {
 public:
  RunReader(Scratch& s, Run r, uint32_t fullSize, bool prefixed)
      : s_(s), pos_(r.Start), end_(r.End), full_(fullSize + kRidSize), prefixed_(prefixed) {}
  ~RunReader() {
    WipeBytes(buffer_.data(), buffer_.size());
    WipeBytes(full_.data(), full_.size());
    WipeBytes(prefix_, sizeof prefix_);
  }
  // The current entry: full key, then its RecordID; its order prefix.
  const uint8_t* Entry() const { return full_.data(); }
  const uint8_t* Prefix() const { return prefix_; }
  bool Next() {
    if (pos_ + static_cast<int64_t>(at_) >= end_ && at_ >= have_) return false;
    if (prefixed_) Take(prefix_, kPrefix);
    uint8_t len[2];
    Take(len, 2);
    const size_t n = static_cast<size_t>(len[0]) | static_cast<size_t>(len[1]) << 8;
    const size_t fullSize = full_.size() - kRidSize;
    if (n > fullSize) throw EORBException("Cannot read the index scratch file", 31195);
    Take(full_.data(), n);
    std::memset(full_.data() + n, 0, fullSize - n);
    Take(full_.data() + fullSize, kRidSize);
    return true;
  }

 private:
  void Take(uint8_t* p, size_t n) {
    while (n > 0) {
      if (at_ == have_) {
        pos_ += static_cast<int64_t>(have_);
        if (pos_ >= end_) throw EORBException("Cannot read the index scratch file", 31195);
        const size_t want = static_cast<size_t>(std::min<int64_t>(kChunk, (end_ - pos_ + 63) / 64 * 64));
        if (buffer_.size() < want) buffer_.resize(kChunk);
        s_.Read(buffer_.data(), want, pos_);
        have_ = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), end_ - pos_));
        at_ = 0;
      }
      const size_t k = std::min(n, have_ - at_);
      std::memcpy(p, buffer_.data() + at_, k);
      at_ += k;
      p += k;
      n -= k;
    }
  }
  Scratch& s_;
  int64_t pos_, end_;
  std::vector<uint8_t> buffer_;
  size_t at_ = 0, have_ = 0;
  std::vector<uint8_t> full_;
  bool prefixed_;
  uint8_t prefix_[kPrefix] = {};
};

TORBIndexBuilder::TORBIndexBuilder(TORBBTreeRecordIndex& index)
    : index_(index), fullSize_(index.KeyRef().FullKeySize()), entrySize_(fullSize_ + kRidSize) {
  if (fullSize_ > 0xFFFF) throw EORBException("Index error: invalid params", 31196);
}

TORBIndexBuilder::~TORBIndexBuilder() { WipeBytes(held_.data(), held_.size()); }

void TORBIndexBuilder::Add(const uint8_t* record, TORBRecordID id) {
  const size_t at = held_.size();
  if (held_.capacity() < at + entrySize_) {
    // Grown by hand so that no copy of the keys is left behind unwiped.
    std::vector<uint8_t> bigger;
    bigger.reserve(std::max<size_t>(at * 2, 64 * entrySize_));
    bigger.assign(held_.begin(), held_.end());
    WipeBytes(held_.data(), held_.size());
    held_.swap(bigger);
  }
  held_.resize(at + entrySize_);
  index_.KeyRef().BuildFullKey(record, held_.data() + at);
  WriteRecordID(held_.data() + at + fullSize_, id);
}

void TORBIndexBuilder::SortHeld(std::vector<uint32_t>& order, std::vector<uint8_t>* prefixes) const {
  const size_t n = held_.size() / entrySize_;
  const TORBRecordKeyRef& keys = index_.KeyRef();
  const uint8_t* base = held_.data();
  const size_t es = entrySize_, fs = fullSize_;
  const auto less = [&](uint32_t a, uint32_t b) {
    const uint8_t* x = base + a * es;
    const uint8_t* y = base + b * es;
    const int c = keys.CompareFull(x, y);
    if (c != 0) return c < 0;
    return CompareRecordIDs(ReadRecordID(x + fs), ReadRecordID(y + fs)) < 0;
  };
  order.resize(n);
  if (!keys.HasOrderPrefix()) {
    for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
    std::sort(order.begin(), order.end(), less);
    return;
  }
  // Most comparisons are settled by the prefixes alone, without collation.
  struct Item {
    uint8_t Prefix[TORBRecordKeyRef::kOrderPrefixSize];
    uint32_t Index;
  };
  std::vector<Item> items(n);
  for (size_t i = 0; i < n; ++i) {
    keys.OrderPrefix(base + i * es, items[i].Prefix);
    items[i].Index = static_cast<uint32_t>(i);
  }
  std::sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
    const int c = std::memcmp(a.Prefix, b.Prefix, sizeof a.Prefix);
    return c != 0 ? c < 0 : less(a.Index, b.Index);
  });
  for (size_t i = 0; i < n; ++i) order[i] = items[i].Index;
  if (prefixes) {
    prefixes->resize(n * sizeof(Item::Prefix));
    for (size_t i = 0; i < n; ++i) std::memcpy(prefixes->data() + i * sizeof(Item::Prefix), items[i].Prefix, sizeof(Item::Prefix));
  }
  WipeBytes(items.data(), items.size() * sizeof(Item));
}

void TORBIndexBuilder::Spill() {
  if (held_.empty()) return;
  if (!scratch_) scratch_ = std::make_unique<Scratch>();
  std::vector<uint32_t> order;
  std::vector<uint8_t> prefixes;
  SortHeld(order, &prefixes);
  Run run;
  run.Start = scratch_->End();
  // Each entry: its order prefix (when the index has them), the full key
  // without the padding of its last columns, its RecordID.
  for (size_t k = 0; k < order.size(); ++k) {
    if (!prefixes.empty()) scratch_->Write(prefixes.data() + k * kPrefix, kPrefix);
    const uint8_t* e = held_.data() + static_cast<size_t>(order[k]) * entrySize_;
    size_t n = fullSize_;
    while (n > 0 && e[n - 1] == 0) --n;
    const uint8_t len[2] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)};
    scratch_->Write(len, 2);
    scratch_->Write(e, n);
    scratch_->Write(e + fullSize_, kRidSize);
  }
  run.End = scratch_->End();
  scratch_->Finish();
  runs_.push_back(run);
  WipeBytes(prefixes.data(), prefixes.size());
  WipeBytes(held_.data(), held_.size());
  held_.clear();  // the room stays for the next run
}

TORBRecordID TORBIndexBuilder::Load(int32_t session, bool unique, const std::function<void()>& pageDone) {
  const TORBRecordKeyRef& keys = index_.KeyRef();
  // The keys in order, as full key + RecordID.
  std::function<const uint8_t*()> next;
  std::vector<uint32_t> order;
  size_t at = 0;
  std::vector<std::unique_ptr<RunReader>> readers;
  const bool prefixed = keys.HasOrderPrefix();
  auto later = [&](const RunReader* a, const RunReader* b) {
    if (prefixed) {
      const int p = std::memcmp(a->Prefix(), b->Prefix(), kPrefix);
      if (p != 0) return p > 0;
    }
    const int c = keys.CompareFull(a->Entry(), b->Entry());
    if (c != 0) return c > 0;
    return CompareRecordIDs(ReadRecordID(a->Entry() + fullSize_), ReadRecordID(b->Entry() + fullSize_)) > 0;
  };
  std::priority_queue<RunReader*, std::vector<RunReader*>, decltype(later)> heap(later);
  RunReader* top = nullptr;
  if (runs_.empty()) {
    SortHeld(order, nullptr);
    next = [&]() -> const uint8_t* {
      return at < order.size() ? held_.data() + static_cast<size_t>(order[at++]) * entrySize_ : nullptr;
    };
  } else {
    Spill();
    for (const Run& r : runs_) {
      readers.push_back(std::make_unique<RunReader>(*scratch_, r, fullSize_, prefixed));
      if (readers.back()->Next()) heap.push(readers.back().get());
    }
    next = [&]() -> const uint8_t* {
      if (top && top->Next()) heap.push(top);
      top = nullptr;
      if (heap.empty()) return nullptr;
      top = heap.top();
      heap.pop();
      return top->Entry();
    };
  }
  TORBRecordID duplicate;
  std::vector<uint8_t> prev;
  const uint16_t keySize = keys.KeySize();
  index_.Tree().BulkLoad(
      session,
      [&](uint8_t* entry) {
        const uint8_t* e = next();
        if (!e) return false;
        const TORBRecordID id = ReadRecordID(e + fullSize_);
        if (unique) {
          if (!prev.empty() && keys.CompareFull(prev.data(), e) == 0 &&
              (duplicate.PageNo < 0 || CompareRecordIDs(id, duplicate) < 0))
            duplicate = id;
          prev.assign(e, e + fullSize_);
        }
        keys.StoreKey(e, entry);
        WriteRecordID(entry + keySize, id);
        return true;
      },
      pageDone);
  WipeBytes(prev.data(), prev.size());
  return duplicate;
}

}  // namespace orb
