// TKeyLedger: the vault's main-window logic without a window. It owns the
// database and table components, the process-wide state, start-up and
// shutdown, the data store location commands and the access control.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VaultClipboard.h"
#include "VaultHealth.h"
#include "VaultImport.h"
#include "VaultKeyDerivation.h"
#include "VaultLock.h"
#include "VaultPorts.h"
#include "VaultSchema.h"
#include "VaultSecret.h"
#include "orb/ORBDatabase.h"
#include "orb/ORBTable.h"

namespace passvlt {

// The state every command reads and writes.
struct TVaultState {
  std::string ProgramFolder, AdminFilePath, DataStorePath;
  TSecret AdminPassword, DataPassword;
  TSecret EnteredPassword;
  int PromptResult = 0;
  std::string PromptText, AnswerEntered, KnownMachines, MachineId;
  std::string UserName, ComputerName;
  int DaysReset = 0;
  int SortOrder = 0;
  int CategoryIndex = -1;
  std::string CurrentCategory, SearchText;
  std::string LinesSetting = "1";
  bool SaveDesktop = false;
  std::string SaveDesktopStored;
  bool AdminUnlocked = false;
  bool StartupDone = false;
  bool PictureTableExists = false;
  // How new vault files (and older files at a password change) derive their
  // key; passes 0 are calibrated when the first such file is made.
  orb::TORBKdfSetting NewFileKdf = VaultDefaultKdf();
  std::string BrowseResult;
  bool FindFound = false;
};

// Which password dialog outcome the logic saw.
inline constexpr int kPromptOk = 100;
inline constexpr int kPromptAbort = 10;

// A wrong password may be typed this many times in all.
inline constexpr int kPasswordTries = 3;

// Raised inside a command when the program was told to end.
struct TEndProgram {};

// Holds the ledger's own engine session, made before the components that use it.
struct TSessionHolder {
  std::unique_ptr<orb::TORBSession> session;
};

class TKeyLedger : private TSessionHolder {
 public:
  // `programFolder` holds the admin file (and, by default, the store folder).
  TKeyLedger(TVaultUI& ui, TVaultPlatform& platform, std::string programFolder);
  ~TKeyLedger();
  TKeyLedger(const TKeyLedger&) = delete;
  TKeyLedger& operator=(const TKeyLedger&) = delete;

  TVaultState State;
  orb::TORBDatabase PWTab;
  orb::TORBTable PWT, lcAdminD, QVT, QVTSelect;
  orb::TORBDatabase QVIconDatabase;
  orb::TORBTable QVTT;

  // The program was told to end (Abort/Exit, a wrong control answer).
  bool Ended() const { return ended_; }
  // What start-up achieved.
  // InUse: another PassVLT kept the vault for WaitSeconds (the message was shown).
  enum class TStartup { Ready, NoVault, Ended, Failed, StoreMissing, InUse };
  TStartup FormCreate();
  // How long start-up waits for a vault another PassVLT has open.
  double WaitSeconds = 3;
  // Shutdown: saves the desktop into the admin file and the data password
  // into the store. False when it could not finish (the message was shown).
  bool ExitButtonClick();
  // Closes everything without the shutdown steps; a pending edit is posted.
  void Close();

  // First run: asks the new vault's settings, creates the admin file and the
  // default store and registers this computer. False when the user gave up
  // or it failed (the message was shown); nothing half-made is left.
  bool CreateVault();

  // ---- access control ----
  void CheckKnownMachine();
  // Tabs: 0 "Services", 1 "Admin", 2 "Set Up".
  // Answers the tab shown (Set Up without pictures goes back to Services).
  int PageControl1Change(int newTab);
  // The Admin tab's Change Password with the texts of its two password
  // boxes; everything else typed on the tab is saved too.
  bool ChangePasswordButtonClick(const std::string& programPasswordBox, const std::string& dataPasswordBox);
  // One line per vault file: which key derivation it uses (read from the
  // files' headers, no password needed).
  std::string KeyDerivationText() const;
  // The password history panel's lines; PW1 stays masked unless the Admin tab is unlocked.
  std::string PasswordHistory();

  // ---- data store location (Admin tab unlocked) ----
  // Set Location: `dialog` is the file-lookup dialog, run while the
  // database is closed; it calls the two handlers below.
  void BitBtn5Click(const std::function<void()>& dialog);
  bool CreateNewDataStoreHereClick(const std::string& currentFolder, const std::string& name);
  void SelectFileButtonClick(const std::string& currentFolder, const std::string& fileNameBox);
  // Save of the admin record with the text of the location box.
  bool SaveADMINRecordClick(const std::string& locationBox);
  // Closes the store and opens the admin file (for the admin commands).
  void OpenAdminFile();
  // Makes an existing store (not the admin file) the one in use, once its
  // password opened it; the admin file must be open.
  bool AdoptLocation(const std::string& location);

