// The table-by-table copy behind repair and password changes.
#include "access/ORBRebuild.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "access/ORBCursor.h"
#include "access/ORBSession.h"
#include "orb/ORBExcept.h"
#include "orb/ORBTypes.h"
#include "orb/ORBUtils.h"
#include "storage/ORBDiskPageManager.h"
#include "storage/ORBFreeSpace.h"
#include "storage/ORBPage.h"
#include "tables/ORBDatabaseData.h"
#include "tables/ORBMetaData.h"

namespace orb {

namespace {

constexpr const char* kTerminated = "Terminated by User.\n";
// About 8 MiB of changed pages of 4 KiB before they go to the new file:
// peak memory stays flat whatever the size of the database.
constexpr size_t kDirtyPagesPerCommit = 2048;

struct Copy {
  TORBLocalSession& src;
  TORBLocalSession& dst;
  const TORBRebuildOptions& options;
  std::string& log;
  const std::function<bool(int)>& progress;
  int64_t total = 0, done = 0;
  int lastPercent = -1;

  bool Report() {
    const int percent = total > 0 ? static_cast<int>(done * 100 / total) : 100;
    if (percent == lastPercent) return true;
    lastPercent = percent;
    if (progress && !progress(percent)) {
      log += kTerminated;
      return false;
    }
    return true;
  }

  // After record n + 1 could not be read: logs it and every following one
  // that cannot be read either, and leaves the source on the next readable
  // record (0) or past the end (2). `n` becomes the position before it.
  int Resume(const std::string& name, TORBLocalCursor& from, int64_t& n, int64_t count, const EORBException& first) {
    std::string why = first.Message();
    for (int64_t k = n + 1; k <= count; ++k) {
      if (k > n + 1) {
        try {
          from.SetRecNo(k);
          if (from.GetRecord(0) == 0) {
            n = k - 1;
            return 0;
          }
        } catch (const EORBException& e) {
          why = e.Message();
        }
      }
      log += "Error reading table \"" + name + "\". Record #" + std::to_string(k) + " was lost: " + why + "\n";
    }
    n = count;
    return 2;
  }

