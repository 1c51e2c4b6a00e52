// A table's bulk filling: rows appended without looking for room, keys
// collected by inserts, then every index loaded bottom-up and its unique
// constraint checked on the sorted keys.
#include "orb/ORBExcept.h"
#include "tables/ORBBTreePageIndex.h"
#include "tables/ORBIndexBuild.h"
#include "tables/ORBTableData.h"
#include "tables/ORBTableRecordStore.h"

namespace orb {

// Rebuilds the builder list from scratch, one slot per entry of indexes_, so builders_[i] always
// pairs with indexes_[i] and meta_.Indexes[i]. Temporary indexes get a null slot. Every builder
// shares the one new sort-key memo, and memoryBudget is the combined limit that
// SpillIndexBuildIfOver checks.
void TORBTableData::BeginIndexBuild(size_t memoryBudget) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  builders_.clear();
  buildBudget_ = memoryBudget;
  buildMemo_ = std::make_shared<TORBSortKeyMemo>();
  for (size_t i = 0; i < indexes_.size(); ++i)
    builders_.push_back(meta_.Indexes[i].Temporary ? nullptr
                                                   : std::make_unique<TORBIndexBuilder>(*indexes_[i], buildMemo_.get()));
}

void TORBTableData::SetAppendOnly(bool on) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (records_) records_->SetAppendOnly(on);
  if (blobIndex_) blobIndex_->LastPageOnly = on;
}

void TORBTableData::CancelIndexBuild() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  builders_.clear();
  buildMemo_.reset();
}

// Takes no lock and checks nothing. i must name a non-temporary index, and BeginIndexBuild must
// have run first, because a temporary index's slot holds null.
void TORBTableData::AddToIndexBuild(size_t i, const uint8_t* record, TORBRecordID id) { builders_[i]->Add(record, id); }

// Sums what every live builder holds and compares the total with the single budget. Once the total
// is over, every builder spills, not only the largest. A total exactly equal to the budget does
// not spill.
void TORBTableData::SpillIndexBuildIfOver() {
  size_t held = 0;
  for (const auto& b : builders_)
    if (b) held += b->HeldBytes();
  if (held <= buildBudget_) return;
  for (auto& b : builders_)
    if (b) b->Spill();
}

TORBTableData::TORBIndexBuildResult TORBTableData::FinishIndexBuild(int32_t session,
                                                                   const std::function<void()>& pageDone) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  TORBIndexBuildResult result;
  // Moving the builders out leaves the member empty, so a later Add or Spill cannot reach builders
  // that are being loaded or already freed.
  auto builders = std::move(builders_);
  builders_.clear();
  const auto memo = std::move(buildMemo_);  // outlives the builders
  for (size_t i = 0; i < builders.size(); ++i) {
    if (!builders[i]) continue;
    const TORBConstraintDef* unique = nullptr;
    // Looks for a primary or unique constraint whose object is this index; the first match wins.
    // Without one, Load is asked not to check for duplicates.
    for (const TORBConstraintDef& c : meta_.Constraints.Items())
      if ((c.ConstraintType == ctPrimary || c.ConstraintType == ctUnique) && c.Object.ID == meta_.Indexes[i].ObjectID) {
        unique = &c;
        break;
      }
    // The returned record ID has PageNo < 0 when no duplicate was found or no check was asked for.
    const TORBRecordID dup = builders[i]->Load(session, unique != nullptr, pageDone);
    // Freeing each builder right after its load releases its sort memory before the next index
    // loads.
    builders[i].reset();
    // Across all indexes, only the duplicate whose record ID compares lowest is kept. For example,
    // if index 0 reports a duplicate on page 5 and index 2 one on page 3, the message names index
    // 2's constraint.
    if (unique && dup.PageNo >= 0 && (result.Duplicate.PageNo < 0 || CompareRecordIDs(dup, result.Duplicate) < 0)) {
      result.Duplicate = dup;
      result.Violation =
          (unique->ConstraintType == ctPrimary
               ? EORBException::Fmt(30319, "Primary Key constraint '%s' violated. Duplicate found.", unique->Name)
               : EORBException::Fmt(30320, "Constraint unique '%s' violated. Duplicate found.", unique->Name))
              .Message();
    }
    // The stamp is bumped for every built index, even one that reported a duplicate.
    ++meta_.Indexes[i].ChangeStamp;
  }
  return result;
}

}  // namespace orb
