// The table-by-table copy behind repair and password changes.
#include "access/ORBRebuild.h"

#include <sys/stat.h>

#include <vector>

#include "access/ORBCursor.h"
#include "access/ORBSession.h"
#include "orb/ORBExcept.h"
#include "orb/ORBTypes.h"
#include "orb/ORBUtils.h"
#include "storage/ORBDiskPageManager.h"
#include "tables/ORBMetaData.h"

namespace orb {

namespace {

constexpr const char* kTerminated = "Terminated by User.\n";
// About 32 MiB of changed pages of 4 KiB before they go to the new file:
// peak memory stays flat whatever the size of the database.
constexpr size_t kDirtyPagesPerCommit = 8192;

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

}  // namespace

bool RebuildDatabase(const std::string& source, const TORBPassword& sourcePassword, const std::string& destination,
                     const TORBRebuildOptions& options, std::string& log, const std::function<bool(int)>& progress) {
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
  dst.SetConnected(false);
  src.SetConnected(false);
  // Extents are taken whole: the new file ends at its last used page.
  TORBDiskPageManager pm;
  bool multiUser = false, needsRepair = false, readOnly = false;
  pm.OpenDatabaseFile(destination, reopen.pw, multiUser, true, needsRepair, readOnly);
  pm.TruncateFreeTail();
  pm.CloseDatabaseFile();
  return true;
}

}  // namespace orb
