// TORBDatabase: opening a database through its engine session (password
// retries through the UI port), its datasets, tables and transactions.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "access/ORBRebuild.h"
#include "access/ORBSession.h"
#include "orb/ORBDatabase.h"
#include "orb/ORBExcept.h"
#include "orb/ORBUIPort.h"
#include "storage/ORBFileFormat.h"
#include "storage/ORBJournal.h"
#include "tables/ORBMetaData.h"

namespace orb {

namespace {
// The only native code that makes Open ask for a password and retry.
constexpr int32_t kWrongPassword = 30445;

// Both names are matched by SameName. Such a database needs no file when fileName_ is empty (see
// Open).
bool IsMemoryName(const std::string& name) { return SameName(name, "MEMORY") || SameName(name, "TEMP"); }
}  // namespace

// A null session means the default one. The database registers with its session at once and
// unregisters in the destructor.
TORBDatabase::TORBDatabase(TORBSession* session) : session_(session ? session : &DefaultSession()) {
  session_->AddDatabase(this);
}

TORBDatabase::~TORBDatabase() {
  try {
    Close();
  } catch (...) {
    // Closing cannot report here; the engine session rolls back what is open.
  }
  session_->RemoveDatabase(this);
}

bool TORBDatabase::Connected() const { return handle_ && handle_->IsConnected(); }

void TORBDatabase::SetConnected(bool on) { on ? Open() : Close(); }

void TORBDatabase::CheckClosed() const {
  if (Connected()) throw EORBDatabaseError("Cannot perform this operation on an open database");
}

// An unchanged name does nothing, even while connected. A new name first closes the database and
// its datasets.
void TORBDatabase::SetDatabaseFileName(const std::string& name) {
  if (name == fileName_) return;
  Close();
  fileName_ = name;
}

void TORBDatabase::SetDatabaseName(const std::string& name) {
  if (name == databaseName_) return;
  CheckClosed();
  // The lock spans the duplicate check and the assignment. An empty name never counts as a
  // duplicate.
  std::lock_guard<std::recursive_mutex> g(session_->Lock());
  if (TORBDatabase* other = session_->FindDatabase(name); other && other != this && !name.empty())
    throw EORBDatabaseError("Duplicate database name '" + name + "'");
  databaseName_ = name;
}

const std::string& TORBDatabase::SessionName() const { return session_->SessionName(); }

void TORBDatabase::SetSessionName(const std::string& name) {
  TORBSession& target = GetSession(name);
  if (&target == session_) return;
  CheckClosed();
  std::lock_guard<std::recursive_mutex> g(session_->Lock());
  // An empty name is never a conflict. On success the database leaves the old session's list and
  // joins the target's.
  if (!databaseName_.empty() && target.FindDatabase(databaseName_))
    throw EORBDatabaseError("Duplicate database name '" + databaseName_ + "'");
  session_->RemoveDatabase(this);
  session_ = &target;
  session_->AddDatabase(this);
}

void TORBDatabase::SetKeepConnection(bool on) {
  keepConnection_ = on;
  // Turning this off closes the database at once when UseCount is zero.
  if (!on && UseCount == 0) Close();
}

// handle_ is replaced only after SetConnected succeeds. The session name is passed only in
// multi-user mode.
void TORBDatabase::Connect() {
  auto h = std::make_unique<TORBLocalSession>();
  h->DatabaseName = databaseName_;
  h->FileName = fileName_;
  h->SessionName = MultiUser ? session_->SessionName() : std::string();
  h->ReadOnly = readOnly_;
  h->Exclusive = Exclusive;
  h->MultiUser = MultiUser;
  h->MaxConnections = maxConnections_;
  h->PageSize = PageSize;
  h->ExtentPageCount = ExtentPageCount;
  h->Password = {Password, CipherID, Kdf};
  h->SetConnected(true);
  handle_ = std::move(h);
}

void TORBDatabase::Open() {
  if (Connected()) return;
  if (databaseName_.empty() && !Temporary) throw EORBDatabaseError("Database name missing");
  session_->SetActive(true);
  std::lock_guard<std::recursive_mutex> g(session_->Lock());
  // A MEMORY or TEMP name with no file name needs no file. Every other case requires fileName_ to
  // exist, as stat reports.
  const bool memory = IsMemoryName(databaseName_) && fileName_.empty();
  if (!memory) {
    struct stat st;
    if (fileName_.empty() || ::stat(fileName_.c_str(), &st) != 0)
      throw EORBException::Fmt(32001, "Database file '%s' does not exist", fileName_);
  }
  // Loops only on the wrong-password code. The OnPassword handler decides on a retry; without one,
  // the UI prompt does unless SilentMode is set. Any other error, or a declined retry, is
  // rethrown.
  for (;;) {
    try {
      Connect();
      break;
    } catch (const EORBException& e) {
      if (e.NativeErrorCode() != kWrongPassword) throw;
      bool retry = false;
      if (OnPassword) OnPassword(*this, retry);
      else if (!SilentMode) retry = ORBUIPort().AskPassword(databaseName_, Password);
      if (!retry) throw;
    }
  }
  // Repair is offered only outside SilentMode and never while a repair is under way.
  if (handle_->NeedsRepair() && !SilentMode && !repairing_) OfferRepair();
  // Reads the values back from the handle, so the component reflects what the engine actually
  // opened with.
  readOnly_ = handle_->ReadOnly;
  CipherID = handle_->Password.CipherID;
  Kdf = handle_->Password.Kdf;
  PageSize = handle_->PageSize;
  ExtentPageCount = handle_->ExtentPageCount;
  maxConnections_ = handle_->MaxConnections;
}

// The handle is disconnected and dropped first because Rebuild refuses an open database.
// repairing_ is cleared on both paths, and a failure becomes code 32075 with the original message.
// Afterwards a non-empty log is shown and the database reconnects.
void TORBDatabase::OfferRepair() {
  bool doRepair = false;
  if (OnNeedRepair) OnNeedRepair(*this, doRepair);
  else doRepair = ORBUIPort().AskYesNo("Database file was not correctly closed last time. Do you want to repair it?");
  if (!doRepair) return;
  std::unique_ptr<TORBLocalSession> h = std::move(handle_);
  h->SetConnected(false);
  h.reset();
  repairing_ = true;
  std::string log;
  try {
    RepairDatabase(log);
  } catch (const std::exception& e) {
    repairing_ = false;
    throw EORBException::Fmt(32075, "The database '%s' could not be repaired: %s", fileName_, std::string(e.what()));
  }
  repairing_ = false;
  if (!log.empty()) ORBUIPort().ShowWarning(log);
  Connect();
}

void TORBDatabase::Close() {
  if (!handle_) return;
  CloseDataSets();
  // handle_ is moved out first, so Connected() is false even if SetConnected(false) throws.
  std::unique_ptr<TORBLocalSession> h = std::move(handle_);
  h->SetConnected(false);
}

void TORBDatabase::CloseDataSets() {
  // Closing a dataset may close or detach others (a master's details), so
  // the list is scanned again after each; each is closed once.
  std::vector<TORBDatabaseClient*> done;
  // Scans from the end for a client not yet closed, restricted to queries on the first pass.
  const auto next = [&](bool queries) -> TORBDatabaseClient* {
    for (size_t i = clients_.size(); i-- > 0;) {
      TORBDatabaseClient* c = clients_[i];
      if ((!queries || c->IsQuery()) && std::find(done.begin(), done.end(), c) == done.end()) return c;
    }
    return nullptr;
  };
  // Queries close first, then the rest. The done list stops a client that stays attached from
  // being closed twice or looping forever.
  for (bool queries : {true, false})
    while (TORBDatabaseClient* c = next(queries)) {
      done.push_back(c);
      c->CloseDataSet();
    }
}

bool TORBDatabase::TableExists(const std::string& name) {
  // Opens the database if needed and leaves it open.
  Open();
  return handle_->TableExists(name);
}

// Failures give an empty list instead of throwing. The database is closed again only if this call
// opened it, and a failure to close is swallowed.
std::vector<std::string> TORBDatabase::GetTableNames() {
  const bool wasOpen = Connected();
  std::vector<std::string> names;
  try {
    Open();
    names = handle_->GetTableNames();
  } catch (const std::exception&) {
    names.clear();
  }
  if (!wasOpen) {
    try {
      Close();
    } catch (const std::exception&) {
    }
  }
  return names;
}

void TORBDatabase::CreateDatabase() {
  if (databaseName_.empty()) throw EORBDatabaseError("Database name missing");
  CheckClosed();
  std::lock_guard<std::recursive_mutex> g(session_->Lock());
  // Uses a temporary engine session rather than handle_; the database must be named and closed.
  TORBLocalSession h;
  h.DatabaseName = databaseName_;
  h.FileName = fileName_;
  h.PageSize = PageSize;
  h.ExtentPageCount = ExtentPageCount;
  h.MaxConnections = maxConnections_;
  h.Password = {Password, CipherID, Kdf};
  h.CreateDatabase();
}

TORBKdfSetting TORBDatabase::FileKdf(const std::string& fileName) {
  // Plain reads, no share-mode locks: the file may be open here or elsewhere.
  std::ifstream in(fileName, std::ios::binary);
  if (!in) throw EORBException::Fmt(32001, "Database file '%s' does not exist", fileName);
  const auto readAt = [&](int64_t pos, uint8_t* buf, size_t n) {
    in.clear();
    in.seekg(pos);
    in.read(reinterpret_cast<char*>(buf), static_cast<std::streamsize>(n));
    return static_cast<size_t>(in.gcount()) == n;
  };
  const auto qualifies = [](const uint8_t* p) {
    return std::memcmp(p, kSignature, 16) == 0 && GetLE<uint16_t>(p + 16) == kHeaderSize;
  };
  // The header where the storage layer's search finds it: at 0, else the
  // first place in the file.
  int64_t base = -1;
  // Scans in 1 MiB windows. Each next window starts 17 bytes before the previous one ended, so an
  // 18-byte match across a boundary is still seen. Example: the window at 0 covers 0..1048575, and
  // the next starts at 1048559.
  std::vector<uint8_t> window(1 << 20);
  for (int64_t pos = 0; base < 0;) {
    in.clear();
    in.seekg(pos);
    in.read(reinterpret_cast<char*>(window.data()), static_cast<std::streamsize>(window.size()));
    const size_t got = static_cast<size_t>(in.gcount());
    // Fewer than 18 bytes cannot hold the 16-byte signature plus the 2-byte size.
    if (got < 18) break;
    for (size_t i = 0; i + 18 <= got; ++i)
      if (qualifies(window.data() + i)) {
        base = pos + static_cast<int64_t>(i);
        break;
      }
    // A short read means the end of the file.
    if (got < window.size()) break;
    pos += static_cast<int64_t>(window.size() - 17);
  }
  uint8_t head[kHeaderSize], block[kVerifierSize];
  TORBFileHeader h;
  if (base < 0 || !readAt(base, head, kHeaderSize)) throw EORBException("Invalid database format", 20237);
  h.Decode(head);
  // The verifier block follows the header, at base plus the header's own recorded size.
  if (!readAt(base + h.HeaderSize, block, kVerifierSize)) throw EORBException("Invalid database format", 20237);
  TORBPasswordVerifier v;
  v.Decode(block);
  TORBKdfSetting kdf;
  // Unencrypted files, or a verifier with KdfID zero, return a default-constructed setting.
  if (h.Encrypted && v.KdfID != 0) {
    kdf.Kdf = static_cast<TORBKdf>(v.KdfID);
    kdf.MemoryKiB = h.KdfMemoryKiB;
    kdf.Passes = h.KdfPasses;
  }
  return kdf;
}

bool TORBDatabase::Rebuild(const std::string& password, uint8_t cipherID, const TORBKdfSetting* kdf, bool repair,
                           std::string& log) {
  CheckClosed();
  log.clear();
  struct stat st;
  if (fileName_.empty() || ::stat(fileName_.c_str(), &st) != 0)
    throw EORBException::Fmt(32001, "Database file '%s' does not exist", fileName_);
  // The rebuild writes here, and ReplaceFile swaps it in only when RebuildDatabase reports
  // success.
  const std::string destination = fileName_ + ".tmp";
  // Never overwrite or delete a file this call did not make.
  if (::stat(destination.c_str(), &st) == 0)
    throw EORBException::Fmt(32072,
                             "A file '%s' from an earlier rebuild is in the way; move it elsewhere and try again",
                             destination);
  const auto& before = repair ? BeforeRepair : BeforeChangePassword;
  const auto& after = repair ? AfterRepair : AfterChangePassword;
  const auto& onProgress = repair ? OnRepairProgress : OnChangePasswordProgress;
  if (before) before(*this);
  // The second argument is true when SilentMode is set or a progress handler exists.
  TORBWaitWindow wait(repair ? "Repairing Database..." : "Changing Database Password...",
                      SilentMode || static_cast<bool>(onProgress));
  const auto progress = [&](int percent) {
    bool cont = true;
    if (onProgress) onProgress(*this, percent, cont);
    else cont = wait.Progress(percent);
    return cont;
  };
  TORBRebuildOptions options;
  options.Password = {password, cipherID, kdf ? *kdf : TORBKdfSetting()};
  options.PageSize = PageSize;
  options.Repair = repair;
  // Repair keeps the file's cipher and KDF. A password change keeps the KDF only when none is
  // given.
  options.KeepCipher = repair;
  options.KeepKdf = repair || !kdf;
  // Removes the temporary file and its -journal companion, ignoring errors.
  const auto removeNew = [&] {
    std::error_code ec;
    std::filesystem::remove(destination, ec);
    std::filesystem::remove(destination + "-journal", ec);
  };
  bool ok = false;
  try {
    // The original is read with the component's current credentials.
    ok = RebuildDatabase(fileName_, {Password, CipherID, Kdf}, destination, options, log, progress);
    if (ok) ReplaceFile(destination, fileName_);
  } catch (...) {
    removeNew();
    throw;
  }
  // On failure the temporary files are removed, and an empty log becomes "Unknown error". The
  // after-handler runs after success or failure but not after a throw.
  if (!ok) {
    removeNew();
    if (log.empty()) log = "Unknown error";
  }
  if (after) after(*this);
  return ok;
}

bool TORBDatabase::RepairDatabase(std::string& log) { return Rebuild(Password, CipherID, nullptr, true, log); }

void TORBDatabase::ChangePassword(const std::string& newPassword, std::string& log) {
  // The file's own cipher and derivation, not whatever this component last assumed.
  CheckClosed();
  // Opens briefly because Open copies the file's cipher into CipherID, then closes because Rebuild
  // requires a closed database.
  Open();
  const uint8_t cipher = CipherID;
  Close();
  ReEncryptDatabase(newPassword, cipher, log);
}

void TORBDatabase::ChangePassword(const std::string& newPassword, const TORBKdfSetting& kdf, std::string& log) {
  CheckClosed();
  Open();
  const uint8_t cipher = CipherID;
  Close();
  ReEncryptDatabase(newPassword, cipher, kdf, log);
}

void TORBDatabase::ReEncryptDatabase(const std::string& newPassword, uint8_t cipherID, std::string& log) {
  // A change that did not happen must not look like one that did.
  if (!Rebuild(newPassword, cipherID, nullptr, false, log))
    throw EORBException::Fmt(32073, "The database password was not changed: %s", log);
  // The component's credentials change only after a successful rebuild.
  Password = newPassword;
  CipherID = cipherID;
}

void TORBDatabase::ReEncryptDatabase(const std::string& newPassword, uint8_t cipherID, const TORBKdfSetting& kdf,
                                     std::string& log) {
  if (!Rebuild(newPassword, cipherID, &kdf, false, log))
    throw EORBException::Fmt(32073, "The database password was not changed: %s", log);
  Password = newPassword;
  CipherID = cipherID;
  // Unlike the other overload, this one also stores the given KDF.
  Kdf = kdf;
}

void TORBDatabase::StartTransaction() {
  // Each transaction call requires a connected database and throws otherwise.
  if (!Connected()) throw EORBDatabaseError("Cannot perform this operation on a closed database");
  handle_->StartTransaction();
}

void TORBDatabase::Commit() {
  if (!Connected()) throw EORBDatabaseError("Cannot perform this operation on a closed database");
  handle_->Commit(true);
}

void TORBDatabase::Rollback() {
  if (!Connected()) throw EORBDatabaseError("Cannot perform this operation on a closed database");
  handle_->Rollback();
}

// Returns false instead of throwing when not connected.
bool TORBDatabase::InTransaction() const { return Connected() && handle_->InTransaction(); }

TORBLocalSession& TORBDatabase::Handle() {
  if (!handle_) throw EORBException("Nil pointer occured", 32050);
  return *handle_;
}

void TORBDatabase::AttachClient(TORBDatabaseClient* client) {
  // Attaching twice keeps a single entry; DetachClient removes every occurrence.
  if (std::find(clients_.begin(), clients_.end(), client) == clients_.end()) clients_.push_back(client);
}

void TORBDatabase::DetachClient(TORBDatabaseClient* client) {
  clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
}

}  // namespace orb
