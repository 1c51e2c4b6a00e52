// The Set Up tab's generator, choosing a password by its picture, and the
// data store's backups, compaction and repair.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "KeyLedger.h"
#include "VaultGenerator.h"
#include "VaultUtil.h"
#include "orb/ORBExcept.h"
#include "orb/ORBFiles.h"
#include "orb/ORBUIPort.h"

using namespace orb;
namespace fs = std::filesystem;

namespace passvlt {

namespace {

// The four generator lengths. A length's position here picks the matching field names and the
// number suffixes used below.
constexpr int kLengths[] = {8, 12, 16, 24};

// Returns the length's position, or -1 when the length is not one of these. For example 16 gives 2
// and 10 gives -1.
int LengthIndex(int length) {
  for (int i = 0; i < 4; ++i)
    if (kLengths[i] == length) return i;
  return -1;
}

// Copies a file so that `to` is either its old self or a complete copy:
// through a temporary file in the same folder, flushed, then renamed over.
void CopyWhole(const std::string& from, const std::string& to) {
  const std::string part = to + ".part";
  ORBRemoveFile(part);  // left by a copy cut short
  ORBCopyFile(from, part);
  try {
    // If the replace fails, the part file is removed. If the copy itself fails, the part file
    // stays until the next call removes it first.
    ORBReplaceFile(part, to);
  } catch (...) {
    std::error_code ec;
    fs::remove(part, ec);
    throw;
  }
}

}  // namespace

// For example 12 gives "PW12". An unsupported length gives "".
const char* TKeyLedger::PictureField(int length) {
  static const char* const fields[] = {"PWI", "PW12", "PW16", "PW24"};
  const int i = LengthIndex(length);
  return i < 0 ? "" : fields[i];
}

// For example 24 gives "TPW4". An unsupported length gives "".
const char* TKeyLedger::GeneratedField(int length) {
  static const char* const fields[] = {"TPW1", "TPW2", "TPW3", "TPW4"};
  const int i = LengthIndex(length);
  return i < 0 ? "" : fields[i];
}

// Writes new passwords of the given length into the generated column of up to ten QVT rows. Rows
// whose keep flag is set (SPW2 for length 12) are skipped and do not count toward the ten, so the
// loop reaches further down the table.
void TKeyLedger::Generate8PWSClick(int length, bool allowSymbols, bool allowNumbers) {
  const int i = LengthIndex(length);
  if (i < 0) return;
  Guard([&] {
    const std::string password = GeneratedField(length);
    const std::string keep = "SPW" + std::to_string(i + 1);
    QVT.DisableControls();
    // The destructor turns controls back on whenever the lambda exits, including through an
    // exception.
    struct Enable {
      TDataSet& t;
      ~Enable() { t.EnableControls(); }
    } enable{QVT};
    if (!QVT.Active()) QVT.Open();
    int n = 1;
    for (QVT.First(); !QVT.Eof() && n <= 10; QVT.Next()) {
      if (QVT.FieldByName(keep).AsBoolean()) continue;
      QVT.Edit();
      QVT.FieldByName(password).SetAsString(GenerateSecret(length, allowSymbols, allowNumbers).View());
      QVT.Post();
      ++n;
    }
  });
}

// Returns, as text, the length of the first QVT row that holds the password in a generated column,
// or "" when no row does. If several columns match in the same row, the last length checked wins.
std::string TKeyLedger::FindGeneratedLength(const std::string& password) {
  std::string found;
  Guard([&] {
    if (!QVT.Active()) QVT.Open();
    for (QVT.First(); !QVT.Eof(); QVT.Next()) {
      for (int length : kLengths)
        if (QVT.FieldByName(GeneratedField(length)).AsString() == password) found = std::to_string(length);
      if (!found.empty()) return;
    }
  });
  return found;
}

// Copies the generated password of the clicked QVTSelect record into the current record and posts
// it. It then stamps today into that row's PD column for the length, for example PD2 for length
// 12.
void TKeyLedger::DBImageClick(int length, int row) {
  const int i = LengthIndex(length);
  if (i < 0) return;
  Guard([&] {
    if (!QVTSelect.Active()) QVTSelect.Open();
    QVTSelect.RecNo(row);
    const std::string password = QVTSelect.FieldByName(GeneratedField(length)).AsString();
    if (PWT.State() != dsEdit && PWT.State() != dsInsert) PWT.Edit();
    PWT.FieldByName("Password").SetAsString(password);
    PWT.Post();
    // The row that was clicked is the one used.
    QVTSelect.Edit();
    QVTSelect.FieldByName("PD" + std::to_string(i + 1)).SetAsDateTime(platform_.Today());
    QVTSelect.Post();
  });
}

std::string TKeyLedger::BackupName(const std::string& store, int n) {
  const fs::path p(store);
  const std::string name = p.filename().string();
  const size_t dot = name.rfind('.');
  const std::string numbered = dot == std::string::npos || dot == 0
                                   ? name + "BK" + std::to_string(n)
                                   : name.substr(0, dot) + "BK" + std::to_string(n) + name.substr(dot);
  return (p.parent_path() / numbered).string();
}

bool TKeyLedger::AutoBackupButtonClick() {
  const std::string store = State.DataStorePath;
  std::string target;
  // The first of BK1..BK3 that is missing; else the oldest, ties to the lowest number.
  fs::file_time_type oldest{};
  for (int n = 1; n <= 3; ++n) {
    const std::string name = BackupName(store, n);
    std::error_code ec;
    // Any error reading the time, not only a missing file, makes that name the target.
    const auto when = fs::last_write_time(name, ec);
    if (ec) {
      target = name;
      break;
    }
    // The first name always sets the starting oldest time. Only a strictly older file replaces it,
    // so ties stay with the lower number.
    if (n == 1 || when < oldest) {
      oldest = when;
      target = name;
    }
  }
  bool ok = Guard([&] {
    if (!IsFile(store)) throw std::runtime_error("Data store not found: " + store);
    PostPendingEdits();
    // The datasets are closed and the connection dropped before copying, so the store is not open
    // while it is copied.
    PWTab.CloseDataSets();
    Disconnect();
    try {
      CopyWhole(store, target);
    } catch (const std::exception& e) {
      // The admin file is reopened before rethrowing, so the ledger stays connected even when the
      // backup fails.
      OpenAdminFile();
      throw std::runtime_error(std::string("The data store was not backed up: ") + e.what());
    }
    OpenAdminFile();
  });
  if (ok) ui_.ShowMessage("PassVLT data store " + store + " has been backed-up as " + target + ".");
  return ok;
}

// While alive, it sends PWTab's repair and change-password progress to a wait window, and an Abort
// there tells the database to stop. The destructor removes both hooks. Copying is deleted because
// the hooks capture this object.
class TKeyLedger::TRebuildProgress {
 public:
  TRebuildProgress(TKeyLedger& ledger, const char* caption)
      : db_(ledger.PWTab), wait_(caption, false, [&platform = ledger.platform_] { return platform.NowMs(); }) {
    const auto progress = [this](TORBDatabase&, int percentDone, bool& carryOn) {
      carryOn = wait_.Progress(percentDone);
      // Once set, stopped_ stays true even if later progress calls carry on.
      stopped_ = stopped_ || !carryOn;
    };
    db_.OnRepairProgress = progress;
    db_.OnChangePasswordProgress = progress;
  }
  ~TRebuildProgress() {
    db_.OnRepairProgress = nullptr;
    db_.OnChangePasswordProgress = nullptr;
  }
  TRebuildProgress(const TRebuildProgress&) = delete;
  TRebuildProgress& operator=(const TRebuildProgress&) = delete;
  // True once the user pressed Abort.
  bool Stopped() const { return stopped_; }

