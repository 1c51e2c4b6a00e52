// The external merge sort of a statement's rows: sorted runs of at most the
// memory budget go to a scratch stream and are merged k ways; TOP keeps a
// bounded heap instead.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orb/ORBExcept.h"
#include "orb/ORBVariant.h"

namespace orb {

using TORBSQLRow = std::vector<TORBVariant>;

struct TORBSortKey {
  size_t Column;
  bool Descending;
};

// What the rows a statement holds for sorting, grouping, DISTINCT or a join
// may take before they go to temporary storage. 0 restores the default.
int64_t SQLMemoryBudget();
void SetSQLMemoryBudget(int64_t bytes);

// Orders rows by key columns (NULL first, strings case-sensitive), keeping
// rows with equal keys in the order they came; with `unique`, only the first
// of rows equal on every key. A comparison that fails is handed to `raise`,
// which throws the statement's own error.
class TORBRowSorter {
 public:
  using TRaise = std::function<void(const EORBException&)>;
  // `memoryOnly` (the database's DisableTempFiles) keeps runs in memory
  // past the budget instead of writing a scratch file.
  TORBRowSorter(std::vector<TORBSortKey> keys, bool unique, TRaise raise, bool memoryOnly = false);
  ~TORBRowSorter();
  TORBRowSorter(const TORBRowSorter&) = delete;
  TORBRowSorter& operator=(const TORBRowSorter&) = delete;

  // The row is copied into the sorter's own byte form; the caller keeps
  // (and may reuse) its storage.
  void Add(const TORBSQLRow& row);
  void Add(TORBSQLRow&& row) { Add(static_cast<const TORBSQLRow&>(row)); }
  // After the last Add: the rows in order, one by one; false at the end.
  // `sameKeys`, when given, tells whether the row's keys equal the
  // previous row's.
  bool Next(TORBSQLRow& row, bool* sameKeys = nullptr);
  // Runs written to temporary storage so far.
  size_t RunsWritten() const { return runsWritten_; }

  // -1, 0, 1 on the keys.
  int Compare(const TORBSQLRow& a, const TORBSQLRow& b) const;

 private:
  struct TRun;
  struct TItem {
    uint64_t Head, Head2;  // the key's first sixteen bytes, big-endian
    const uint8_t* Rec;   // the row's bytes in the arena
    uint32_t KeySize;     // kNoKey: the row compares value by value
    uint32_t Seq;         // arrival order
  };
  // Sets keyText_ to the row's keys as one byte string that memcmp orders
  // as Compare orders the values; false when a value has no such form.
  bool BinaryKey(const TORBSQLRow& row);
  // Two rows in byte form (see the .cpp): -1, 0, 1 on the keys.
  int CompareRecords(const uint8_t* a, const uint8_t* b) const;
  void Decode(const uint8_t* rec, TORBSQLRow& row) const;
  uint8_t* Allocate(size_t n);
  void ReleaseArena();
  void SortMemory();
  void WriteRun();
  void Start();
  // Merges runs [from, to) into one new run at the end of the stream.
  void MergeInto(size_t from, size_t to);
  // Whether `rec` repeats the last row given (for `unique` and sameKeys).
  bool RepeatsLast(const uint8_t* rec) const;
  void KeepLast(const uint8_t* rec);

  std::vector<TORBSortKey> keys_;
  bool binary_;
  // A key column's values all take one form (its kind, set by the first).
  std::vector<uint8_t> kinds_;
  std::string keyText_;
  // Texts' collation sort keys lately made, by a hash of the text: a
  // column's values repeat, and making a key costs more than finding it.
  struct TCachedKey {
    std::string Text, Key;
    bool Used = false;
  };
  std::vector<TCachedKey> keyCache_;
  bool AppendTextKey(std::string_view text, std::string& out);
  std::vector<uint8_t> encoded_;
  bool unique_;
  bool memoryOnly_;
  TRaise raise_;
  // Rows held in memory: their bytes in chunks that never move, and the
  // items that sort them.
  std::vector<std::unique_ptr<uint8_t[]>> chunks_;
  std::vector<size_t> chunkSizes_;
  size_t chunk_ = 0, chunkUsed_ = 0;
  std::vector<TItem> items_;
  size_t held_ = 0;  // bytes the held rows take
  int64_t budget_;
  size_t runsWritten_ = 0;
  bool started_ = false;
  size_t next_ = 0;  // in items_ when nothing spilled
  struct TScratch;
  std::unique_ptr<TScratch> scratch_;
  std::vector<std::unique_ptr<TRun>> runs_;  // stored runs still to merge
  std::vector<size_t> heap_;                 // runs by their current row
  bool haveLast_ = false;
  std::vector<uint8_t> last_;  // the last row given, in byte form
  mutable TORBSQLRow scratchA_, scratchB_;
  mutable size_t lastWidth_ = 0;  // values in the last row decoded
};

// The first `limit` rows in sort order (ties in arrival order), held in a
// heap of at most `limit` rows.
class TORBTopRows {
 public:
  TORBTopRows(std::vector<TORBSortKey> keys, size_t limit, TORBRowSorter::TRaise raise);
  void Add(TORBSQLRow&& row);
  // The rows kept, in order.
  std::vector<TORBSQLRow> Take();

 private:
  struct TEntry {
    TORBSQLRow Row;
    uint64_t Seq;
  };
  bool Before(const TEntry& a, const TEntry& b) const;
  TORBRowSorter order_;
  size_t limit_;
  uint64_t seq_ = 0;
  std::vector<TEntry> heap_;
};

}  // namespace orb