  // False when stopped or (outside repair) a row failed.
  bool Table(const std::string& name) {
    TORBLocalCursor from(src, name);
    from.ReadOnly = true;
    try {
      from.OpenTable();
    } catch (const EORBException& e) {
      // Only the damaged source is forgiven, and only when repairing.
      if (!options.Repair) throw;
      log += "Error reading table \"" + name + "\": " + e.Message() + "; the table is lost\n";
      return true;
    }
    TORBIndexDefs indexes;
    const TORBIndexDefs& all = from.GetIndexDefs();
    for (size_t i = 0; i < all.Count(); ++i)
      if (!all[i].Temporary) indexes.Add(all[i]);
    TORBLocalCursor to(dst, name);
    to.CreateTable(from.TableFieldDefs(), indexes, from.ConstraintDefs());
    to.OpenTable();
    // Rows go in without index inserts; each index is then loaded bottom-up
    // from its sorted keys.
    TORBTableData& table = to.Table();
    table.SetAppendOnly(true);
    table.BeginIndexBuild(options.IndexKeyMemory);
    struct EndBuild {
      TORBTableData& t;
      ~EndBuild() {
        t.CancelIndexBuild();
        t.SetAppendOnly(false);
      }
    } endBuild{table};
    // Each row's RecordID in the new file (they ascend) and, where rows of
    // the source were lost before it, its source number: a key repeated in
    // a unique index is reported on the row that repeats it.
    std::vector<int64_t> written;
    std::vector<std::pair<size_t, int64_t>> renumbered;
    const auto commitIfFull = [&] {
      if (dst.DirtyPages() >= kDirtyPagesPerCommit) {
        dst.Commit(false);
        dst.StartTransaction();
      }
    };
    // Every row passes through these (the vault's passwords too): wiped when released.
    TWipedBytes in(static_cast<size_t>(from.RecordBufferSize())), out(static_cast<size_t>(to.RecordBufferSize()));
    from.RecordBuffer = in.data();
    to.RecordBuffer = out.data();
    const int fields = static_cast<int>(from.TableFieldDefs().Count());
    dst.StartTransaction();
    int sinceCommit = 0;
    try {
      from.First();
      const int64_t count = from.GetRecordCount();
      for (int64_t n = 0;;) {  // n: the source records passed so far
        int r;
        try {
          r = from.GetRecord(1);
        } catch (const EORBException& e) {
          if (!options.Repair) throw;
          r = Resume(name, from, n, count, e);
        }
        if (r != 0) break;
        ++n;
        to.InitRecordBuffer(out.data(), false);
        std::string failure;
        for (int f = 0; f < fields; ++f) {
          if (!IsBlobStorage(from.TableFieldDefs()[static_cast<size_t>(f)].BaseFieldType)) {
            to.CopyFieldValue(f, false, from, f);  // in memory: no file is touched
            continue;
          }
          if (FieldIsNull(in.data(), static_cast<size_t>(f))) continue;
          // Reading the source may fail on a damaged page (forgiven when
          // repairing); writing the new file may not fail at all.
          std::vector<uint8_t> value;
          struct Wipe {
            std::vector<uint8_t>& v;
            ~Wipe() { WipeBytes(v.data(), v.size()); }
          } wipe{value};
          try {
            value = from.GetBlobValue(f);
          } catch (const EORBException& e) {
            if (!options.Repair) {
              failure = e.Message();
              break;
            }
            log += "Error copying table \"" + name + "\". Record #" + std::to_string(n) + ", field '" +
                   from.TableFieldDefs()[static_cast<size_t>(f)].Name +
                   "' was copied with Null value due to error: " + e.Message() + "\n";
            continue;
          }
          to.SetBlobValue(f, value);
        }
        if (!failure.empty()) {
          log += "Error copying table \"" + name + "\". Record #" + std::to_string(n) + " was not copied: " + failure +
                 "\n";
          to.ReleaseRecordBuffer(out.data());
          dst.Rollback();
          return false;
        }
        to.Post(true);
        to.ReleaseRecordBuffer(out.data());
        // The new file refused the row: nothing of the old one is to blame,
        // so the rebuild stops rather than drop the row.
        if (to.LastErrorCode != 0)
          throw EORBException::Fmt(32074, "Cannot write record #%d of table \"%s\" to the new file: %s", n, name,
                                   to.LastErrorText.empty() ? std::string("result code ") + std::to_string(to.LastErrorCode)
                                                            : to.LastErrorText);
        if (renumbered.empty() ? n != static_cast<int64_t>(written.size()) + 1
                               : n - renumbered.back().second != static_cast<int64_t>(written.size()) -
                                                                     static_cast<int64_t>(renumbered.back().first))
          renumbered.emplace_back(written.size(), n);
        const TORBRecordID id = to.CurrentRecordID();
        written.push_back(int64_t{id.PageNo} << 16 | id.Slot);
        ++done;
        // The new file is thrown away whole if anything fails, so the copy
        // need not be one transaction; committing as it goes keeps memory
        // flat whatever the size of the table.
        if (++sinceCommit % 256 == 0 && dst.DirtyPages() >= kDirtyPagesPerCommit) {
          dst.Commit(false);
          dst.StartTransaction();
          sinceCommit = 0;
        }
        if (!Report()) {
          dst.Rollback();
          return false;
        }
      }
      const TORBTableData::TORBIndexBuildResult built = table.FinishIndexBuild(dst.SessionNumber(), commitIfFull);
      if (built.Duplicate.PageNo >= 0) {
        const int64_t key = int64_t{built.Duplicate.PageNo} << 16 | built.Duplicate.Slot;
        const size_t row = static_cast<size_t>(std::lower_bound(written.begin(), written.end(), key) - written.begin());
        int64_t number = static_cast<int64_t>(row) + 1;
        for (const auto& [from, n] : renumbered)
          if (from <= row) number = n + static_cast<int64_t>(row - from);
        throw EORBException::Fmt(32074, "Cannot write record #%d of table \"%s\" to the new file: %s", number, name,
                                 built.Violation);
      }
      // Numbers handed out before (deleted rows included) are not handed out again.
      for (int f = 0; f < fields; ++f)
        if (IsAutoincDeclared(from.TableFieldDefs()[static_cast<size_t>(f)].AdvancedFieldType))
          to.RaiseLastAutoIncValue(f, from.GetLastAutoIncValue(f));
      dst.Commit(true);
    } catch (...) {
      if (dst.InTransaction()) dst.Rollback();
      throw;
    }
    return true;
  }
};

// A new password, cipher or key derivation changes no row: each page is
// decrypted with the old key (checking its CRC, as reads do) and written
// under the new one at the same page number. Allocation maps and the
// direct-access files (never encrypted) are carried as they are; a free
// page keeps its header but not its data, which only the old key could
// read. Any page that cannot be read fails the change.
bool RekeyPages(TORBDiskPageManager& src, const std::string& destination, const TORBPassword& password,
                std::string& log, const std::function<bool(int)>& progress) {
  const TORBFileHeader& from = src.Header();
  TORBDiskPageManager dst;
  dst.CreateDatabaseFile(destination, password, from.ExtentPageCount, from.PageSize);
  struct Close {
    TORBDiskPageManager& pm;
    ~Close() {
      try {
        pm.CloseDatabaseFile();
      } catch (...) {
      }
    }
  } close{dst};
  const int32_t total = from.TotalPageCount;
  dst.ResizeToPages(total);
  TORBPage page(&src, 0, kSystemSession);
  page.AllocateBuffer();
  struct Wipe {
    TORBPage& p;
    ~Wipe() { WipeBytes(p.PageBuffer, p.BufferSize()); }
  } wipe{page};
  int lastPercent = -1;
  const auto report = [&](int64_t done) {
    const int percent = total > 0 ? static_cast<int>(done * 100 / total) : 100;
    if (percent == lastPercent) return true;
    lastPercent = percent;
    if (progress && !progress(percent)) {
      log += kTerminated;
      return false;
    }
    return true;
  };
  if (!report(0)) return false;
  auto& freeSpace = src.FreeSpace();
  for (int32_t n = 0; n < total; ++n) {
    page.PageNo = n;
    const bool raw = [&] {
      if (src.IsMapPage(n) || !freeSpace.IsPageUsed(n)) return true;
      if (!src.File().ReadBuffer(page.PageBuffer, src.PageOffset(n), kPageHeaderSize)) return true;
      const uint16_t type = PageHeader::Type(page.PageBuffer);
      return type == ptActiveSessionList || type == ptTableLocks ||
             std::all_of(page.PageBuffer, page.PageBuffer + kPageHeaderSize, [](uint8_t b) { return b == 0; });
    }();
    if (raw) {
      // What the file does not hold stays zero in the new one.
      std::fill(page.PageBuffer, page.PageBuffer + page.BufferSize(), uint8_t{0});
      if (!src.File().ReadBuffer(page.PageBuffer, src.PageOffset(n), src.PageSize)) continue;
      if (!src.IsMapPage(n) && !freeSpace.IsPageUsed(n))
        std::fill(page.Data(), page.Data() + src.PageDataSize, uint8_t{0});
      dst.File().WriteBuffer(page.PageBuffer, 10469, dst.PageOffset(n), dst.PageSize);
    } else {
      page.EncryptOnWrite = true;
      if (!src.ReadPage(page))
        throw EORBException::Fmt(30446, "Cannot read page %d of the database", n);
      if (!dst.IsEncrypted()) {
        PageHeader::SetCipherID(page.PageBuffer, 0);
        PageHeader::SetDataCRC(page.PageBuffer, 0);
      }
      dst.WritePageKeepingVersion(page);
    }
    if (!report(int64_t{n} + 1)) return false;
  }
  TORBFileHeader& to = dst.Header();
  to.FileVersion = from.FileVersion;
  to.LastUsedPageNo = from.LastUsedPageNo;
  to.ChangeCounter = from.ChangeCounter;
  to.FileState = kFileStateConsistent;
  dst.WriteHeader();
  uint8_t objectId[4];
  src.File().ReadBufferOrRaise(objectId, 30406, src.NextObjectIDOffset(), 4);
  dst.File().WriteBuffer(objectId, 30406, dst.NextObjectIDOffset(), 4);
  dst.CloseDatabaseFile();
  return true;
}

}  // namespace

bool RebuildDatabase(const std::string& source, const TORBPassword& sourcePassword, const std::string& destination,
                     const TORBRebuildOptions& options, std::string& log, const std::function<bool(int)>& progress) {
  if (!options.Repair) {
    // The source is opened and checked before anything is created.
    TORBDiskPageManager pm;
    bool multiUser = true, needsRepair = false, readOnly = true;
    pm.OpenDatabaseFile(source, sourcePassword, multiUser, false, needsRepair, readOnly);
    struct Close {
      TORBDiskPageManager& pm;
      ~Close() {
        try {
          pm.CloseDatabaseFile();
        } catch (...) {
        }
      }
    } close{pm};
    // A file that was not closed correctly, or of another page size than
    // asked for, takes the row copy below.
    if (!needsRepair && pm.Header().PageSize == options.PageSize) {
      struct stat st;
      if (::stat(destination.c_str(), &st) == 0)
        throw EORBException::Fmt(32071, "Cannot rebuild into '%s': the file exists", destination);
      TORBPassword password = options.Password;
      if (options.KeepCipher) password.CipherID = pm.Password().CipherID;
      if (options.KeepKdf) password.Kdf = pm.Password().Kdf;
      return RekeyPages(pm, destination, password, log, progress);
    }
  }
  // The source is opened and checked before anything is created.
  TORBLocalSession src;
  src.FileName = source;
  src.Password = sourcePassword;
  src.ReadOnly = true;
  src.SetConnected(true);
  struct stat st;
  if (::stat(destination.c_str(), &st) == 0)
    throw EORBException::Fmt(32071, "Cannot rebuild into '%s': the file exists", destination);
  TORBLocalSession dst;
  dst.FileName = destination;
  dst.Password = options.Password;
  if (options.KeepCipher) dst.Password.CipherID = src.Password.CipherID;
  if (options.KeepKdf) dst.Password.Kdf = src.Password.Kdf;
  dst.PageSize = options.PageSize;
  dst.CreateDatabase();
  // Connecting drops the session's copy of the text; the last step reopens.
  struct WipedPassword {
    TORBPassword pw;
    ~WipedPassword() { WipeBytes(pw.Password.data(), pw.Password.size()); }
  } reopen{dst.Password};
  dst.SetConnected(true);
  // Nobody else sees the new file and any failure throws it away whole:
  // its commits need no journal, no flushes (one at the end, and the
  // replace flushes again) and no per-row savepoints, and it takes whole
  // extents at a time.
  TORBDiskPageManager& newPages = dynamic_cast<TORBDiskDatabaseData&>(dst.Data()).PageManager();
  newPages.Journal().Durable = false;
  newPages.Savepoints = false;
  newPages.AllocateExtents = true;
  Copy copy{src, dst, options, log, progress};
  const std::vector<std::string> names = src.GetTableNames();
  for (const std::string& name : names) {
    TORBLocalCursor c(src, name);
    c.ReadOnly = true;
    try {
      c.OpenTable();
      copy.total += c.GetRecordCount();
    } catch (const EORBException&) {
      if (!options.Repair) throw;  // counted as empty; its copy logs the loss
    }
  }
  if (!copy.Report()) return false;
  // Anything else that fails (writing the new file above all) raises.
  for (const std::string& name : names)
    if (!copy.Table(name)) return false;
  copy.done = copy.total;
  copy.lastPercent = -1;
  if (!copy.Report()) return false;
  newPages.ReleaseReservedPages();
  dst.SetConnected(false);
  src.SetConnected(false);
  // Extents are taken whole: the new file ends at its last used page.
  TORBDiskPageManager pm;
  bool multiUser = false, needsRepair = false, readOnly = false;
  pm.OpenDatabaseFile(destination, reopen.pw, multiUser, true, needsRepair, readOnly);
  pm.TruncateFreeTail();
  pm.File().FlushFileBuffers();
  pm.CloseDatabaseFile();
  return true;
}

}  // namespace orb