 private:
  TORBDatabase& db_;
  bool stopped_ = false;
  TORBWaitWindow wait_;
};

// Leaves PWTab pointed at the file with its old password and then changes the key.
// State.NewFileKdf is recalibrated only on the upgrade path.
void TKeyLedger::Rekey(const std::string& file, const TSecret& from, const TSecret& to) {
  Disconnect();
  PWTab.SetDatabaseFileName(file);
  PWTab.Password = from.Str();
  std::string log;
  // A file still keyed by the old unsalted digest moves to the vault's
  // derivation; any other keeps its own (with a fresh salt).
  const bool upgrade = orb::TORBDatabase::FileKdf(file).Kdf == orb::TORBKdf::Ripemd;
  if (upgrade) State.NewFileKdf = CalibratedKdf(State.NewFileKdf);
  TRebuildProgress progress(*this, "Changing Database Password...");
  try {
    if (upgrade) PWTab.ChangePassword(to.Str(), State.NewFileKdf, log);
    else PWTab.ChangePassword(to.Str(), log);
  } catch (const EORBException&) {
    // An Abort surfaces as a library exception, which is replaced here by a plain message. Other
    // failures pass through unchanged.
    if (progress.Stopped()) throw std::runtime_error("the change was stopped before it finished.");
    throw;
  }
}

// Returns false, showing the log, when Guard fails or the repair reports that nothing was done. On
// every path the admin file is reopened afterwards.
bool TKeyLedger::CompactRepairDatabaseClick(bool showLog) {
  std::string log;
  bool repaired = false;
  const bool ok = Guard([&] {
    PostPendingEdits();
    PWTab.CloseDataSets();
    Disconnect();
    try {
      PWTab.SetDatabaseFileName(State.DataStorePath);
      PWTab.Password = State.DataPassword;
      // Created inside the try, so the progress hooks are removed before OpenAdminFile runs on
      // either path.
      TRebuildProgress progress(*this, "Repairing Database...");
      repaired = PWTab.RepairDatabase(log);
    } catch (...) {
      OpenAdminFile();
      throw;
    }
    OpenAdminFile();
  });
  if (!ok) return false;
  if (!repaired) {
    ui_.ShowMessage("PassVLT data store " + State.DataStorePath + " was not compacted; it is as it was.\r\n" + log);
    return false;
  }
  if (showLog && !log.empty()) ui_.ShowMessage(log);
  ui_.ShowMessage("PassVLT data store " + State.DataStorePath + " has been compacted.");
  return true;
}

}  // namespace passvlt
