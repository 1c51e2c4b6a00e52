// Engine sessions: the database handle of one connection (TORBLocalSession)
// and the process-wide registry that lets every connection to one file share
// one database data object.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orb/ORBPassword.h"

namespace orb {

class TORBDatabaseData;

// The process-wide session lock: database look-up, open and create run under it.
std::recursive_mutex& ORBSessionLock();

struct TORBSessionNamedObjectSequenceValue {
  int32_t ObjectID = -1;
  std::string Name;
  int64_t LastValue = 0;
};

class TORBLocalSession {
 public:
  TORBLocalSession() = default;
  ~TORBLocalSession();
  TORBLocalSession(const TORBLocalSession&) = delete;
  TORBLocalSession& operator=(const TORBLocalSession&) = delete;

  // "MEMORY" and "TEMP" select the process's in-memory and temporary databases.
  std::string DatabaseName;
  std::string FileName;
  // Multi-user connections of differently named session groups keep
  // separate database data objects, as separate processes would.
  std::string SessionName;
  bool ReadOnly = false;
  bool Exclusive = false;
  bool MultiUser = false;
  int32_t MaxConnections = 500;
  uint16_t PageSize = 4096;
  int32_t ExtentPageCount = 8;
  TORBPassword Password;

  bool IsMemory() const;
  bool IsTemporary() const;
  bool IsConnected() const { return data_ != nullptr; }
  // Connects to the shared database data of the file (opening it on first
  // use: password check, a session number) or disconnects (rolling back an
  // open transaction; the last connection closes the file).
  void SetConnected(bool on);
  bool IsRebuilding() const;
  // The open file was not closed correctly last time (or is of an old format).
  bool NeedsRepair() const;
  // Pages this session changed in its open transaction.
  size_t DirtyPages() const;
  void SetRebuilding(bool on);
  // A new empty database file with these settings; "Cannot create database.
  // Database is already open" while the process has it open.
  void CreateDatabase();
  std::vector<std::string> GetTableNames();
  bool TableExists(const std::string& name);
  bool InTransaction() const { return inTransaction_; }
  void StartTransaction();
  void Commit(bool flush = true);
  void Rollback();
  int32_t GetNextObjectId();

  // The session number within the database (page ownership, locks).
  int32_t SessionNumber() const { return session_; }
  // "Pointer is nil" when not connected.
  TORBDatabaseData& Data() const;

  void SetSequenceValue(const TORBSessionNamedObjectSequenceValue& entry);
  const TORBSessionNamedObjectSequenceValue* FindSequenceValue(const std::string& name) const;
  const TORBSessionNamedObjectSequenceValue* FindSequenceValue(int32_t id) const;
  void RemoveSequenceValue(int32_t id);

  // One shared database data object with its users (the registry's entry).
  struct Entry;

 private:
  std::shared_ptr<Entry> entry_;
  TORBDatabaseData* data_ = nullptr;
  int32_t session_ = -1;
  bool inTransaction_ = false;
  std::vector<TORBSessionNamedObjectSequenceValue> sequences_;
};

}  // namespace orb
