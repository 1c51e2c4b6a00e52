// Building record indexes bottom-up from the keys of records written in
// bulk: keys are collected as records are stored, sorted (in runs spilled to
// an encrypted scratch file past a memory budget) and loaded into each tree
// in order.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "tables/ORBBTreeRecordIndex.h"

namespace orb {

class TORBIndexBuilder {
 public:
  explicit TORBIndexBuilder(TORBBTreeRecordIndex& index);
  ~TORBIndexBuilder();

  void Add(const uint8_t* record, TORBRecordID id);
  // Bytes of keys held in memory (their room is kept across runs, up to
  // twice that).
  size_t HeldBytes() const { return held_.size(); }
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
  class Scratch;
  class RunReader;
  // The held entries' order; with `prefixes`, also their order prefixes in
  // that order (when the index has them).
  void SortHeld(std::vector<uint32_t>& order, std::vector<uint8_t>* prefixes) const;

  TORBBTreeRecordIndex& index_;
  const uint32_t fullSize_;
  const uint32_t entrySize_;  // full key + RecordID
  std::vector<uint8_t> held_;
  std::vector<Run> runs_;
  std::unique_ptr<Scratch> scratch_;
};

}  // namespace orb