  // ---- shared routines ----
  bool CreateStoreFolder(const std::string& path);
  // A new store at `destination`: a copy of the admin file, keyed with the
  // data password, with the admin secrets blanked. Never replaces a file.
  void CopyStoreFile(const std::string& destinationFolder, const std::string& sourceFolder, const std::string& name);

  // ---- record list ----
  // The view state the window shows.
  bool PasswordsShown = false;     // the grid's password column
  bool PanelVisible = false;       // the record panel
  bool PanelPasswordMasked = true;
  std::vector<std::string> CategoryFilterItems;  // "None", then the categories in use
  std::vector<std::string> PanelCategoryItems;   // the categories in use
  std::vector<std::string> PickListItems;        // "WEB", "EMail", then the categories in use
  bool CategoryBoxVisible = false;
  bool NextEnabled = false, FilterSearchEnabled = false;
  std::string FilterLabel = "...";

  void AddRecordButtonClick();
  void SaveButtonClick();
  void DeleteRecordButtonClick();
  void SaveMemoButtonClick();
  void TogglePasswordClick();
  void XDBGrid1IndicatorClick(bool alt);
  void XDBGrid1CellClick(const std::string& fieldName, bool alt);
  // Leaving a grid column (by the field it shows).
  void XDBGrid1ColExit(const std::string& fieldName);
  void XDBGrid1TitleClick(const std::string& fieldName);
  // Leaving the panel's "Date Set" (8) or "Date Reset" (9) box.
  void DBEdit8Exit();
  void DBEdit9Exit();
  void Label33Click();
  void CloseEditPanelClick() { PanelVisible = false; }
  // The Sort menus: 0 service, 1 set date, 2 set date newest first, 3 user, 4 none, 5 category.
  void SortMenuClick(int code);
  void ApplySortOrder();
  // The View menu: 1, 4 or 12 lines per row.
  void ViewMenuClick(int lines);
  void RefreshCategoryLists();
  // Stores `text` in a text field of the current record after checking its
  // size (a value is never cut silently); false with a message when too long.
  bool SetFieldText(const std::string& fieldName, const std::string& text);
  // An edit in the grid: row (0-based, in the list's order), field, text
  // (dates in the short date format or YYYY-MM-DD). False with a message
  // when the text does not fit the field.
  bool EditCell(int row, const std::string& fieldName, const std::string& text);
  // Moves the current record to a row of the list (0-based).
  void GoToRow(int row);
  // DaysReset as used for dates: limited to 0..3650.
  int DaysResetDays() const;

  // ---- search and filters ----
  void GoFindItemButtonClick(const std::string& findText);
  void nFindItemNextButtonClick();
  void FilterSearchButtonClick(const std::string& findText);
  void FilterCatButtonClick() { CategoryBoxVisible = !CategoryBoxVisible; }
  void CancelFilterButonClick() { CategoryBoxVisible = false; }
  // A choice in the category filter box (an index into CategoryFilterItems).
  void CMB1Change(int index);
  void ApplyCategoryFilter();
  void BitBtn2Click();
  // The filter texts the list uses (exact; quotes doubled).
  static std::string SearchFilterText(const std::string& findText);
  static std::string CategoryFilterText(const std::string& category);

  // ---- age views ----
  // days: 30, 60 or 90; reset: the planned-change views.
  void AgeViewClick(int days, bool reset);

  // ---- password generator and pictures ----
  // Generate 8/12/16/24: new passwords for the first ten rows whose keep
  // flag for that length is not set.
  void Generate8PWSClick(int length, bool allowSymbols, bool allowNumbers);
  // "8", "12", "16", "24" or "" for a password not made by the generator;
  // leaves QVT on the row that has it.
  std::string FindGeneratedLength(const std::string& password);
  // A click on the picture of `length` in row `row` (1-based) of the
  // selection panel: the record takes that password, the row is dated.
  void DBImageClick(int length, int row);
  static const char* PictureField(int length);
  static const char* GeneratedField(int length);

  // ---- maintenance (Admin tab) ----
  // The name of backup n beside `store`: "BKn" before the file name's extension.
  static std::string BackupName(const std::string& store, int n);
  bool AutoBackupButtonClick();
  bool CompactRepairDatabaseClick(bool showLog = false);

