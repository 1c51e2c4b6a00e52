// Start-up, shutdown and first run of the vault, and the routines that point
// the one database component at the admin file or the data store.
#include "KeyLedger.h"
#include "VaultUtil.h"

#include <atomic>
#include <filesystem>
#include <stdexcept>

#include "VaultPictures.h"
#include "orb/ORBExcept.h"

using namespace orb;
namespace fs = std::filesystem;

namespace passvlt {

namespace {

// The alias PWTab's file is opened under. Connect points it at either the admin file or the data
// store, and every table bound to the alias reads that file.
constexpr const char* kDatabaseName = "PWTabData";

std::unique_ptr<TORBSession> NewSession() {
  // Each ledger has a session of its own, so component names never clash.
  static std::atomic<int> serial{0};
  // The atomic counter gives each ledger a distinct session name (Vault1, Vault2 and so on), even
  // when ledgers are made on different threads.
  auto s = std::make_unique<TORBSession>("Vault" + std::to_string(++serial));
  s->SetActive(true);
  return s;
}

}  // namespace

// Trims spaces and tabs only, not newlines. An all-blank string gives "", and "  pw\t" gives "pw".
std::string Trimmed(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

TKeyLedger::TKeyLedger(TVaultUI& ui, TVaultPlatform& platform, std::string programFolder)
    : TSessionHolder{NewSession()},
      PWTab(session.get()),
      QVIconDatabase(session.get()),
      Clipboard(ui, platform),
      ui_(ui),
      platform_(platform) {
  State.ProgramFolder = std::move(programFolder);
  PWTab.SetDatabaseName(kDatabaseName);
  // Exclusive, one connection and single user: only this ledger has the open file.
  PWTab.Exclusive = true;
  PWTab.SetMaxConnections(1);
  PWTab.MultiUser = false;
  PWTab.SilentMode = true;
  PWTab.DisableTempFiles = true;
  // After the engine repairs the database, start-up is marked done.
  PWTab.AfterRepair = [this](TORBDatabase&) { State.StartupDone = true; };
  QVIconDatabase.SetDatabaseName("QVIcons");
  QVIconDatabase.SetMaxConnections(1);
  QVIconDatabase.SilentMode = true;
  // Binds a table to this ledger's session by name, then sets its database alias and table name.
  const auto bind = [&](TORBTable& t, const char* database, const char* table) {
    t.SetSessionName(session->SessionName());
    t.SetDatabaseName(database);
    t.SetTableName(table);
  };
  // PWT and CatFil both read LC, and QVT and QVTSelect both read QVE, of whichever file PWTab is
  // connected to. QVTT reads QVE from the pictures file through QVIcons.
  bind(PWT, kDatabaseName, "LC");
  bind(lcAdminD, kDatabaseName, "adminlc");
  bind(QVT, kDatabaseName, "QVE");
  bind(QVTSelect, kDatabaseName, "QVE");
  bind(QVTT, "QVIcons", "QVE");
  bind(CatFil, kDatabaseName, "LC");
}

// Exceptions from Close are swallowed, since an exception leaving a destructor would end the
// program.
TKeyLedger::~TKeyLedger() {
  try {
    Close();
  } catch (...) {
  }
}

std::string TKeyLedger::Join(const std::string& folder, const std::string& name) const {
  return (fs::path(folder) / name).string();
}

// Returns true only if f completes. TEndProgram gives false with no message. Any other
// std::exception is shown and then an attempt is made to reconnect. Exceptions not derived from
// std::exception pass through.
bool TKeyLedger::Guard(const std::function<void()>& f) {
  try {
    f();
    return true;
  } catch (const TEndProgram&) {
    return false;
  } catch (const std::exception& e) {
    ui_.ShowMessage(e.what());
  }
  // Whatever failed, leave a file the user can go on with.
  try {
    // Reconnects only if the failure left PWTab closed and an admin password is known. It reopens
    // the admin file when admin is unlocked or there is no store file, and the store otherwise.
    // Errors while reconnecting are swallowed, and Guard still returns false.
    if (!PWTab.Connected() && !State.AdminPassword.empty()) {
      if (State.AdminUnlocked || !IsFile(State.DataStorePath)) {
        Connect(State.AdminFilePath, State.AdminPassword);
        lcAdminD.Open();
      } else {
        Connect(State.DataStorePath, State.DataPassword);
        PWT.Open();
      }
    }
  } catch (const std::exception&) {
  }
  return false;
}

bool TKeyLedger::AskPassword() {
  // A cancelled prompt (nullopt) records abort and returns false. Otherwise the typed text is kept
  // in State.EnteredPassword.
  std::optional<std::string> typed = ui_.AskPassword(State.PromptText, State.KnownMachines);
  if (!typed) {
    State.PromptResult = kPromptAbort;
    return false;
  }
  State.PromptResult = kPromptOk;
  State.EnteredPassword = *typed;
  return true;
}

// Always disconnects before switching files. The password text is wiped from PWTab whether opening
// succeeds or throws.
void TKeyLedger::Connect(const std::string& file, const TSecret& password) {
  PWTab.SetConnected(false);
  PWTab.SetDatabaseFileName(file);
  PWTab.Password = password.Str();
  try {
    // Opening derives the file's key, which takes a noticeable moment.
    TBusy busy(ui_);
    PWTab.SetConnected(true);
  } catch (const EORBException& e) {
    WipeString(PWTab.Password);
    // A store shared with another vault's PassVLT: our sentence, not the engine's.
    if (e.NativeErrorCode() == 30364 && e.Message().find("in use by another process") != std::string::npos)
      throw std::runtime_error(kVaultInUseText);
    throw;
  }
  // The open file has its key; every later open sets the text again.
  WipeString(PWTab.Password);
}

// A stored knownPassword_ is used once and then cleared. Otherwise, when askFirst is false, the
// first attempt uses password as passed in. Only error 30445 is retried, after showing its
// message; on the attempt numbered kPasswordTries it is rethrown. A cancelled prompt calls End and
// throws TEndProgram.
void TKeyLedger::ConnectAsking(const std::string& file, TSecret& password, bool askFirst) {
  for (int attempt = 1;; ++attempt) {
    if (knownPassword_) {
      password = *knownPassword_;
      knownPassword_.reset();
    } else if (askFirst || attempt > 1) {
      if (!AskPassword()) {
        End();
        throw TEndProgram{};
      }
      password = State.EnteredPassword;
    }
    try {
      Connect(file, password);
      return;
    } catch (const EORBException& e) {
      if (e.NativeErrorCode() != 30445 || attempt >= kPasswordTries) throw;
      ui_.ShowMessage(e.Message());
    }
  }
}

void TKeyLedger::Disconnect() { PWTab.SetConnected(false); }

// Posts open edits and inserts of these four tables only. QVTT and CatFil are not posted.
void TKeyLedger::PostPendingEdits() {
  for (TORBTable* t : {&PWT, &lcAdminD, &QVT, &QVTSelect})
    if (t->Active() && (t->State() == dsEdit || t->State() == dsInsert)) t->Post();
}

// Edits are posted while the files are still connected, so they are saved. The vault lock is
// released last, so another instance gets the vault only after both databases are closed.
void TKeyLedger::Close() {
  Clipboard.ClearNow();
  PostPendingEdits();
  PWTab.SetConnected(false);
  QVIconDatabase.SetConnected(false);
  vaultLock_.reset();
}

bool TKeyLedger::TakeVaultLock() {
  // The lock is taken only once and kept on later calls. It waits up to WaitSeconds, converted to
  // milliseconds (2.5 becomes 2500).
  if (!vaultLock_) vaultLock_ = TVaultLock::Take(State.ProgramFolder, static_cast<int64_t>(WaitSeconds * 1000));
  if (vaultLock_) return true;
  ui_.ShowMessage(kVaultInUseText);
  return false;
}

void TKeyLedger::LoadPasswordsFromRecord() {
  State.AdminPassword = lcAdminD.FieldByName("adPassword").AsString();
  State.DataPassword = lcAdminD.FieldByName("PW1").AsString();
  // An empty PW1 means one password protects both the admin file and the store.
  if (State.DataPassword.empty()) State.DataPassword = State.AdminPassword;
}

// Pictures are imported only once: the import is skipped when there is no picture file or when the
// connected file already has QVE. QVTT reads through QVIconDatabase, and QVT writes into PWTab's
// current file.
void TKeyLedger::ImportPictures() {
  const std::string pictures = Join(State.ProgramFolder, kPictureFileName);
  if (!IsFile(pictures) || PWTab.TableExists("QVE")) return;
  QVIconDatabase.SetConnected(false);
  QVIconDatabase.SetDatabaseFileName(pictures);
  QVTT.Open();
  QVT.ImportTable(QVTT);
  QVTT.Close();
  QVIconDatabase.SetConnected(false);
}

TKeyLedger::TStartup TKeyLedger::FormCreate() {
  State.PictureTableExists = false;
  State.SaveDesktop = false;
  State.AnswerEntered.clear();
  State.LinesSetting = "1";
  Disconnect();
  State.MachineId = platform_.MachineId();
  State.UserName = platform_.UserName();
  State.ComputerName = platform_.ComputerName();
  State.AdminFilePath = AdminFile();
  // Returns NoVault before taking any lock when there is no admin file.
  if (!IsFile(State.AdminFilePath)) return TStartup::NoVault;
  // Everything after this point runs while holding the vault lock.
  if (!TakeVaultLock()) return TStartup::InUse;
  try {
    State.PromptText = " Program access PASSWORD: " + State.ProgramFolder;
    TSecret password;
    ConnectAsking(State.AdminFilePath, password, true);
    lcAdminD.Open();
    State.KnownMachines = lcAdminD.FieldByName("Misc2").AsString();
    CheckKnownMachine();

    // Where the store is.
    State.DataStorePath = lcAdminD.FieldByName("EDBLocation").AsString();
    FinishPendingChange();
    // An empty store path becomes "NO FOLDER", which is never a file and leads into the
    // default-store branch below.
    const std::string location = State.DataStorePath.empty() ? std::string("NO FOLDER") : State.DataStorePath;
    LoadPasswordsFromRecord();
    if (!IsFile(location)) {
      // Any path containing "NO FOLDER" counts as no location set. Any other missing path stops
      // start-up.
      if (location.find("NO FOLDER") == std::string::npos) {
        // Never stand in for a store that is elsewhere (an unplugged disk):
        // records added to the admin file would be lost to the real store.
        ui_.ShowMessage("Data store not found: " + location);
        return TStartup::StoreMissing;
      }
      const std::string folder = Join(State.ProgramFolder, kStoreFolderName);
      const std::string store = Join(folder, kVaultFileName);
      if (!IsFile(store)) {
        // A store found in the default place is adopted, never overwritten.
        if (!CreateStoreFolder(folder)) {
          ui_.ShowMessage("Un-identified problem with folder " + folder + ". Can not create sub-folder.");
          return TStartup::Failed;
        }
        CopyStoreFile(folder, State.ProgramFolder, kVaultFileName);
        ui_.ShowMessage("PassVLT is starting in the default datastore: " + store +
                        ".  To create or select your own location, click ADMIN->SET LOCATION.  Thanks.\r\n"
                        "Questions and problems: see the README that came with PassVLT.");
      }
      // The default store's path is saved in the admin record, so the next start goes straight to
      // it.
      lcAdminD.Edit();
      lcAdminD.FieldByName("EDBLocation").SetAsString(store);
      lcAdminD.Post();
      State.DataStorePath = store;
    }
    OpenStore();
    return TStartup::Ready;
  } catch (const TEndProgram&) {
    return TStartup::Ended;
  } catch (const std::exception& e) {
    ui_.ShowMessage(e.what());
    return TStartup::Failed;
  }
}

// Expects lcAdminD to be open on the admin file. The settings and passwords are read from it
// before Disconnect switches PWTab to the store.
void TKeyLedger::OpenStore() {
  State.DaysReset = lcAdminD.FieldByName("DaysReset").AsInteger();
  LoadPasswordsFromRecord();
  const TField& filterCat = lcAdminD.FieldByName("FILTERCAT");
  // A null FILTERCAT becomes -1, which means no category filter.
  State.CategoryIndex = filterCat.IsNull() ? -1 : filterCat.AsInteger();
  State.SortOrder = lcAdminD.FieldByName("ORDERREC").AsInteger();
  State.SaveDesktopStored = lcAdminD.FieldByName("PW2D").AsFloat() == 1.0 ? "YES" : "NO";
  const std::string lines = lcAdminD.FieldByName("RestoreSet").AsString();
  // Only "1", "4" and "12" are taken. Any other value keeps the "1" that FormCreate set.
  if (lines == "1" || lines == "4" || lines == "12") State.LinesSetting = lines;
  ImportPictures();
  State.PictureTableExists = PWTab.TableExists("QVE");
  State.PromptText = " Data access for: " + State.DataStorePath;
  Disconnect();
  // The user is asked first only when the data password differs from the admin one. When they are
  // equal, the known password is tried and a prompt follows only after error 30445.
  ConnectAsking(State.DataStorePath, State.DataPassword, State.AdminPassword != State.DataPassword);
  PWT.Open();
  RefreshCategoryLists();
  if (State.SaveDesktopStored == "YES") {
    State.SaveDesktop = true;
    const int index = State.CategoryIndex;
    // A saved index outside the current category list is ignored.
    if (index >= 0 && index < static_cast<int>(CategoryFilterItems.size())) {
      State.CurrentCategory = CategoryFilterItems[static_cast<size_t>(index)];
      if (!State.CurrentCategory.empty()) {
        ApplyCategoryFilter();
        if (PWT.Filtered()) FilterLabel = "Records are FILTERED.";
      }
    }
    if (State.SortOrder != -1) ApplySortOrder();
  }
  State.StartupDone = true;
  // Checked again on the store: if QVE is missing there and a picture file exists, the pictures
  // are imported into the store.
  State.PictureTableExists = PWTab.TableExists("QVE");
  if (!State.PictureTableExists && IsFile(Join(State.ProgramFolder, kPictureFileName))) {
    ImportPictures();
    State.PictureTableExists = PWTab.TableExists("QVE");
  }
  if (State.PictureTableExists) {
    QVT.Open();
    QVTSelect.Open();
  }
}

// Clears the clipboard before anything else, then saves the view settings in the admin file's
// record. When the store is a separate file, it also writes the data password and today's date
// into the store's admin record, then disconnects and calls End.
bool TKeyLedger::ExitButtonClick() {
  bool done = false;
  Clipboard.ClearNow();
  Guard([&] {
    PostPendingEdits();
    Disconnect();
    State.PromptText = " Program access PASSWORD:";
    State.AdminFilePath = AdminFile();
    Connect(State.AdminFilePath, State.AdminPassword);
    lcAdminD.Open();
    lcAdminD.Edit();
    lcAdminD.FieldByName("FILTERCAT").SetAsInteger(State.CategoryIndex);
    lcAdminD.FieldByName("ORDERREC").SetAsInteger(State.SortOrder);
    // A LinesSetting that is not a number is stored as 1.
    int lines = 1;
    try {
      lines = std::stoi(State.LinesSetting);
    } catch (const std::exception&) {
    }
    lcAdminD.FieldByName("RestoreSet").SetAsString(std::to_string(lines));
    lcAdminD.FieldByName("PW2D").SetAsFloat(State.SaveDesktop ? 1.0 : 0.0);
    lcAdminD.Post();
    lcAdminD.Close();
    State.PromptText = " Data access PASSWORD for: " + State.DataStorePath;
    // Skipped when the store file is missing or is the admin file itself.
    if (IsFile(State.DataStorePath) && State.DataStorePath != State.AdminFilePath) {
      ConnectAsking(State.DataStorePath, State.DataPassword, State.AdminPassword != State.DataPassword);
      lcAdminD.Open();
      lcAdminD.Edit();
      lcAdminD.FieldByName("PW1").SetAsString(State.DataPassword.View());
      lcAdminD.FieldByName("PW1D").SetAsDateTime(platform_.Today());
      lcAdminD.Post();
      lcAdminD.Close();
    }
    Disconnect();
    done = true;
    End();
  });
  // Both files are closed: another PassVLT may have the vault from here.
  if (done) vaultLock_.reset();
  // Also returns true when ended_ is set, even if Guard reported a failure.
  return done || ended_;
}

bool TKeyLedger::CreateVault() {
  const std::string admin = AdminFile();
  if (IsFile(admin)) {
    ui_.ShowMessage("A vault already exists in " + State.ProgramFolder + ".");
    return false;
  }
  const std::optional<TVaultUI::TNewVault> v = ui_.AskNewVault();
  if (!v) return false;
  const std::string program = Trimmed(v->ProgramPassword);
  // A blank data password falls back to the program password. For example, ("  pw ", " ") gives
  // "pw" for both.
  const std::string data = Trimmed(v->DataPassword).empty() ? program : Trimmed(v->DataPassword);
  // The check gets the untrimmed texts as the user typed them.
  const std::string check = CheckNewPasswords(v->ProgramPassword, v->DataPassword);
  if (!check.empty()) {
    ui_.ShowMessage(check);
    return false;
  }
  // size() counts bytes, so a question longer than kQuestionSize bytes, or an answer longer than
  // 175 bytes, is refused.
  if (v->Question.size() > static_cast<size_t>(kQuestionSize) || v->Answer.size() > 175) {
    ui_.ShowMessage("The control question can be at most 125 characters long, its answer 175.");
    return false;
  }
  std::error_code ec;
  // Errors are ignored here; a folder that cannot be made shows up at the lock or when the file is
  // created.
  fs::create_directories(State.ProgramFolder, ec);
  // Two first runs at once: the one that waited finds the other's vault.
  if (!TakeVaultLock()) return false;
  // Checked again after taking the lock, because another first run may have created the vault
  // while this one waited.
  if (IsFile(admin)) {
    ui_.ShowMessage("A vault already exists in " + State.ProgramFolder + ".");
    return false;
  }
  TAdminRow row;
  row.ProgramPassword = program;
  row.DataPassword = data;
  row.Question = v->Question;
  row.Answer = v->Answer;
  row.DaysReset = v->DaysReset;
  row.Today = platform_.Today();
  // The list of known machines starts with this machine's id followed by ":".
  row.KnownMachines = platform_.MachineId() + ":";
  bool made = false;
  try {
    // The pictures of the generator come with the vault.
    const std::string pictures = Join(State.ProgramFolder, kPictureFileName);
    if (!IsFile(pictures)) WritePictureFile(pictures);
    // The KDF parameters are calibrated before the admin file is created with them.
    State.NewFileKdf = CalibratedKdf(State.NewFileKdf);
    CreateVaultFile(admin, program, row, State.NewFileKdf);
    made = true;
    State.AdminFilePath = admin;
    State.AdminPassword = program;
    State.DataPassword = data;
    const std::string folder = Join(State.ProgramFolder, kStoreFolderName);
    if (!CreateStoreFolder(folder)) throw std::runtime_error("Can not create " + folder + " folder.");
    const std::string store = Join(folder, kVaultFileName);
    if (!IsFile(store)) CopyStoreFile(folder, State.ProgramFolder, kVaultFileName);
    // Connects to the new admin file to store the store's location in its record.
    Connect(admin, program);
    lcAdminD.Open();
    lcAdminD.Edit();
    lcAdminD.FieldByName("EDBLocation").SetAsString(store);
    lcAdminD.Post();
    lcAdminD.Close();
    Disconnect();
  } catch (const std::exception& e) {
    try {
      Close();
    } catch (...) {
    }
    // A half-made vault would lock its user out: remove what was made here.
    if (made) fs::remove(admin, ec);
    ui_.ShowMessage(std::string("The vault could not be created: ") + e.what());
    return false;
  }
  return true;
}

}  // namespace passvlt
