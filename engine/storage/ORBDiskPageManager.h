// TORBDiskPageManager: the page manager of a database file. This header
// covers the file level: create, open, close, header, page offsets, page I/O
// with encryption, lock bytes and object ids.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "orb/ORBPassword.h"
#include "storage/ORBCipher.h"
#include "storage/ORBDatabaseFile.h"
#include "storage/ORBFileFormat.h"
#include "storage/ORBJournal.h"
#include "storage/ORBKeyDerivation.h"
#include "storage/ORBPageManager.h"
#include "storage/ORBPageValidity.h"

namespace orb {

class TORBDatabaseFreeSpaceManager;

class TORBDiskPageManager : public TORBPageManager {
 public:
  explicit TORBDiskPageManager(TORBEnv* env = nullptr);
  ~TORBDiskPageManager() override;

  void CreateDatabaseFile(const std::string& fileName, const TORBPassword& password,
                          uint16_t extentPageCount = kDefaultExtentPageCount, uint16_t pageSize = kDefaultPageSize);
  void OpenDatabaseFile(const std::string& fileName, const TORBPassword& password, bool& multiUser, bool exclusive,
                        bool& needsRepair, bool& readOnly);
  void CloseDatabaseFile();
  bool IsOpen() const { return file_.IsOpen(); }

  void ReadHeader();
  void WriteHeader();
  TORBFileHeader& Header() { return header_; }
  const TORBFileHeader& Header() const { return header_; }

  int64_t HeaderBase() const { return headerBase_; }
  int64_t VerifierOffset() const { return verifierOffset_; }
  int64_t LockAreaOffset() const { return lockAreaOffset_; }
  int64_t NextObjectIDOffset() const { return nextObjectIdOffset_; }
  int64_t PageBase() const { return pageBase_; }
  // The cipher in use and the file's key derivation; the password text itself
  // is dropped once the key is derived.
  const TORBPassword& Password() const { return password_; }
  bool IsEncrypted() const { return header_.Encrypted != 0; }
  bool IsReadOnly() const { return file_.AccessMode == TORBDatabaseFile::amReadOnly; }
  bool Exclusive() const { return exclusive_; }
  TORBDatabaseFile& File() { return file_; }

  int64_t PageOffset(int32_t pageNo) const;
  void ReadPageBytes(void* buffer, int32_t pageNo, uint32_t count, uint32_t offsetInPage);
  void WritePageBytes(const void* buffer, int32_t pageNo, uint32_t count, uint32_t offsetInPage);
  int32_t ReadPageVersion(int32_t pageNo);
  void WritePageVersion(int32_t pageNo, int32_t value);

  bool LockPageByte(int32_t pageNo, uint32_t offsetInPage);
  bool UnlockPageByte(int32_t pageNo, uint32_t offsetInPage);
  bool IsPageByteLocked(int32_t pageNo, uint32_t offsetInPage);
  bool IsPageRegionLocked(int32_t pageNo, uint32_t offsetInPage, uint32_t count);

  // One try each; the database lock is re-entrant within this manager.
  bool LockDatabase();
  void UnlockDatabase();
  bool LockTables();
  void UnlockTables();

  int32_t GetNextObjectID();
  void TruncateFreeTail();
  // Sets the file to hold exactly `totalPageCount` pages (PageBase + n × PageSize)
  // and records the count in the in-memory header; the caller writes the header.
  void ResizeToPages(int32_t totalPageCount);

  static bool ProbeReadOnly(const std::string& fileName, bool& multiUser, TORBEnv* env = nullptr);

  // Whole-page I/O with the page's encryption and CRC check.
  bool ReadPage(TORBPage& page) override;
  // Another process may commit between two reads of a shared file.
  bool RereadsCleanPages() const override { return !MultiUser; }
  void WritePage(TORBPage& page) override;
  // The same with the page's version as it is: a page carried into another
  // file unchanged.
  void WritePageKeepingVersion(TORBPage& page);
  bool IsMapPage(int32_t pageNo) const;
  // Whole pages read from the file since it was opened (cache misses and
  // refreshes); benchmarks and tests watch the cache with it.
  int64_t PagesRead() const { return pagesRead_; }