  // Runs `f`; an engine error is shown and answered false, leaving a usable
  // file open.
  bool Guard(const std::function<void()>& f);

  // ---- clipboard, health, import, export (KeyLedgerExtras.cpp) ----
  TClipboardGuard Clipboard;
  int ClipboardSeconds = kDefaultClipboardSeconds;
  // The current record's password ("" without one).
  TSecret CurrentPassword();
  // Every record of the store, checked (the list's filter does not apply).
  THealthReport PasswordHealth();
  // The list shows only the records with a problem; false (with a message)
  // when there are none.
  bool HealthViewClick();
  // While the health view is shown: the problems of a record ("" for none).
  std::string HealthProblems(const std::string& service, const std::string& userName) const;
  // Marks the plan's records that the store (or an earlier row) already
  // holds: same service, user name and password.
  void MarkDuplicates(TImportPlan& plan);
  // Adds the plan's new records in one transaction: all or none. The count
  // added, or -1 (the message was shown).
  int ImportRecords(const TImportPlan& plan);
  // Every record to a new CSV file (never over an existing one), once the
  // program password was typed again. False when refused or failed.
  bool ExportAllClick(const std::string& path);

  // ---- one-time codes (KeyLedgerOneTimeCodes.cpp) ----
  struct TOneTimeCode {
    std::string Code;  // empty when the key URI is malformed
    int SecondsLeft = 0;
    std::string Error;  // why there is no code
  };
  // The current record's code at the platform's time, or at `unixSeconds`;
  // nullopt when its Description holds no otpauth:// URI.
  std::optional<TOneTimeCode> CurrentOneTimeCode();
  std::optional<TOneTimeCode> OneTimeCodeAt(int64_t unixSeconds);
  // Puts the current code on the clipboard, cleared like a password; false
  // (with a message) without a code.
  bool CopyOneTimeCode();

 private:
  std::string Join(const std::string& folder, const std::string& name) const;
  // The admin file's path in the program folder.
  std::string AdminFile() const { return Join(State.ProgramFolder, kVaultFileName); }
  // The password dialog with PromptText; sets EnteredPassword and PromptResult.
  bool AskPassword();
  // Points PWTab at a file with a password and connects.
  void Connect(const std::string& file, const TSecret& password);
  // Connects, asking again (up to kPasswordTries in all) while the password is wrong.
  void ConnectAsking(const std::string& file, TSecret& password, bool askFirst);
  void Disconnect();
  void OpenAdminRecord();
  void LoadPasswordsFromRecord();
  // A password change re-keys copies of the vault's files under these names
  // and then puts them in place, the admin file's first.
  static std::string PendingName(const std::string& file);
  // Start-up, once the admin record is read: a change whose admin copy was
  // switched in gets its store switched too; one that was not is dropped.
  void FinishPendingChange();
  // Removes the copies of a change (the store's first, the admin file's last).
  void DiscardPendingChange(const std::string& store);
  // Re-encrypts `file` from one password to another; Abort in the wait
  // window leaves it as it was and throws.
  void Rekey(const std::string& file, const TSecret& from, const TSecret& to);
  // The engine's wait window over one rebuild of PWTab for as long as it
  // lives (the vault's database is silent and would show none); Abort makes
  // the rebuild answer false.
  class TRebuildProgress;
  void OpenStore();
  void ImportPictures();
  void PostPendingEdits();
  void End() { ended_ = true; }

  void SetDateCycle(const char* fromField, int days);
  bool Find(bool fromNext, bool withCategory);

  // Takes the vault folder's lock unless held; false (message shown) when
  // another PassVLT kept it.
  bool TakeVaultLock();

  TVaultUI& ui_;
  TVaultPlatform& platform_;
  bool ended_ = false;
  std::unique_ptr<TVaultLock> vaultLock_;
  // The filter in force holds a category term (Add takes its category).
  bool categoryFiltered_ = false;
  orb::TORBTable CatFil;
  // A password known already (first run), used instead of asking once.
  std::optional<TSecret> knownPassword_;
  // The health view's filter and each record's problems (service \x1f user).
  std::string healthFilter_;
  std::map<std::string, std::string> healthProblems_;
};

// Leading and trailing blanks removed.
std::string Trimmed(const std::string& s);
// Why a new program / data password pair cannot be used ("" when it can):
// an empty program password (it would leave the vault unencrypted) or an
// over-long one.
std::string CheckNewPasswords(const std::string& programPassword, const std::string& dataPassword);

}  // namespace passvlt
