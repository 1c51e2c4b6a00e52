// Building record indexes bottom-up from the keys of records written in
// bulk: keys are collected as records are stored, sorted (in runs spilled to
// an encrypted scratch file past a memory budget) and loaded into each tree
// in order.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tables/ORBBTreeRecordIndex.h"

namespace orb {

// Sort keys of the strings seen last, for the builders of one table: most
// of a vault's indexes hold the same service name.
class TORBSortKeyMemo {
 public:
  TORBSortKeyMemo() = default;
  TORBSortKeyMemo(const TORBSortKeyMemo&) = delete;
  TORBSortKeyMemo& operator=(const TORBSortKeyMemo&) = delete;
  ~TORBSortKeyMemo();
  void Append(std::string_view text, std::string& out);

 private:
  struct Slot {
    std::string Text, Key;
  };
  Slot slots_[4];
  size_t next_ = 0;
};

class TORBIndexBuilder {
 public:
  // Without a memo the builder keeps one of its own.
  explicit TORBIndexBuilder(TORBBTreeRecordIndex& index, TORBSortKeyMemo* memo = nullptr);
  ~TORBIndexBuilder();

  void Add(const uint8_t* record, TORBRecordID id);
  // Bytes of keys held in memory (their room is kept across runs, up to
  // twice that).
  size_t HeldBytes() const { return held_.size() + items_.size() * sizeof(Ordered); }
  // Sorts the held keys into a run on the scratch file.
  void Spill();
  size_t Runs() const { return runs_.size(); }
  // Loads the tree (which must be empty) with every key in order. With
  // `unique`, answers the entry of the first record (by RecordID) whose key
  // an earlier record already has, else an id with PageNo -1; a tree is
  // loaded either way.
  TORBRecordID Load(int32_t session, bool unique, const std::function<void()>& pageDone);

 private:
  struct Run {
    int64_t Start = 0, End = 0;
  };
  // An entry to order: the first 16 bytes of its order key (or its order
  // prefix when the index has no order keys; zero when it has neither) as
  // two numbers, and where it is: an offset into held_ until sorting, then
  // the entry itself (RecordID, lengths, packed full key, order key).
  struct Ordered {
    uint64_t Hi = 0, Lo = 0;
    size_t Offset = 0;
    const uint8_t* At = nullptr;
  };
  class Scratch;
  class RunReader;
  int Compare(const Ordered& a, const Ordered& b);
  int CompareTied(const uint8_t* a, const uint8_t* b);
  void SortHeld();

  TORBBTreeRecordIndex& index_;
  const uint32_t fullSize_;
  const bool keyed_;  // order keys decide, without collation compares
  const bool prefixed_;
  std::unique_ptr<TORBSortKeyMemo> ownMemo_;
  TORBSortKeyMemo* memo_;
  std::string order_;
  std::vector<uint8_t> held_;
  std::vector<Ordered> items_;
  // A full key being built and packed, and two being compared.
  std::vector<uint8_t> full_, fullA_, fullB_, packed_;
  std::vector<Run> runs_;
  std::unique_ptr<Scratch> scratch_;
};

}  // namespace orb
