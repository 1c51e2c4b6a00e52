// Sorted key runs and their merge into a bottom-up index load.
#include "tables/ORBIndexBuild.h"

#include <algorithm>
#include <cstring>
#include <queue>

#include "orb/ORBExcept.h"
#include "orb/ORBText.h"
#include "orb/ORBUtils.h"
#include "storage/ORBStreams.h"

namespace orb {

namespace {
constexpr size_t kChunk = 65536;  // a multiple of the stream cipher's 64-byte block
constexpr size_t kRidSize = 6;
// kHead is 6 + 2 × 4 = 14 bytes; both lengths are stored little-endian.
constexpr size_t kLenSize = 4;
// An entry: RecordID, the lengths of its packed full key and of its order
// key, then both.
constexpr size_t kHead = kRidSize + 2 * kLenSize;
// Add, Spill and RunReader each move 16 bytes of it, as the two 8-byte halves Hi and Lo.
constexpr size_t kPrefix = TORBRecordKeyRef::kOrderPrefixSize;

// Big-endian, so comparing Hi, then Lo, as integers orders the 16 prefix bytes as memcmp would:
// bytes 00 00 00 00 00 00 00 01 give 1.
uint64_t LoadBE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

// Native byte order does no harm here, since the word is only compared with zero.
uint64_t LoadWord(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// A full key without its runs of zero bytes (string padding, mostly): each
// run becomes a zero byte and its length, and the last is dropped. Equal
// full keys pack to equal bytes and only they do.
size_t PackKey(const uint8_t* full, size_t n, uint8_t* out) {
  while (n >= 8 && LoadWord(full + n - 8) == 0) n -= 8;
  while (n > 0 && full[n - 1] == 0) --n;
  // Example with n = 8 and key A B 0 0 0 C 0 0: trimming leaves 6 bytes, packing gives A B 0 3 C.
  // Each zero run costs 2 bytes and is followed by a copied byte, so the output stays under twice
  // n, the room packed_ has.
  size_t o = 0, i = 0;
  while (i < n) {
    if (full[i] != 0) {
      const void* z = std::memchr(full + i, 0, n - i);
      const size_t e = z ? static_cast<size_t>(static_cast<const uint8_t*>(z) - full) : n;
      std::memcpy(out + o, full + i, e - i);
      o += e - i;
      i = e;
      continue;
    }
    size_t e = i + 1;
    while (e + 8 <= n && e + 8 - i <= 255 && LoadWord(full + e) == 0) e += 8;
    while (e < n && full[e] == 0 && e - i < 255) ++e;
    out[o++] = 0;
    out[o++] = static_cast<uint8_t>(e - i);
    i = e;
  }
  return o;
}

void UnpackKey(const uint8_t* in, size_t len, uint8_t* full, size_t n) {
  size_t o = 0;
  for (size_t i = 0; i < len;) {
    if (in[i] != 0) {
      if (o >= n) throw EORBException("Cannot read the index scratch file", 31195);
      full[o++] = in[i++];
      continue;
    }
    // A zero with no length byte after it gets k = n + 1, which always fails the bound check.
    const size_t k = i + 1 < len ? in[i + 1] : n + 1;
    if (o + k > n) throw EORBException("Cannot read the index scratch file", 31195);
    std::memset(full + o, 0, k);
    o += k;
    i += 2;
  }
  // What is left is the trailing zeros PackKey dropped: A B 0 3 C with n = 8 unpacks to A B 0 0 0
  // C 0 0.
  std::memset(full + o, 0, n - o);
}

uint32_t PackedLength(const uint8_t* e) { return GetLE<uint32_t>(e + kRidSize); }
uint32_t OrderLength(const uint8_t* e) { return GetLE<uint32_t>(e + kRidSize + kLenSize); }
uint32_t EntryLength(const uint8_t* e) { return PackedLength(e) + OrderLength(e); }
// The order key follows the packed key inside the entry.
const uint8_t* OrderKey(const uint8_t* e) { return e + kHead + PackedLength(e); }

void WipeString(std::string& s) {
  // Growing to capacity lets the wipe reach bytes past the current size that may still hold
  // earlier contents.
  s.resize(s.capacity());
  WipeBytes(s.data(), s.size());
  s.clear();
}

// Grows a buffer of key material without leaving an unwiped copy behind.
template <class T>
void Reserve(std::vector<T>& v, size_t more, size_t least) {
  // Example: size 1000, 20 more and least 65536 give a capacity of 65536; the old buffer is wiped
  // before the swap hands it to bigger, which frees it.
  if (v.capacity() >= v.size() + more) return;
  std::vector<T> bigger;
  bigger.reserve(std::max({v.size() * 2, v.size() + more, least}));
  bigger.assign(v.begin(), v.end());
  WipeBytes(v.data(), v.size() * sizeof(T));
  v.swap(bigger);
}
}  // namespace

TORBSortKeyMemo::~TORBSortKeyMemo() {
  for (Slot& s : slots_) {
    WipeString(s.Text);
    WipeString(s.Key);
  }
}

void TORBSortKeyMemo::Append(std::string_view text, std::string& out) {
  // A slot matches only with a non-empty key, so a text whose sort key is empty is recomputed each
  // time.
  for (const Slot& s : slots_)
    if (s.Text == text && !s.Key.empty()) {
      out += s.Key;
      return;
    }
  // Slots are replaced round-robin by next_, and the old text and key are wiped first.
  Slot& s = slots_[next_++ % std::size(slots_)];
  WipeString(s.Text);
  WipeString(s.Key);
  s.Text.assign(text);
  if (!TORBCollation::Current().AppendSortKey(text, s.Key)) throw EORBException("Cannot sort index keys", 31197);
  out += s.Key;
}

// Runs hold index keys (service and user names of a vault); the scratch
// file enciphers them under a key of its own.
class TORBIndexBuilder::Scratch {
 public:
  Scratch() : buffer_(kChunk) { file_.Create(); }
  ~Scratch() { WipeBytes(buffer_.data(), buffer_.size()); }
  // Offset of the next byte written: what has been flushed plus what is buffered.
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
    // Pads with bytes Flush left zeroed: 100 buffered bytes become 128. Spill records a run's End
    // before calling this, so padding lies outside every run and the next run starts on a 64-byte
    // boundary.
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
    // Zeroed after each write, so the buffer keeps no key bytes and supplies Finish's zero
    // padding.
    std::memset(buffer_.data(), 0, used_);
    used_ = 0;
  }
  TORBScratchFile file_;
  std::vector<uint8_t> buffer_;
  size_t used_ = 0;
  int64_t end_ = 0;
};

// One run read back entry by entry: order prefix, then the entry as held.
class TORBIndexBuilder::RunReader {
 public:
  RunReader(Scratch& s, Run r) : s_(s), pos_(r.Start), end_(r.End), entry_(kHead + 1024) {}
  ~RunReader() {
    WipeBytes(buffer_.data(), buffer_.size());
    WipeBytes(entry_.data(), entry_.size());
    WipeBytes(&Key, sizeof Key);
  }
  const uint8_t* Entry() const { return entry_.data(); }
  bool Next() {
    // Done once the window is consumed and reaches the run's end.
    if (pos_ + static_cast<int64_t>(at_) >= end_ && at_ >= have_) return false;
    uint8_t prefix[kPrefix];
    Take(prefix, kPrefix);
    // Spill wrote Hi and Lo with memcpy in native order, so copying back restores them exactly.
    std::memcpy(&Key.Hi, prefix, 8);
    std::memcpy(&Key.Lo, prefix + 8, 8);
    WipeBytes(prefix, sizeof prefix);
    Take(entry_.data(), kHead);
    const size_t n = size_t{PackedLength(entry_.data())} + OrderLength(entry_.data());
    // More than 1 MiB of key bytes in one entry is treated as a damaged scratch file (31195).
    if (n > (size_t{1} << 20)) throw EORBException("Cannot read the index scratch file", 31195);
    if (kHead + n > entry_.size()) {
      std::vector<uint8_t> bigger(kHead + n);
      std::memcpy(bigger.data(), entry_.data(), kHead);
      WipeBytes(entry_.data(), entry_.size());
      entry_.swap(bigger);
    }
    Take(entry_.data() + kHead, n);
    // Key.At points into entry_ and stays valid only until the next call to Next.
    Key.At = entry_.data();
    return true;
  }
  Ordered Key;

