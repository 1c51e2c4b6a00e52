// Index key layouts and comparison: record keys built from index columns
// (null byte + value, long strings kept as a prefix) and page-number keys.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/ORBRecordManager.h"
#include "tables/ORBBTree.h"
#include "tables/ORBMetaData.h"

namespace orb {

class TORBBTreeKeyRef {
 public:
  virtual ~TORBBTreeKeyRef() = default;
  virtual uint16_t KeySize() const = 0;
  virtual uint16_t LeafPayloadSize() const = 0;
};

// Page indexes: the key is a page number (int32, signed order), the leaf
// payload a 16-bit value.
class TORBPageKeyRef : public TORBBTreeKeyRef {
 public:
  uint16_t KeySize() const override { return 4; }
  uint16_t LeafPayloadSize() const override { return 2; }
};

class TORBPageKeySearch : public TORBBTreeSearch {
 public:
  explicit TORBPageKeySearch(int32_t pageNo) : pageNo_(pageNo) {}
  int Compare(const uint8_t* stored, const uint8_t*) override {
    const int32_t k = GetLE<int32_t>(stored);
    return pageNo_ < k ? -1 : pageNo_ > k ? 1 : 0;
  }

 private:
  int32_t pageNo_;
};

// Reads a record for an index whose kept prefixes tie.
class TORBIndexRecordReader {
 public:
  virtual ~TORBIndexRecordReader() = default;
  virtual bool ReadIndexedRecord(int32_t session, TORBRecordID id, std::vector<uint8_t>& record) = 0;
};

class TORBRecordKeyRef : public TORBBTreeKeyRef {
 public:
  // "Cannot find index field '%s'" / "Cannot index BLOB field '%s'. …".
  TORBRecordKeyRef(const TORBIndexDef& index, const TORBFieldDefs& fields);

  uint16_t KeySize() const override { return keySize_; }
  uint16_t LeafPayloadSize() const override { return 6; }
  uint32_t FullKeySize() const { return fullSize_; }
  size_t ColumnCount() const { return cols_.size(); }
  bool HasTruncation() const { return truncated_; }
  // The table field of key column i, and how that column orders.
  size_t ColumnField(size_t i) const { return cols_[i].Field; }
  bool ColumnDescending(size_t i) const { return cols_[i].Descending; }
  bool ColumnCaseInsensitive(size_t i) const { return cols_[i].CaseInsensitive; }
  // Puts column i of a stored key into its field of a record buffer (value
  // bytes and null bit); false, with the record untouched, when the key
  // keeps only a prefix of the value.
  bool CopyStoredColumn(const uint8_t* stored, size_t i, uint8_t* record) const;
  // The full key of a stored key's first `columns` columns (the rest NULL);
  // false when one of them keeps only a prefix.
  bool StoredToFull(const uint8_t* stored, size_t columns, uint8_t* full) const;
  // Whether column i of a stored key holds its value whole.
  bool StoredColumnWhole(const uint8_t* stored, size_t i) const;
  // Column i of two stored keys holds the same bytes (and so the same value
  // when both hold it whole).
  bool SameStoredColumn(const uint8_t* a, const uint8_t* b, size_t i) const;

  // The full key of a record buffer (bytes after a string's end zeroed, so
  // equal values give equal bytes).
  void BuildFullKey(const uint8_t* record, uint8_t* full) const;
  std::vector<uint8_t> FullKey(const uint8_t* record) const;
  // The stored form of a full key.
  void StoreKey(const uint8_t* full, uint8_t* stored) const;
  // A full key from values given column by column (key searches).
  std::vector<uint8_t> FullKeyFromValues(const std::vector<TORBVariant>& values) const;

  // A 16-byte prefix of a full key's order: where the prefixes of two keys
  // differ, memcmp orders them as CompareFull does (equal prefixes tell
  // nothing). Leading columns of integer and date types and one string
  // column (by its collation's sort key) take part; HasOrderPrefix says
  // whether the first column can.
  static constexpr size_t kOrderPrefixSize = 16;
  bool HasOrderPrefix() const;
  void OrderPrefix(const uint8_t* full, uint8_t* out) const;
  // A byte string of a full key that memcmp orders as CompareFull does,
  // equal only where CompareFull finds the keys equal: per column a null
  // byte, then an integer or date big-endian with its sign bit flipped, or a
  // string's collation sort key (which ends with its only zero byte); all
  // of a descending column's bytes inverted. HasOrderKey says whether every
  // column can take part (integers, dates, narrow strings compared with
  // case, a collation that gives sort keys). `sortKey` appends a string's
  // sort key (a caller may keep them for strings seen again).
  using SortKeyFn = void (*)(void* context, std::string_view text, std::string& out);
  bool HasOrderKey() const;
  void AppendOrderKey(const uint8_t* full, std::string& out, SortKeyFn sortKey, void* context) const;
  // Sign of a - b over the first `columns` columns (all when -1); the last
  // compared string column may be limited to `partialChars` characters.
  int CompareFull(const uint8_t* a, const uint8_t* b, int columns = -1, int partialChars = -1) const;
  // Sign of full - stored, or TORBBTreeSearch::kUndecided when a kept prefix
  // cannot tell.
  int CompareFullToStored(const uint8_t* full, const uint8_t* stored, int columns = -1, int partialChars = -1) const;

 private:
  struct Column {
    size_t Field = 0;
    uint8_t Type = 0;
    uint32_t MemOffset = 0, MemSize = 0;
    uint32_t FullOffset = 0, StoredOffset = 0;
    uint32_t Kept = 0;  // value bytes in the stored part
    bool Truncated = false, Descending = false, CaseInsensitive = false;
  };
  int CompareValues(const Column& c, const uint8_t* a, uint32_t aLen, const uint8_t* b, uint32_t bLen,
                    int partialChars) const;
  int ComparePrefix(const Column& c, const uint8_t* full, const uint8_t* kept, int partialChars) const;

  std::vector<Column> cols_;
  uint16_t keySize_ = 0;
  uint32_t fullSize_ = 0;
  bool truncated_ = false;
};

// One search in a record index: a full key, optionally a RecordID that
// orders equal keys, and how much of the key takes part.
class TORBRecordKeySearch : public TORBBTreeSearch {
 public:
  TORBRecordKeySearch(const TORBRecordKeyRef& ref, const uint8_t* fullKey, TORBIndexRecordReader* reader,
                      int32_t session, int columns = -1, int partialChars = -1)
      : ref_(ref), full_(fullKey), reader_(reader), session_(session), columns_(columns), partial_(partialChars) {}
  void SetIdentity(TORBRecordID id) {
    id_ = id;
    hasId_ = true;
  }
  int Compare(const uint8_t* stored, const uint8_t* payload) override;
  bool HasIdentity() const override { return hasId_; }
  int CompareIdentity(const uint8_t* payload) override;
  // The full key of the record an entry points at.
  const std::vector<uint8_t>& EntryFullKey(const uint8_t* payload);

 private:
  const TORBRecordKeyRef& ref_;
  const uint8_t* full_;
  TORBIndexRecordReader* reader_;
  int32_t session_;
  int columns_, partial_;
  TORBRecordID id_;
  bool hasId_ = false;
  std::vector<uint8_t> record_, entryFull_;
};

TORBRecordID ReadRecordID(const uint8_t* p);
void WriteRecordID(uint8_t* p, TORBRecordID id);
int CompareRecordIDs(TORBRecordID a, TORBRecordID b);

}  // namespace orb
