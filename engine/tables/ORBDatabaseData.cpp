// Database data: the open file, its system files and its tables.
#include "tables/ORBDatabaseData.h"

#include <algorithm>

#include "orb/ORBExcept.h"
#include "orb/ORBText.h"
#include "tables/ORBDiskTableData.h"

namespace orb {

void TORBDatabaseData::WaitForTransaction(int32_t session, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> l(txMutex_);
  // The predicate is rechecked under txMutex_ on every wake. The session may go on when no session
  // owns a transaction or it is the owner; otherwise a timeout raises 32044.
  if (!txEnded_.wait_until(l, deadline, [&] {
        const int32_t owner = txOwner_;
        return owner < 0 || owner == session;
      }))
    throw EORBException("Database is in a transaction of another session", 32044);
}

std::unique_lock<std::recursive_mutex> TORBDatabaseData::EnterAccess(int32_t session) {
  // Nearly always no other session's transaction runs: no deadline to work out then.
  {
    // When no other session's transaction is running, one lock and one check suffice.
    std::unique_lock<std::recursive_mutex> access(access_);
    const int32_t owner = txOwner_;
    if (owner < 0 || owner == session) return access;
  }
  // The deadline is computed once, so the retries after a lost race share a single
  // TransactionWaitMs budget.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TransactionWaitMs);
  for (;;) {
    // The wait runs without access_, so the owning session can finish and call EndTransaction.
    WaitForTransaction(session, deadline);
    std::unique_lock<std::recursive_mutex> access(access_);
    // A transaction is begun under the access lock: checked here, it cannot start unseen.
    const int32_t owner = txOwner_;
    // Another session may have begun a transaction between the wake and this lock, so the owner is
    // checked again.
    if (owner < 0 || owner == session) return access;
  }
}

void TORBDatabaseData::BeginTransaction(int32_t session) {
  std::unique_lock<std::recursive_mutex> access = EnterAccess(session);
  // The owner is set while the access lock is held, which the recheck in EnterAccess relies on.
  txOwner_ = session;
}

void TORBDatabaseData::EndTransaction(int32_t session) {
  {
    std::lock_guard<std::mutex> l(txMutex_);
    // Ending a transaction the session does not own does nothing. Clearing the owner under
    // txMutex_ ensures a waiter cannot check the predicate and then miss the notify.
    if (txOwner_ != session) return;
    txOwner_ = -1;
  }
  txEnded_.notify_all();
}

void TORBDiskDatabaseData::CreateDatabase(const std::string& fileName, const TORBPassword& password,
                                          uint16_t pageSize) {
  // A page manager of its own: the file is created, given its system files and closed again.
  TORBDiskPageManager pm;
  pm.CreateDatabaseFile(fileName, password, kDefaultExtentPageCount, pageSize);
  TORBSystemFiles(pm).Create();
  pm.CloseDatabaseFile();
}

TORBDiskDatabaseData::TORBDiskDatabaseData(const std::string& fileName, const TORBPassword& password,
                                           bool readOnly, bool multiUser) {
  bool mu = multiUser, needsRepair = false, ro = readOnly;
  pm_.OpenDatabaseFile(fileName, password, mu, !multiUser, needsRepair, ro);
  readOnly_ = ro;
  multiUser_ = mu;
  needsRepair_ = needsRepair;
  system_ = std::make_unique<TORBSystemFiles>(pm_);
  system_->Open();
  if (multiUser_) {
    // The first slot is taken at open; later connections of this process get slots of their own.
    session_ = system_->Sessions.ConnectSession();
    locks_ = std::make_unique<TORBDatabaseTableLockManager>(pm_, system_->Sessions.SlotCount());
  }
}

TORBDiskDatabaseData::~TORBDiskDatabaseData() {
  // With tables_ emptied first, the rollbacks below cancel pages and reload the table list but
  // notify no table.
  tables_.clear();
  try {
    // What was never committed is given back, so its new pages do not leak.
    if (!readOnly_) {
      Rollback(session_);
      for (int32_t s : connected_) Rollback(s);
    }
    if (multiUser_) {
      // session_ is skipped in the loop and its slot is released once, after it.
      for (int32_t s : connected_)
        if (s != session_) system_->Sessions.DisconnectSession(s);
      system_->Sessions.DisconnectSession(session_);
    }
  } catch (...) {
  }
  // Both were built on pm_, so they are destroyed before the file is closed.
  locks_.reset();
  system_.reset();
  try {
    pm_.CloseDatabaseFile();
  } catch (...) {
    // Closing cannot report; the file's state is what the last commit left.
  }
}

int32_t TORBDiskDatabaseData::ConnectSession() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  const auto used = [&](int32_t s) { return std::find(connected_.begin(), connected_.end(), s) != connected_.end(); };
  // The first connection gets session_. Single-user, later ones get the lowest free number: with
  // {0,2} connected, the loop stops at 1.
  int32_t s = session_;
  if (used(s)) {
    if (multiUser_) {
      s = system_->Sessions.ConnectSession();
    } else {
      for (s = 0; used(s);) ++s;
    }
  }
  connected_.push_back(s);
  return s;
}

void TORBDiskDatabaseData::DisconnectSession(int32_t session) {
  {
    // Not held over the rollback: tables take their own lock, then this one.
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto it = std::find(connected_.begin(), connected_.end(), session);
    // An unknown or already disconnected session is ignored.
    if (it == connected_.end()) return;
    connected_.erase(it);
  }
  if (!readOnly_) Rollback(session);
  // The slot of session_ is kept; the destructor releases it.
  if (multiUser_ && session != session_) system_->Sessions.DisconnectSession(session);
}

bool TORBDiskDatabaseData::TableExists(const std::string& name) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  // The list is reloaded before each answer.
  system_->TableList.Load();
  return system_->TableList.Exists(name);
}

std::vector<std::string> TORBDiskDatabaseData::TableNames() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  system_->TableList.Load();
  return system_->TableList.Names();
}

TORBDiskTableData& TORBDiskDatabaseData::GetTableData(const std::string& name) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  for (auto& t : tables_)
    if (SameName(t->Name(), name)) return *t;
  tables_.push_back(std::make_unique<TORBDiskTableData>(*this, name));
  return *tables_.back();
}

void TORBDiskDatabaseData::Commit(int32_t session) {
  pm_.ApplyChanges(session);
  // kSystemSession's pages, which include the table list's, are committed with every session's
  // commit.
  pm_.ApplyChanges(kSystemSession);
}

void TORBDiskDatabaseData::Rollback(int32_t session) {
  pm_.CancelChanges(session);
  pm_.CancelChanges(kSystemSession);
  // After the cancel, the table list is reloaded to match the file, and each table drops what the
  // session changed.
  system_->TableList.Load();
  for (auto& t : tables_) t->DiscardChanges(session);
}

}  // namespace orb
