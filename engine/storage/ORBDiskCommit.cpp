// Page manager operations of a database file: allocation through the free
// space maps, the commit protocol, and multi-user cache validity.
#include <algorithm>

#include "orb/ORBExcept.h"
#include "storage/ORBDiskPageManager.h"
#include "storage/ORBFreeSpace.h"
#include "storage/ORBPage.h"

namespace orb {

int32_t TORBDiskPageManager::GetTotalPageCount() {
  if (!LockDatabase()) throw EORBException("Database is locked", 20236);
  try {
    ReadHeader();
  } catch (...) {
    UnlockDatabase();
    throw;
  }
  UnlockDatabase();
  return header_.TotalPageCount;
}

bool TORBDiskPageManager::IsPageValidForSession(int32_t session, TORBPage& page) {
  if (!MultiUser || cacheCurrent_) return true;
  int32_t version;
  if (!tablePages_.GetCurrentTableVersion(session, &version)) return false;
  const size_t idx = static_cast<size_t>(session + 2);
  return idx < page.SessionMarks.size() && page.SessionMarks[idx].Valid &&
         page.SessionMarks[idx].TableVersion == version;
}

void TORBDiskPageManager::MarkPageValidForSession(int32_t session, TORBPage& page) {
  if (!MultiUser) return;
  int32_t version;
  if (!tablePages_.GetCurrentTableVersion(session, &version)) return;
  const size_t idx = static_cast<size_t>(session + 2);
  if (page.SessionMarks.size() <= idx) page.SessionMarks.resize(idx + 1);
  page.SessionMarks[idx] = {version, true};
}

bool TORBDiskPageManager::CatchUpWithFile() {
  ReadHeader();
  const bool moved = header_.ChangeCounter != knownChangeCounter_;
  if (moved) {
    InvalidateCache();
    knownChangeCounter_ = header_.ChangeCounter;
    ++foreignChanges_;
  }
  cacheCurrent_ = databaseLockCount_ > 0;
  return moved;
}

void TORBDiskPageManager::RefreshPage(TORBPage& page) {
  if (!MultiUser) return;
  const int32_t v = ReadPageVersion(page.PageNo);
  if (v == kFreedPageVersion || v == PageHeader::Version(page.PageBuffer)) {
    PageHeader::SetVersion(page.PageBuffer, v);
    return;
  }
  ReadPage(page);
}

void TORBDiskPageManager::AllocatePage(TORBPage& page) {
  if (AllocateExtents) {
    if (reserved_.empty()) {
      reserved_ = FreeSpace().AllocateExtent();
      std::reverse(reserved_.begin(), reserved_.end());
    }
    page.PageNo = reserved_.back();
    reserved_.pop_back();
  } else {
    page.PageNo = FreeSpace().AllocatePage();
  }
  page.AllocateBuffer();
  page.InitPageHeader();
}

void TORBDiskPageManager::ReleaseReservedPages() {
  while (!reserved_.empty()) {
    FreePage(reserved_.front());  // highest first: the file can shrink
    reserved_.erase(reserved_.begin());
  }
}

void TORBDiskPageManager::FreePage(int32_t pageNo) {
  FreeSpace().CheckNotMapPage(pageNo);
  WritePageVersion(pageNo, kFreedPageVersion);
  FreeSpace().FreePage(pageNo);
}

void TORBDiskPageManager::RemovePage(int32_t session, int32_t pageNo) {
  FreeSpace().CheckNotMapPage(pageNo);
  TORBPageManager::RemovePage(session, pageNo);
}

TORBPage* TORBDiskPageManager::GetPage(int32_t session, int32_t pageNo, bool validate, uint8_t expectedType) {
  FreeSpace().CheckNotMapPage(pageNo);
  return TORBPageManager::GetPage(session, pageNo, validate, expectedType);
}

void TORBDiskPageManager::ApplyChanges(int32_t session) {
  if (!HasUncommittedPages(session)) return;
  if (needsRecovery_)
    throw EORBException("Database needs recovery after a failed commit. Reopen it to recover", 31072);
  // Everything that can refuse the commit is checked before the file is touched.
  CheckCommit(session);
  TORBDatabaseLock lock(*this, 20213);
  journal_.Exclusive = exclusive_;
  // From here the commit's writes are held in memory until the journal has
  // their before-images; then they go to the file together.
  journal_.Begin();
  try {
    ReadHeader();
    // Another process committed since this one last looked: its pages may be
    // cached here under their old contents.
    const bool foreign = header_.ChangeCounter != knownChangeCounter_;
    // A commit that failed part-way without a journal to undo it left the
    // file marked as being written; later commits must not hide that.
    const bool damaged = header_.FileState != kFileStateConsistent;
    header_.FileState = kFileStateWriting;
    WriteHeader();
    ApplyCheckedChanges(session);
    ++header_.ChangeCounter;
    header_.FileState = damaged ? kFileStateWriting : kFileStateConsistent;
    WriteHeader();
    journal_.Commit();
    // Our own commit moves the counter: the cache stays, unless it missed another's.
    knownChangeCounter_ = header_.ChangeCounter;
    if (foreign && MultiUser) {
      InvalidateCache();
      ++foreignChanges_;
    }
  } catch (...) {
    // Back to the last committed state: on disk from the journal, in memory
    // by forgetting the transaction and every cached page.
    if (!journal_.Rollback()) needsRecovery_ = true;
    DiscardSession(session);
    InvalidateCache();
    knownChangeCounter_ = -1;
    try {
      ReadHeader();
    } catch (...) {
    }
    throw;
  }
}

}  // namespace orb