 private:
  void Take(uint8_t* p, size_t n) {
    while (n > 0) {
      if (at_ == have_) {
        pos_ += static_cast<int64_t>(have_);
        if (pos_ >= end_) throw EORBException("Cannot read the index scratch file", 31195);
        // Whole 64-byte blocks are read: with 100 bytes left it reads 128, but have_ is clipped to
        // 100 so padding is never handed out; an entry crossing the run's end throws 31195.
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
  std::vector<uint8_t> entry_;
};

TORBIndexBuilder::TORBIndexBuilder(TORBBTreeRecordIndex& index, TORBSortKeyMemo* memo)
    : index_(index),
      fullSize_(index.KeyRef().FullKeySize()),
      keyed_(index.KeyRef().HasOrderKey()),
      prefixed_(!keyed_ && index.KeyRef().HasOrderPrefix()),
      ownMemo_(memo || !keyed_ ? nullptr : std::make_unique<TORBSortKeyMemo>()),
      memo_(memo ? memo : ownMemo_.get()),
      full_(fullSize_),
      fullA_(fullSize_),
      fullB_(fullSize_),
      packed_(2 * size_t{fullSize_}) {
  // Full keys above 65535 bytes are refused (31196).
  if (fullSize_ > 0xFFFF) throw EORBException("Index error: invalid params", 31196);
}

TORBIndexBuilder::~TORBIndexBuilder() {
  WipeBytes(held_.data(), held_.size());
  WipeBytes(items_.data(), items_.size() * sizeof(Ordered));
  WipeBytes(full_.data(), full_.size());
  WipeBytes(fullA_.data(), fullA_.size());
  WipeBytes(fullB_.data(), fullB_.size());
  WipeBytes(packed_.data(), packed_.size());
  WipeString(order_);
}

void TORBIndexBuilder::Add(const uint8_t* record, TORBRecordID id) {
  const TORBRecordKeyRef& keys = index_.KeyRef();
  keys.BuildFullKey(record, full_.data());
  Ordered item;
  order_.clear();
  if (keyed_) {
    keys.AppendOrderKey(
        full_.data(), order_,
        [](void* memo, std::string_view text, std::string& out) { static_cast<TORBSortKeyMemo*>(memo)->Append(text, out); },
        memo_);
    uint8_t prefix[kPrefix] = {};
    // An order key shorter than 16 bytes gets a zero-padded prefix; the whole order key still
    // settles ties in CompareTied.
    std::memcpy(prefix, order_.data(), std::min(kPrefix, order_.size()));
    item.Hi = LoadBE64(prefix);
    item.Lo = LoadBE64(prefix + 8);
    WipeBytes(prefix, sizeof prefix);
  } else if (prefixed_) {
    uint8_t prefix[kPrefix];
    keys.OrderPrefix(full_.data(), prefix);
    item.Hi = LoadBE64(prefix);
    item.Lo = LoadBE64(prefix + 8);
    WipeBytes(prefix, sizeof prefix);
  }
  const size_t n = PackKey(full_.data(), fullSize_, packed_.data());
  uint8_t head[kHead];
  WriteRecordID(head, id);
  PutLE<uint32_t>(head + kRidSize, static_cast<uint32_t>(n));
  PutLE<uint32_t>(head + kRidSize + kLenSize, static_cast<uint32_t>(order_.size()));
  Reserve(held_, kHead + n + order_.size(), size_t{1} << 16);
  const size_t at = held_.size();
  held_.insert(held_.end(), head, head + kHead);
  held_.insert(held_.end(), packed_.data(), packed_.data() + n);
  held_.insert(held_.end(), order_.begin(), order_.end());
  // An offset, not a pointer, because held_ may reallocate as entries are added; SortHeld turns
  // offsets into pointers.
  item.Offset = at;
  Reserve(items_, 1, 1024);
  items_.push_back(item);
}

int TORBIndexBuilder::Compare(const Ordered& a, const Ordered& b) {
  if (a.Hi != b.Hi) return a.Hi < b.Hi ? -1 : 1;
  if (a.Lo != b.Lo) return a.Lo < b.Lo ? -1 : 1;
  return CompareTied(a.At, b.At);
}

// Entries whose first order bytes tie: order keys decide where there are
// some; else byte-equal keys are equal and others are compared whole. Equal
// keys go by RecordID.
int TORBIndexBuilder::CompareTied(const uint8_t* x, const uint8_t* y) {
  if (keyed_) {
    const uint32_t ox = OrderLength(x), oy = OrderLength(y);
    const int c = std::memcmp(OrderKey(x), OrderKey(y), std::min(ox, oy));
    if (c != 0) return c < 0 ? -1 : 1;
    if (ox != oy) return ox < oy ? -1 : 1;
    // On equal shared bytes the shorter order key sorts first, then the RecordID breaks the tie.
    return CompareRecordIDs(ReadRecordID(x), ReadRecordID(y));
  }
  const uint32_t lx = PackedLength(x), ly = PackedLength(y);
  // Byte-equal packed keys mean equal full keys, so unpacking is skipped; otherwise the unpacked
  // keys are compared, and an equal result still goes by RecordID.
  if (lx != ly || std::memcmp(x + kHead, y + kHead, lx) != 0) {
    UnpackKey(x + kHead, lx, fullA_.data(), fullSize_);
    UnpackKey(y + kHead, ly, fullB_.data(), fullSize_);
    const int c = index_.KeyRef().CompareFull(fullA_.data(), fullB_.data());
    if (c != 0) return c;
  }
  return CompareRecordIDs(ReadRecordID(x), ReadRecordID(y));
}

void TORBIndexBuilder::SortHeld() {
  // Pointers are set only now, when held_ no longer grows until the next Spill or the load is
  // done.
  for (Ordered& o : items_) o.At = held_.data() + o.Offset;
  std::sort(items_.begin(), items_.end(), [this](const Ordered& a, const Ordered& b) { return Compare(a, b) < 0; });
}

void TORBIndexBuilder::Spill() {
  if (items_.empty()) return;
  if (!scratch_) scratch_ = std::make_unique<Scratch>();
  SortHeld();
  Run run;
  run.Start = scratch_->End();
  for (const Ordered& o : items_) {
    uint8_t prefix[kPrefix];
    std::memcpy(prefix, &o.Hi, 8);
    std::memcpy(prefix + 8, &o.Lo, 8);
    scratch_->Write(prefix, kPrefix);
    // Each run entry is the 16-byte prefix in native order followed by the entry as held.
    scratch_->Write(o.At, kHead + EntryLength(o.At));
  }
  run.End = scratch_->End();
  scratch_->Finish();
  runs_.push_back(run);
  WipeBytes(held_.data(), held_.size());
  WipeBytes(items_.data(), items_.size() * sizeof(Ordered));
  held_.clear();  // the room stays for the next run
  items_.clear();
}

TORBRecordID TORBIndexBuilder::Load(int32_t session, bool unique, const std::function<void()>& pageDone) {
  const TORBRecordKeyRef& keys = index_.KeyRef();
  // The keys in order.
  std::function<const Ordered*()> next;
  size_t at = 0;
  std::vector<std::unique_ptr<RunReader>> readers;
  // later puts the smallest key on top of the priority queue, which is a max-heap.
  auto later = [this](const RunReader* a, const RunReader* b) { return Compare(a->Key, b->Key) > 0; };
  std::priority_queue<RunReader*, std::vector<RunReader*>, decltype(later)> heap(later);
  RunReader* top = nullptr;
  if (runs_.empty()) {
    SortHeld();
    next = [&]() -> const Ordered* { return at < items_.size() ? &items_[at++] : nullptr; };
  } else {
    // Once anything was spilled, what is still held becomes one more run, so the merge reads only
    // from the scratch file.
    Spill();
    for (const Run& r : runs_) {
      readers.push_back(std::make_unique<RunReader>(*scratch_, r));
      if (readers.back()->Next()) heap.push(readers.back().get());
    }
    next = [&]() -> const Ordered* {
      // The reader whose entry was returned last is advanced only now: its Key.At points into its
      // buffer, which Next overwrites, so advancing earlier would spoil the entry BulkLoad was
      // given.
      if (top && top->Next()) heap.push(top);
      top = nullptr;
      if (heap.empty()) return nullptr;
      top = heap.top();
      heap.pop();
      return &top->Key;
    };
  }
  TORBRecordID duplicate;
  // The previous entry, for the unique check: its prefix and packed key.
  Ordered prev;
  std::vector<uint8_t> prevEntry;
  bool havePrev = false;
  const uint16_t keySize = keys.KeySize();
  index_.Tree().BulkLoad(
      session,
      [&](uint8_t* entry) {
        const Ordered* o = next();
        if (!o) return false;
        const uint8_t* e = o->At;
        const uint32_t n = PackedLength(e);
        const TORBRecordID id = ReadRecordID(e);
        if (unique) {
          // Sorting keeps equal keys adjacent, so each entry is compared only with the previous
          // one, and only when their prefixes match.
          if (havePrev && prev.Hi == o->Hi && prev.Lo == o->Lo) {
            const uint32_t pn = PackedLength(prevEntry.data());
            bool same = pn == n && std::memcmp(prevEntry.data() + kHead, e + kHead, n) == 0;
            if (!same && keyed_) {
              same = OrderLength(prevEntry.data()) == OrderLength(e) &&
                     std::memcmp(OrderKey(prevEntry.data()), OrderKey(e), OrderLength(e)) == 0;
            } else if (!same) {
              UnpackKey(prevEntry.data() + kHead, pn, fullA_.data(), fullSize_);
              UnpackKey(e + kHead, n, fullB_.data(), fullSize_);
              same = keys.CompareFull(fullA_.data(), fullB_.data()) == 0;
            }
            // duplicate counts as unset while its PageNo is negative; after that it keeps the
            // smallest RecordID among the later members of any duplicate group.
            if (same && (duplicate.PageNo < 0 || CompareRecordIDs(id, duplicate) < 0)) duplicate = id;
          }
          const size_t whole = kHead + EntryLength(e);
          if (prevEntry.capacity() < whole) {
            WipeBytes(prevEntry.data(), prevEntry.size());
            std::vector<uint8_t>().swap(prevEntry);
            prevEntry.reserve(std::max<size_t>(whole, 512));
          }
          WipeBytes(prevEntry.data(), prevEntry.size());
          // Copied because the entry's storage is reused when its reader advances.
          prevEntry.assign(e, e + whole);
          prev.Hi = o->Hi;
          prev.Lo = o->Lo;
          havePrev = true;
        }
        // Each tree entry is the stored key followed by the RecordID at offset KeySize.
        UnpackKey(e + kHead, n, full_.data(), fullSize_);
        keys.StoreKey(full_.data(), entry);
        WriteRecordID(entry + keySize, id);
        return true;
      },
      pageDone);
  WipeBytes(prevEntry.data(), prevEntry.size());
  // When no duplicate was found, duplicate is returned with its initial value.
  return duplicate;
}

}  // namespace orb