  // Page manager operations of a database file.
  int32_t GetTotalPageCount() override;
  bool IsPageValidForSession(int32_t session, TORBPage& page) override;
  void MarkPageValidForSession(int32_t session, TORBPage& page) override;
  void AllocatePage(TORBPage& page) override;
  // A file only this manager writes (a rebuild's new file) may take whole
  // extents at a time and hand their pages out in turn; what is left of the
  // last one must be given back before the file is closed.
  bool AllocateExtents = false;
  void ReleaseReservedPages();
  void FreePage(int32_t pageNo) override;
  void RemovePage(int32_t session, int32_t pageNo) override;
  TORBPage* GetPage(int32_t session, int32_t pageNo, bool validate, uint8_t expectedType) override;
  // The commit protocol: FileState 1, pages, ChangeCounter + 1 and FileState 2,
  // all under the database lock.
  void ApplyChanges(int32_t session) override;
  void RefreshPage(TORBPage& page) override;

  // Multi-user, with the database lock held: brings the cache up to date
  // with the file. Every commit raises the change counter; a counter other
  // than the one this manager last saw or wrote itself means another
  // process committed, and every cached page may be stale: they are dropped
  // (true returned). Until the lock is let go cached pages are then trusted
  // without asking the file for their versions.
  bool CatchUpWithFile();
  // How often another process's commits were found; tables re-read their
  // counts when it moved since they last looked.
  int64_t ForeignChanges() const { return foreignChanges_; }

  TORBDatabaseFreeSpaceManager& FreeSpace();
  TORBDiskTablePagesCacheManager& TablePagesCache() { return tablePages_; }
  TORBJournal& Journal() { return journal_; }

 private:
  void ResetLayout();
  void CheckFileOpen(int32_t code) const;
  void CheckPageRange(int32_t pageNo, uint32_t offsetInPage, uint32_t count, int32_t code) const;
  const TORBCipher& CipherFor(uint8_t cipherId);
  void DeriveKey(const TORBKdfSetting& setting);

  TORBDatabaseFile file_;
  TORBJournal journal_{file_};
  // A failed commit whose rollback also failed: the journal is still hot and
  // only a reopen (which plays it back) may touch the file again.
  bool needsRecovery_ = false;
  TORBFileHeader header_;
  TORBPasswordVerifier verifier_;
  uint16_t lockAreaSize_ = kLockAreaSize;
  int64_t headerBase_ = 0;
  int64_t verifierOffset_ = kHeaderSize;
  int64_t lockAreaOffset_ = kHeaderSize + kVerifierSize;
  int64_t nextObjectIdOffset_ = kHeaderSize + kVerifierSize + kLockAreaSize;
  int64_t pageBase_ = kDefaultPageBase;
  TORBPassword password_;
  std::unique_ptr<TORBDatabaseFreeSpaceManager> freeSpace_;
  TORBDiskTablePagesCacheManager tablePages_;
  bool exclusive_ = false;
  int64_t pagesRead_ = 0;
  // The change counter the cache reflects (-1: not known yet).
  int64_t knownChangeCounter_ = -1;
  int64_t foreignChanges_ = 0;
  // The cache was checked against the file under the database lock now held.
  bool cacheCurrent_ = false;
  int databaseLockCount_ = 0;
  std::unique_ptr<TORBDerivedKey> key_;  // derived once per create or open
  std::array<std::unique_ptr<TORBCipher>, kCipherCount> ciphers_;
  std::vector<int32_t> reserved_;  // highest first, so the lowest goes out next
};

// Holds the database lock for a scope, taken with the lock retry policy;
// raises "Database is locked" with the caller's code when it cannot be taken.
class TORBDatabaseLock {
 public:
  TORBDatabaseLock(TORBDiskPageManager& pm, int32_t errorCode);
  ~TORBDatabaseLock();
  TORBDatabaseLock(const TORBDatabaseLock&) = delete;
  TORBDatabaseLock& operator=(const TORBDatabaseLock&) = delete;

 private:
  TORBDiskPageManager& pm_;
};

}  // namespace orb
