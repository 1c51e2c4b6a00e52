// The database and session components: TORBDatabase (one database file, or
// the "MEMORY" / "TEMP" database) and TORBSession (a named group of database
// components, found by the datasets through their SessionName).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orb/ORBPassword.h"

namespace orb {

class TORBLocalSession;
class TORBSession;

// What a database component needs of the datasets that hold it.
class TORBDatabaseClient {
 public:
  virtual ~TORBDatabaseClient() = default;
  virtual void CloseDataSet() = 0;
  virtual bool IsQuery() const { return false; }
};

class TORBDatabase {
 public:
  // In the given session; null = the default session.
  explicit TORBDatabase(TORBSession* session = nullptr);
  ~TORBDatabase();
  TORBDatabase(const TORBDatabase&) = delete;
  TORBDatabase& operator=(const TORBDatabase&) = delete;

  static constexpr const char* CurrentVersion = "5.13 ";

  bool Connected() const;
  void SetConnected(bool on);
  const std::string& DatabaseFileName() const { return fileName_; }
  // A new file name closes the database first.
  void SetDatabaseFileName(const std::string& name);
  const std::string& DatabaseName() const { return databaseName_; }
  void SetDatabaseName(const std::string& name);
  const std::string& SessionName() const;
  void SetSessionName(const std::string& name);
  TORBSession& Session() const { return *session_; }
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool on) { readOnly_ = on; }
  bool KeepConnection() const { return keepConnection_; }
  // Off while no dataset holds the database closes it.
  void SetKeepConnection(bool on);
  int32_t MaxConnections() const { return maxConnections_; }
  void SetMaxConnections(int32_t n) { maxConnections_ = n; }

  // Plain settings, read when the database opens.
  bool Exclusive = false;
  bool MultiUser = false;
  // Never ask: no password prompt, no repair question, no wait window.
  bool SilentMode = false;
  bool DisableTempFiles = false;
  std::string Password;
  uint8_t CipherID = 0;
  // How a new file's key is derived from Password (CreateDatabase); after
  // Open, the open file's own setting.
  TORBKdfSetting Kdf;
  uint16_t PageSize = 4096;
  int32_t ExtentPageCount = 8;
  // Created by a session for a dataset that named no database component.
  bool Temporary = false;

  // Asked when the password is wrong: set Continue to retry with Password.
  std::function<void(TORBDatabase&, bool& Continue)> OnPassword;
  std::function<void(TORBDatabase&, bool& DoRepair)> OnNeedRepair;
  std::function<void(TORBDatabase&)> BeforeRepair, AfterRepair, BeforeChangePassword, AfterChangePassword;
  std::function<void(TORBDatabase&, int PercentDone, bool& Continue)> OnRepairProgress, OnChangePasswordProgress;

  void Open();
  void Close();
  // Queries first, then the other datasets from the last attached.
  void CloseDataSets();
  // Opens the database when closed; it stays open.
  bool TableExists(const std::string& name);
  // Opens and closes around the call when closed; errors give an empty list.
  std::vector<std::string> GetTableNames();
  // An empty database file with these settings.
  void CreateDatabase();
  // The key derivation a file's header records, read without its password
  // (RIPEMD for a file without one).
  static TORBKdfSetting FileKdf(const std::string& fileName);
  // Rebuilds the closed database into a new file (DatabaseFileName + ".tmp")
  // and puts it in place of the old one in one step; the old file stays as
  // it was unless the whole rebuild succeeded. Damaged rows are logged and
  // skipped. False (with the log) when stopped through Continue.
  bool RepairDatabase(std::string& log);
  // The same under a new password (and cipher); any failure raises, with
  // the log, and keeps the old file.
  // Without a setting the file keeps its key derivation; with one it moves
  // to it (either way).
  void ChangePassword(const std::string& newPassword, std::string& log);
  void ChangePassword(const std::string& newPassword, const TORBKdfSetting& kdf, std::string& log);
  void ReEncryptDatabase(const std::string& newPassword, uint8_t cipherID, std::string& log);
  void ReEncryptDatabase(const std::string& newPassword, uint8_t cipherID, const TORBKdfSetting& kdf,
                         std::string& log);
  void StartTransaction();
  void Commit();
  void Rollback();
  bool InTransaction() const;

  // The engine session of the open database (for the dataset components).
  TORBLocalSession& Handle();
  void AttachClient(TORBDatabaseClient* client);
  void DetachClient(TORBDatabaseClient* client);
  // Datasets holding the database open.
  int UseCount = 0;

 private:
  void CheckClosed() const;
  void Connect();
  // Asks whether to repair a file that was not closed correctly, and does it.
  void OfferRepair();
  // kdf null: the new file keeps the source's derivation.
  bool Rebuild(const std::string& password, uint8_t cipherID, const TORBKdfSetting* kdf, bool repair,
               std::string& log);

  TORBSession* session_;
  std::string fileName_, databaseName_;
  bool readOnly_ = false;
  bool keepConnection_ = true;
  bool repairing_ = false;
  int32_t maxConnections_ = 500;
  std::unique_ptr<TORBLocalSession> handle_;
  std::vector<TORBDatabaseClient*> clients_;
};

class TORBSession {
 public:
  // Joins the process's session list; an empty name is allowed until activation.
  explicit TORBSession(const std::string& name = "");
  ~TORBSession();
  TORBSession(const TORBSession&) = delete;
  TORBSession& operator=(const TORBSession&) = delete;

  bool Active() const { return active_; }
  // Off: temporary databases are freed, the others closed.
  void SetActive(bool on);
  const std::string& SessionName() const { return name_; }
  void SetSessionName(const std::string& name);
  bool KeepConnections = true;
  std::function<void(TORBSession&)> OnStartup;

  // The database component named `name` (letter case ignored).
  TORBDatabase* FindDatabase(const std::string& name) const;
  // Finds the database, or creates a temporary one of that name, opens it
  // and counts one more user.
  TORBDatabase& OpenDatabase(const std::string& name);
  // One user less; an unused temporary database goes unless KeepConnections.
  void CloseDatabase(TORBDatabase& database);
  const std::vector<TORBDatabase*>& Databases() const { return databases_; }

  void AddDatabase(TORBDatabase* database);
  void RemoveDatabase(TORBDatabase* database);
  // The process-wide session lock, taken around look-ups, opens and creates.
  std::recursive_mutex& Lock() const;

 private:
  std::string name_;
  bool active_ = false;
  std::vector<TORBDatabase*> databases_;
  std::vector<std::unique_ptr<TORBDatabase>> temporary_;
};

// The default session, named "Default".
TORBSession& DefaultSession();
// The session of this name; an empty name is the default session. Letter case is ignored.
TORBSession* FindSession(const std::string& name);
// As FindSession; "Invalid session name '%s'" when there is none.
TORBSession& GetSession(const std::string& name);

}  // namespace orb
