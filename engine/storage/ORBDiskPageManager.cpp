// File level of the disk page manager: creating and opening database files,
// the header region, page addressing, page I/O with encryption, lock bytes.
#include "storage/ORBDiskPageManager.h"

#include <fcntl.h>

#include <cstring>
#include <vector>

#include "orb/ORBExcept.h"
#include "orb/ORBUtils.h"
#include "storage/ORBFreeSpace.h"
#include "storage/ORBPageList.h"
#include "storage/ORBPage.h"

namespace orb {

namespace {

// Error code shared by every refusal of a malformed header, verifier or lock area, and of unusable
// create settings.
constexpr int32_t kErrInvalidFormat = 20237;

[[noreturn]] void InvalidFormat() { throw EORBException("Invalid database format", kErrInvalidFormat); }

// Retries a non-blocking lock attempt under the shared lock retry policy's try count and pause. It
// returns false only when every try failed.
bool TakeWithRetry(const std::function<bool()>& op) {
  return RetryCall(TORBLockRetry::Tries, TORBLockRetry::PauseMs, op);
}

}  // namespace

// journal_ is built on file_, which is declared before it, so the guard points at a member that
// lives exactly as long as this manager.
TORBDiskPageManager::TORBDiskPageManager(TORBEnv* env) : file_(env) { file_.WriteGuard = &journal_; }

// Destructors must not throw, so a failing close is swallowed here.
TORBDiskPageManager::~TORBDiskPageManager() {
  try {
    CloseDatabaseFile();
  } catch (...) {
  }
}

// Every allocation path goes through here, so any page operation on a closed or never-opened
// manager fails with the "not opened" error.
TORBDatabaseFreeSpaceManager& TORBDiskPageManager::FreeSpace() {
  if (!freeSpace_) throw EORBException("Error - database file is not opened.", 10459);
  return *freeSpace_;
}

// Restores the default layout, in which the verifier follows the header, the lock area follows the
// verifier, four bytes of next object id follow that, and pages start after them. Open moves these
// offsets once the real header base and lock area size are known.
void TORBDiskPageManager::ResetLayout() {
  freeSpace_.reset();
  header_ = TORBFileHeader();
  verifier_ = TORBPasswordVerifier();
  lockAreaSize_ = kLockAreaSize;
  headerBase_ = 0;
  verifierOffset_ = kHeaderSize;
  lockAreaOffset_ = kHeaderSize + kVerifierSize;
  nextObjectIdOffset_ = lockAreaOffset_ + kLockAreaSize;
  pageBase_ = nextObjectIdOffset_ + 4;
  databaseLockCount_ = 0;
  knownChangeCounter_ = -1;
  cacheCurrent_ = false;
  for (auto& c : ciphers_) c.reset();
  key_.reset();
}

// The key takes the verifier's salt, so any salt must already be in verifier_. Afterwards the
// password text is overwritten and freed, and only key_ and the KDF setting remain.
void TORBDiskPageManager::DeriveKey(const TORBKdfSetting& setting) {
  key_ = std::make_unique<TORBDerivedKey>(password_.Password, setting, verifier_.KdfSalt);
  password_.Kdf = setting;
  // Only the key is needed from here on.
  WipeBytes(password_.Password.data(), password_.Password.size());
  password_.Password.clear();
  password_.Password.shrink_to_fit();
}

void TORBDiskPageManager::CreateDatabaseFile(const std::string& fileName, const TORBPassword& password,
                                             uint16_t extentPageCount, uint16_t pageSize) {
  // A second create on an open manager is refused, so it cannot replace the file that is in use.
  if (file_.IsOpen()) throw EORBException::Fmt(10461, "Error - database file %s is in use.", file_.FileName);
  // Settings no reader could use are refused before anything is written.
  if (pageSize < kMinPageSize || extentPageCount == 0) InvalidFormat();
  if (!password.Password.empty() && !IsValidCipherId(password.CipherID)) InvalidFormat();
  if (!password.Password.empty())
    CheckKdfSetting(static_cast<uint8_t>(password.Kdf.Kdf), password.Kdf.MemoryKiB, password.Kdf.Passes);
  // Creating a file always makes it single-user and exclusive. Since no other process can change
  // its size, reads may go through the mapping.
  ResetLayout();
  SetGeometry(pageSize, kPageHeaderSize);
  password_ = password;
  MultiUser = false;
  exclusive_ = true;

  // CreateFile replaces any existing file of this name, so a journal left next to it is deleted
  // before it could be played back.
  file_.CreateFile(fileName);
  file_.MapReads = true;
  // A journal left by an earlier file of this name must never be played into this one.
  file_.Env()->Unlink(TORBJournal::PathFor(fileName));
  needsRecovery_ = false;
  try {
    header_.PageSize = pageSize;
    header_.ExtentPageCount = extentPageCount;
    header_.Encrypted = password.Password.empty() ? 0 : 0xFF;
    if (header_.Encrypted) {
      verifier_.CipherID = password.CipherID;
      TORBKdfSetting kdf = password.Kdf;
      if (kdf.Kdf == TORBKdf::Argon2id) {
        verifier_.KdfID = static_cast<uint8_t>(kdf.Kdf);
        header_.KdfMemoryKiB = kdf.MemoryKiB;
        header_.KdfPasses = kdf.Passes;
        RandomBytes(verifier_.KdfSalt, sizeof verifier_.KdfSalt);
      } else {
        kdf = TORBKdfSetting();  // a RIPEMD file stores no parameters
      }
      DeriveKey(kdf);
      // The check block is random and its CRC is taken while it is still plain. It is then
      // encrypted in place, and open proves the password by decrypting it and matching the CRC.
      for (auto& b : verifier_.CheckData) b = static_cast<uint8_t>(RandomRange(0, 254));
      verifier_.CheckCRC = CRC32(verifier_.CheckData, sizeof verifier_.CheckData);
      if (!CipherFor(password.CipherID).Encrypt(verifier_.CheckData, sizeof verifier_.CheckData))
        throw EORBException("Cannot encrypt password verifier", 31030);
    }
    WriteHeader();
    uint8_t block[kVerifierSize];
    verifier_.Encode(block);
    file_.WriteBuffer(block, 30438, verifierOffset_, kVerifierSize);
    uint8_t area[kLockAreaSize] = {};
    // The lock area's first two bytes record its size, which open reads back to find the
    // next-object-id slot and the page base.
    PutLE<uint16_t>(area, kLockAreaSize);
    file_.WriteBuffer(area, 30444, lockAreaOffset_, kLockAreaSize);

    // The next-object-id slot starts at zero and is written under its byte lock. The lock is
    // released on both the success and the failure path.
    if (!TakeWithRetry([&] { return file_.LockByte(1, nextObjectIdOffset_); }))
      throw EORBException("Cannot get NextObjectID. File area is Locked.", 30401);
    int32_t zero = 0;
    try {
      file_.WriteBuffer(&zero, 30406, nextObjectIdOffset_, 4);
    } catch (...) {
      file_.UnlockByte(1, nextObjectIdOffset_);
      throw;
    }
    file_.UnlockByte(1, nextObjectIdOffset_);
    freeSpace_ = std::make_unique<TORBDatabaseFreeSpaceManager>(*this);
  } catch (...) {
    // A half-written file is of no use to anyone.
    std::string name = file_.FileName;
    // The close error is ignored so that the original exception is the one that reaches the
    // caller.
    try {
      file_.CloseFile();
    } catch (...) {
    }
    file_.Env()->Unlink(name);
    throw;
  }
}

// Returns true when this process cannot write the file. That holds when it is marked read-only,
// when even a plain read-write open fails, or when writing back its first byte fails. An empty
// file, whose first byte cannot be read, counts as writable.
bool TORBDiskPageManager::ProbeReadOnly(const std::string& fileName, bool& multiUser, TORBEnv* env) {
  if (!env) env = TORBEnv::Current();
  bool exists = false, readOnly = false;
  if (env->Stat(fileName, &exists, &readOnly, nullptr) == 0 && exists && readOnly) {
    multiUser = false;
    return true;
  }
  TORBDatabaseFile probe(env);
  try {
    probe.OpenFile(fileName, TORBDatabaseFile::amReadWrite, TORBDatabaseFile::smShareReadWrite);
  } catch (const EORBException&) {
    // A file another process holds is not read-only: opening it must say it
    // is in use, not hand a writer a read-only database.
    int fd = -1;
    // The shared open failed, but a plain read-write open still decides. Success means a lock or
    // share conflict, so the file is reported as writable and the later open reports it as in use.
    if (env->Open(fileName, O_RDWR, 0, &fd) != 0) return true;
    env->Close(fd);
    return false;
  }
  bool result = false;
  uint8_t b;
  if (probe.ReadBuffer(&b, 0, 1)) {
    try {
      // The byte just read is written back unchanged, which tests write permission without
      // altering the file.
      probe.WriteBuffer(&b, 31031, 0, 1);
    } catch (const EORBException&) {
      result = true;
    }
  }
  try {
    probe.CloseFile();
  } catch (const EORBException&) {
  }
  return result;
}

void TORBDiskPageManager::OpenDatabaseFile(const std::string& fileName, const TORBPassword& password, bool& multiUser,
                                           bool exclusive, bool& needsRepair, bool& readOnly) {
  if (file_.IsOpen()) throw EORBException::Fmt(10462, "Error - database file %s is in use.", file_.FileName);
  ResetLayout();
  password_ = password;
  needsRepair = false;
  bool exists = false;
  // readOnly is both input and output: a caller that already asks for read-only skips the probe. A
  // file that does not exist yet is not probed either.
  if (!readOnly && file_.Env()->Stat(fileName, &exists, nullptr, nullptr) == 0 && exists)
    readOnly = ProbeReadOnly(fileName, multiUser, file_.Env());
  uint8_t access, share;
  if (readOnly) {
    access = TORBDatabaseFile::amReadOnly;
    share = TORBDatabaseFile::smShareReadWrite;
  } else {
    access = TORBDatabaseFile::amReadWrite;
    // An exclusive open turns multi-user off whatever the caller passed, and the caller sees that
    // through multiUser.
    if (exclusive) {
      share = TORBDatabaseFile::smExclusive;
      multiUser = false;
    } else {
      share = TORBDatabaseFile::smShareReadWrite;
    }
  }
  MultiUser = multiUser;
  exclusive_ = exclusive && !readOnly;
  // Only an exclusive, writable open may map the file, because then no other process can cut or
  // grow it underneath.
  file_.OpenFile(fileName, access, share);
  // Only this process can change an exclusively opened file's size.
  file_.MapReads = exclusive_;
  try {
    {
      // Taken where a file made here keeps it; offsets move to the found base after.
      TORBDatabaseLock lock(*this, 20230);
      // An unfinished commit is undone before anything is read; a writer
      // also clears away a finished commit's journal before it writes.
      if (readOnly && TORBJournal::IsHot(fileName, file_.Env()))
        throw EORBException::Fmt(31071,
                                 "Database '%s' has an unfinished commit. Open it for writing once to recover it",
                                 fileName);
      // Recovery runs under the database lock, so two processes cannot replay the same journal at
      // once.
      if (!readOnly) TORBJournal::Recover(file_, file_.Env());
      needsRecovery_ = false;
      int64_t base = 0;
      // The header may sit at a non-zero offset, for example behind a prefix. Every later offset
      // is computed from headerBase_.
      if (!file_.FindHeader(&base)) base = 0;
      headerBase_ = base;
      ReadHeader();
    }
    if (!header_.SignatureOk())
      throw EORBException::Fmt(10470, "Invalid file format. Found signature: '%s', expected: '%s'",
                               std::string(header_.Signature, 16), std::string(kSignature, 16));
    // A file left marked as being written, or with FileVersion below 2.99, still opens, and the
    // caller learns through needsRepair that it should be repaired.
    needsRepair = header_.FileState != kFileStateConsistent || header_.FileVersion < 2.99;
    // Values a damaged or hostile header could carry are refused here, before
    // any of them is used to address the file.
    if (header_.HeaderSize < kHeaderSize || header_.PageSize < kMinPageSize || header_.ExtentPageCount == 0 ||
        header_.TotalPageCount < 0 || header_.LastUsedPageNo < -1)
      InvalidFormat();
    SetGeometry(header_.PageSize, kPageHeaderSize);
    // The verifier follows the header's stored size rather than kHeaderSize, so a larger header
    // written by the file's creator still places it right.
    verifierOffset_ = headerBase_ + header_.HeaderSize;
    lockAreaOffset_ = verifierOffset_ + kVerifierSize;
    uint8_t block[kVerifierSize];
    file_.ReadBufferOrRaise(block, 30439, verifierOffset_, kVerifierSize);
    verifier_.Decode(block);
    if (verifier_.BlockSize != kVerifierSize) InvalidFormat();
    if (header_.Encrypted) {
      if (!IsValidCipherId(verifier_.CipherID)) InvalidFormat();
      // The file's own setting, checked before anything is spent on it.
      CheckKdfSetting(verifier_.KdfID, header_.KdfMemoryKiB, header_.KdfPasses);
      password_.CipherID = verifier_.CipherID;
      TORBKdfSetting kdf;
      if (verifier_.KdfID != 0) {
        kdf.Kdf = static_cast<TORBKdf>(verifier_.KdfID);
        kdf.MemoryKiB = header_.KdfMemoryKiB;
        kdf.Passes = header_.KdfPasses;
      }
      // An encrypted file opened without a password is refused before any key derivation cost is
      // paid.
      if (password_.Password.empty()) throw EORBException("Cannot open database because incorrect password", 30445);
      DeriveKey(kdf);
      uint8_t check[256];
      std::memcpy(check, verifier_.CheckData, sizeof check);
      // A wrong key decrypts the check block to noise whose CRC does not match, so both failure
      // and mismatch report an incorrect password. The scratch copy is wiped either way.
      bool ok = CipherFor(verifier_.CipherID).Decrypt(check, sizeof check) &&
                CRC32(check, sizeof check) == verifier_.CheckCRC;
      WipeBytes(check, sizeof check);
      if (!ok) throw EORBException("Cannot open database because incorrect password", 30445);
    } else {
      password_.Kdf = TORBKdfSetting();
    }
    uint8_t areaSize[2];
    file_.ReadBufferOrRaise(areaSize, 30442, lockAreaOffset_, 2);
    lockAreaSize_ = GetLE<uint16_t>(areaSize);
    // The database lock byte lives inside the lock area, so an area too small to hold it is
    // rejected. Example: a stored size of 300 gives a next-object-id slot at lockAreaOffset_ + 300
    // and pages from 4 bytes later.
    if (lockAreaSize_ <= kDatabaseLockOffset) InvalidFormat();
    nextObjectIdOffset_ = lockAreaOffset_ + lockAreaSize_;
    pageBase_ = nextObjectIdOffset_ + 4;
    freeSpace_ = std::make_unique<TORBDatabaseFreeSpaceManager>(*this);
  } catch (...) {
    // A failed open leaves the manager closed with its default layout, so a retry starts clean.
    try {
      file_.CloseFile();
    } catch (...) {
    }
    ResetLayout();
    throw;
  }
}

void TORBDiskPageManager::CloseDatabaseFile() {
  // Cached pages and reserved pages are dropped before the file closes, and the journal closes
  // before the file. The derived key and the ciphers go too, so a reopen must derive them again.
  freeSpace_.reset();
  reserved_.clear();
  DropAllPages();
  if (file_.IsOpen()) {
    journal_.Close();
    file_.CloseFile();
  }
  databaseLockCount_ = 0;
  for (auto& c : ciphers_) c.reset();
  key_.reset();
}

void TORBDiskPageManager::CheckFileOpen(int32_t code) const {
  if (!file_.IsOpen()) throw EORBException("Error - database file is not opened.", code);
}

// The header is always read at headerBase_, so it has to be set before the first read.
void TORBDiskPageManager::ReadHeader() {
  CheckFileOpen(10459);
  uint8_t buf[kHeaderSize];
  file_.ReadBufferOrRaise(buf, 10464, headerBase_, kHeaderSize);
  header_.Decode(buf);
}

void TORBDiskPageManager::WriteHeader() {
  CheckFileOpen(10460);
  uint8_t buf[kHeaderSize];
  header_.Encode(buf);
  file_.WriteBuffer(buf, 10462, headerBase_, kHeaderSize);
}

// The multiply is done in 64 bits. Example: page 600000 with a PageSize of 4096 starts 2457600000
// bytes past pageBase_, which would overflow an int32.
int64_t TORBDiskPageManager::PageOffset(int32_t pageNo) const {
  if (pageNo < 0) throw EORBException::Fmt(10471, "Invalid PageNo = %d", pageNo);
  return pageBase_ + static_cast<int64_t>(pageNo) * PageSize;
}

void TORBDiskPageManager::CheckPageRange(int32_t pageNo, uint32_t offsetInPage, uint32_t count, int32_t code) const {
  (void)pageNo;
  // Summing in 64 bits keeps a huge count from wrapping. Example: offset 4000 and count 200
  // against a PageSize of 4096 gives end 4200, which raises.
  uint64_t end = static_cast<uint64_t>(offsetInPage) + count;
  if (end > PageSize)
    throw EORBException::Fmt(code, "Error - invalid page offset = %d, page size = %d", end, PageSize);
}

void TORBDiskPageManager::ReadPageBytes(void* buffer, int32_t pageNo, uint32_t count, uint32_t offsetInPage) {
  CheckPageRange(pageNo, offsetInPage, count, 10476);
  file_.ReadBufferOrRaise(buffer, 10474, PageOffset(pageNo) + offsetInPage, count);
}

void TORBDiskPageManager::WritePageBytes(const void* buffer, int32_t pageNo, uint32_t count, uint32_t offsetInPage) {
  CheckPageRange(pageNo, offsetInPage, count, 10477);
  file_.WriteBuffer(buffer, 10475, PageOffset(pageNo) + offsetInPage, count);
}

// Single-user files skip the read and report version 0. A version that cannot be read, for
// instance past the end of the file, is treated as a freed page.
int32_t TORBDiskPageManager::ReadPageVersion(int32_t pageNo) {
  if (!MultiUser) return 0;
  uint8_t buf[4];
  if (!file_.ReadBuffer(buf, PageOffset(pageNo) + PageHeader::kVersion, 4)) return kFreedPageVersion;
  return GetLE<int32_t>(buf);
}

void TORBDiskPageManager::WritePageVersion(int32_t pageNo, int32_t value) {
  uint8_t buf[4];
  PutLE(buf, value);
  file_.WriteBuffer(buf, 20198, PageOffset(pageNo) + PageHeader::kVersion, 4);
}

bool TORBDiskPageManager::LockPageByte(int32_t pageNo, uint32_t offsetInPage) {
  return file_.LockByte(1, PageOffset(pageNo) + offsetInPage);
}
bool TORBDiskPageManager::UnlockPageByte(int32_t pageNo, uint32_t offsetInPage) {
  return file_.UnlockByte(1, PageOffset(pageNo) + offsetInPage);
}
bool TORBDiskPageManager::IsPageByteLocked(int32_t pageNo, uint32_t offsetInPage) {
  return file_.IsByteLocked(PageOffset(pageNo) + offsetInPage);
}
bool TORBDiskPageManager::IsPageRegionLocked(int32_t pageNo, uint32_t offsetInPage, uint32_t count) {
  return file_.IsRegionLocked(count, PageOffset(pageNo) + offsetInPage);
}

// The lock is re-entrant: only the first call takes the byte lock on the file, and nested calls
// just count.
bool TORBDiskPageManager::LockDatabase() {
  if (databaseLockCount_ > 0) {
    ++databaseLockCount_;
    return true;
  }
  if (!file_.LockByte(1, lockAreaOffset_ + kDatabaseLockOffset)) return false;
  databaseLockCount_ = 1;
  return true;
}

// Only the call that balances the first lock releases the byte. From then on the cache can no
// longer be assumed current, because others may commit.
void TORBDiskPageManager::UnlockDatabase() {
  if (databaseLockCount_ <= 0) return;
  if (--databaseLockCount_ > 0) return;
  cacheCurrent_ = false;  // others may commit from now on
  if (file_.IsOpen()) file_.UnlockByte(1, lockAreaOffset_ + kDatabaseLockOffset);
}

bool TORBDiskPageManager::LockTables() { return file_.LockByte(1, lockAreaOffset_ + kTablesLockOffset); }
void TORBDiskPageManager::UnlockTables() { file_.UnlockByte(1, lockAreaOffset_ + kTablesLockOffset); }

// The byte lock on the counter serialises increments between processes. Each writer reads the
// stored value, adds one and stores it back.
int32_t TORBDiskPageManager::GetNextObjectID() {
  if (!TakeWithRetry([&] { return file_.LockByte(1, nextObjectIdOffset_); }))
    throw EORBException("Cannot get NextObjectID. File area is Locked.", 30401);
  int32_t id;
  try {
    uint8_t buf[4];
    file_.ReadBufferOrRaise(buf, 30400, nextObjectIdOffset_, 4);
    id = GetLE<int32_t>(buf) + 1;
    if (!IsReadOnly()) {
      PutLE(buf, id);
      file_.WriteBuffer(buf, 30404, nextObjectIdOffset_, 4);
    } else {
      // A read-only handle cannot store the new value, so a random amount up to 9999 is added and
      // the returned ID is not recorded in the file.
      id += static_cast<int32_t>(RandomRange(0, 9999));
    }
  } catch (...) {
    file_.UnlockByte(1, nextObjectIdOffset_);
    throw;
  }
  file_.UnlockByte(1, nextObjectIdOffset_);
  return id;
}

// When the file grows, the added range is reserved before the size is set, so a full disk fails at
// the reservation. Example: 10 pages of 4096 bytes gives pageBase_ + 40960 bytes.
void TORBDiskPageManager::ResizeToPages(int32_t totalPageCount) {
  const int64_t size = pageBase_ + static_cast<int64_t>(totalPageCount) * PageSize;
  const int64_t current = file_.GetSize();
  if (size > current) file_.Reserve(current, size - current);
  file_.SetSize(size);
  header_.TotalPageCount = totalPageCount;
}

void TORBDiskPageManager::TruncateFreeTail() {
  // n counts the pages after the last used one. Example: 10 pages with LastUsedPageNo 6 gives n =
  // 3 and a file of 7 pages. A LastUsedPageNo of -1 shrinks the file down to the page base.
  const int32_t n = header_.TotalPageCount - 1 - header_.LastUsedPageNo;
  if (n > 0 && n <= header_.TotalPageCount) {
    ResizeToPages(header_.TotalPageCount - n);
    WriteHeader();
  }
}

bool TORBDiskPageManager::IsMapPage(int32_t pageNo) const {
  return TORBMapGeometry(PageDataSize, header_.ExtentPageCount).IsMapPage(pageNo);
}

// Each cipher is built once, from a key digest of the size that cipher needs, and then kept until
// close or reset. at() throws for an id beyond the table.
const TORBCipher& TORBDiskPageManager::CipherFor(uint8_t cipherId) {
  auto& slot = ciphers_.at(cipherId);
  if (!slot) {
    if (!key_) throw EORBException("Cannot encrypt: the database key is not available", 31035);
    slot = std::make_unique<TORBCipher>(cipherId, key_->Digest(CipherDigestSize(cipherId)));
  }
  return *slot;
}

bool TORBDiskPageManager::ReadPage(TORBPage& page) {
  if (!page.PageBuffer) page.AllocateBuffer();
  page.IsFresh = true;
  ++pagesRead_;
  // The mapping is tried first, then a read call. A negative page number or a failed read yields a
  // zeroed page marked as freed, and the result is false.
  const bool mapped = page.PageNo >= 0 && file_.ReadMapped(page.PageBuffer, PageOffset(page.PageNo), PageSize);
  if (!mapped && (page.PageNo < 0 || !file_.ReadBuffer(page.PageBuffer, PageOffset(page.PageNo), PageSize))) {
    std::memset(page.PageBuffer, 0, page.BufferSize());  // the buffer may hold another page or a partial read
    PageHeader::SetVersion(page.PageBuffer, kFreedPageVersion);
    return false;
  }
  // Map pages are stored in plain text, as are pages that opt out of encryption. The CRC over the
  // decrypted data catches both a wrong key and damaged bytes.
  if (IsEncrypted() && page.EncryptOnWrite && !IsMapPage(page.PageNo)) {
    const uint8_t id = PageHeader::CipherID(page.PageBuffer);
    bool ok = IsValidCipherId(id) && CipherFor(id).Decrypt(page.Data(), PageDataSize) &&
              CRC32(page.Data(), PageDataSize) == PageHeader::DataCRC(page.PageBuffer);
    if (!ok) throw EORBException::Fmt(30446, "Decrypt page error. Check CRC failed. PageNo: %d", page.PageNo);
  }
  return true;
}

void TORBDiskPageManager::WritePage(TORBPage& page) {
  // Each write raises the page's version, which is how RefreshPage in another process notices that
  // its cached copy is stale.
  PageHeader::SetVersion(page.PageBuffer, NextPageVersion(PageHeader::Version(page.PageBuffer)));
  WritePageKeepingVersion(page);
}

void TORBDiskPageManager::WritePageKeepingVersion(TORBPage& page) {
  uint8_t* buf = page.PageBuffer;
  const int64_t offset = PageOffset(page.PageNo);
  // The page header, with its cipher id and the CRC of the plain data, stays readable; only the
  // data part is encrypted. The thread-local buffer is reused between writes.
  if (IsEncrypted() && page.EncryptOnWrite && !IsMapPage(page.PageNo)) {
    PageHeader::SetCipherID(buf, password_.CipherID);
    PageHeader::SetDataCRC(buf, CRC32(page.Data(), PageDataSize));
    // Encrypt a copy: the page in memory stays plain whatever the write does.
    thread_local std::vector<uint8_t> scratch;
    scratch.assign(buf, buf + PageSize);
    if (!CipherFor(password_.CipherID).Encrypt(scratch.data() + PageHeaderSize, PageDataSize))
      throw EORBException::Fmt(10469, "Cannot encrypt page. PageNo: %d", page.PageNo);
    file_.WriteBuffer(scratch.data(), 10469, offset, PageSize);
  } else {
    file_.WriteBuffer(buf, 10469, offset, PageSize);
  }
}

// If the lock cannot be taken the constructor throws, so the destructor never runs and no unlock
// is made for a lock that was never held.
TORBDatabaseLock::TORBDatabaseLock(TORBDiskPageManager& pm, int32_t errorCode) : pm_(pm) {
  if (!TakeWithRetry([&] { return pm_.LockDatabase(); })) throw EORBException("Database is locked", errorCode);
}

TORBDatabaseLock::~TORBDatabaseLock() { pm_.UnlockDatabase(); }

}  // namespace orb
