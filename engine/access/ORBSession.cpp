// Engine sessions and the process-wide registry of shared database data.
#include "access/ORBSession.h"

#include <sys/stat.h>

#include <algorithm>

#include "orb/ORBExcept.h"
#include "orb/ORBText.h"
#include "tables/ORBDatabaseData.h"
#include "tables/ORBMetaData.h"
#include "tables/ORBProcessTableData.h"
#include "storage/ORBKeyDerivation.h"

namespace orb {

// One registry record per open database, shared through shared_ptr by every session connected to
// it.
struct TORBLocalSession::Entry {
  std::string Key;
  // Owned here; resetting it when the last disk user leaves closes the file.
  std::unique_ptr<TORBDatabaseData> Data;
  // The file's cipher and derivation, and a keyed hash of the password a
  // further connection must present (the text itself is not kept).
  TORBPassword Password;
  // Compared on each later connection to a disk file; the password text is wiped once this is
  // computed.
  TORBPasswordTag Tag{};
  // Counts connected sessions; the entry is erased when it drops to zero, but only for disk files.
  int Users = 0;
  // Kept on the shared entry, so every session of the same file sees the flag one of them sets.
  bool Rebuilding = false;
  bool Disk = false;
};

namespace {

// Guards List() and is held for the whole of a connect, disconnect or create, so no session can
// register between a look-up and the insert that follows it.
std::mutex g_listLock;
std::vector<std::shared_ptr<TORBLocalSession::Entry>>& List() {
  // Allocated once and never freed, so sessions destroyed during static teardown still find the
  // registry.
  static auto* list = new std::vector<std::shared_ptr<TORBLocalSession::Entry>>;
  return *list;
}

bool IsName(const std::string& a, const char* b) { return SameName(a, b); }

// Names compared without regard to ASCII case (session names, database names).
std::string Folded(const std::string& s) {
  std::string out = s;
  // Only ASCII letters change: "main" and "Main" both give "MAIN"; other bytes stay as they are.
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

}  // namespace

std::recursive_mutex& ORBSessionLock() {
  static auto* lock = new std::recursive_mutex;
  return *lock;
}

TORBLocalSession::~TORBLocalSession() {
  try {
    SetConnected(false);
  } catch (...) {
    // A destructor cannot report; what was not committed is rolled back.
  }
}

bool TORBLocalSession::IsMemory() const { return IsName(DatabaseName, "MEMORY"); }
bool TORBLocalSession::IsTemporary() const { return IsName(DatabaseName, "TEMP"); }

// The registry key: the file's identity (device and inode, so two spellings of
// one path meet and a file replaced underneath is a new one) and, for
// multi-user connections, the session group.
static std::string KeyOf(const TORBLocalSession& s) {
  if (s.IsMemory()) return "MEMORY";
  if (s.IsTemporary()) return "TEMP";
  struct stat st {};
  if (s.FileName.empty() || ::stat(s.FileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw EORBException::Fmt(32001, "Database file '%s' does not exist", s.FileName);
  // For example device 2049 and inode 131 give "2049:131", and a multi-user session in group
  // "main" gives "2049:131|MAIN".
  std::string key = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  if (s.MultiUser) key += "|" + Folded(s.SessionName);
  return key;
}

void TORBLocalSession::SetConnected(bool on) {
  if (on == IsConnected()) return;
  std::lock_guard<std::mutex> g(g_listLock);
  auto& list = List();
  if (on) {
    const std::string key = KeyOf(*this);
    // A linear scan; the key decides whether this connection joins existing data or opens it.
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e->Key == key; });
    std::shared_ptr<Entry> e;
    if (it == list.end()) {
      e = std::make_shared<Entry>();
      e->Key = key;
      if (IsMemory()) {
        e->Data = std::make_unique<TORBMemoryDatabaseData>();
      } else if (IsTemporary()) {
        e->Data = std::make_unique<TORBTemporaryDatabaseData>();
      } else {
        e->Data = std::make_unique<TORBDiskDatabaseData>(FileName, Password, ReadOnly, MultiUser);
        e->Disk = true;
      }
      e->Password = Password;
      e->Tag = PasswordTag(Password.Password);
      WipeBytes(e->Password.Password.data(), e->Password.Password.size());
      e->Password.Password.clear();
      if (e->Disk)
        if (auto* disk = dynamic_cast<TORBDiskDatabaseData*>(e->Data.get())) {
          // The file says which cipher and derivation it uses, whatever the caller assumed.
          e->Password.CipherID = disk->PageManager().Password().CipherID;
          e->Password.Kdf = disk->PageManager().Password().Kdf;
        }
      list.push_back(e);
    } else {
      e = *it;
      // Another connection opened the file: the same password or none.
      if (e->Disk && e->Tag != PasswordTag({}) && e->Tag != PasswordTag(Password.Password))
        throw EORBException("Database password is invalid.", 32002);
    }
    // Done before Users is raised, so if it throws the session stays unconnected and the count is
    // not bumped.
    const int32_t session = e->Data->ConnectSession();
    e->Users++;
    entry_ = e;
    data_ = e->Data.get();
    session_ = session;
    // The mode comes from the shared data, which the first connection set, not from this session's
    // own setting.
    ReadOnly = data_->ReadOnly();
    if (e->Disk) {
      // The key exists now: this session keeps the settings, not the text.
      WipeBytes(Password.Password.data(), Password.Password.size());
      // The session now holds the file's cipher and key derivation with an empty password text.
      Password = e->Password;
    }
    return;
  }
  // Disconnect.
  std::shared_ptr<Entry> e = std::move(entry_);
  // The session's fields are cleared first, so it reads as disconnected even if the calls below
  // throw.
  TORBDatabaseData* data = data_;
  data_ = nullptr;
  const int32_t session = session_;
  session_ = -1;
  inTransaction_ = false;
  sequences_.clear();
  {
    // Disconnecting and ending the transaction run under the data's access lock for this session
    // number.
    std::unique_lock<std::recursive_mutex> g = data->EnterAccess(session);
    data->DisconnectSession(session);
    data->EndTransaction(session);
  }
  // Memory and temporary entries stay in the registry with their data after the last user leaves.
  if (--e->Users == 0 && e->Disk) {
    list.erase(std::remove(list.begin(), list.end(), e), list.end());
    // The local shared_ptr keeps the entry alive until this function returns, even after it leaves
    // the list.
    e->Data.reset();
  }
}

bool TORBLocalSession::IsRebuilding() const { return entry_ && entry_->Rebuilding; }

bool TORBLocalSession::NeedsRepair() const { return data_ && data_->NeedsRepair(); }

// Zero when not connected.
size_t TORBLocalSession::DirtyPages() const { return data_ ? data_->DirtyPages(session_) : 0; }

void TORBLocalSession::SetRebuilding(bool on) {
  if (entry_) entry_->Rebuilding = on;
}

void TORBLocalSession::CreateDatabase() {
  if (IsMemory() || IsTemporary()) return;
  std::lock_guard<std::mutex> g(g_listLock);
  struct stat st {};
  // A missing file has no registry entry to clash with, so the check is skipped.
  if (::stat(FileName.c_str(), &st) == 0) {
    const std::string prefix = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    // A key matches only as the prefix alone or followed by '|' and a group name, so "2049:13"
    // does not match "2049:131".
    for (const auto& e : List())
      if (e->Key.compare(0, prefix.size(), prefix) == 0 &&
          (e->Key.size() == prefix.size() || e->Key[prefix.size()] == '|'))
        throw EORBException("Cannot create database. Database is already open", 32003);
  }
  TORBDiskDatabaseData::CreateDatabase(FileName, Password, PageSize);
}

TORBDatabaseData& TORBLocalSession::Data() const {
  if (!data_) throw EORBException("Pointer is nil", 32004);
  return *data_;
}

std::vector<std::string> TORBLocalSession::GetTableNames() {
  TORBDatabaseData& d = Data();
  std::unique_lock<std::recursive_mutex> g = d.EnterAccess(session_);
  return d.TableNames();
}

bool TORBLocalSession::TableExists(const std::string& name) {
  TORBDatabaseData& d = Data();
  std::unique_lock<std::recursive_mutex> g = d.EnterAccess(session_);
  return d.TableExists(name);
}

void TORBLocalSession::StartTransaction() {
  TORBDatabaseData& d = Data();
  if (inTransaction_) throw EORBException("Database already in transaction", 32005);
  d.BeginTransaction(session_);
  // Set only once BeginTransaction has returned, so a failing begin leaves the session outside a
  // transaction.
  inTransaction_ = true;
}

void TORBLocalSession::Commit(bool) {
  TORBDatabaseData& d = Data();
  if (!inTransaction_) throw EORBException("Database is not in transaction. Cannot perform operation", 32006);
  // Every commit flushes: a commit that is not durable is not one.
  std::unique_lock<std::recursive_mutex> g = d.EnterAccess(session_);
  d.Commit(session_);
  // Cleared only after the data's commit succeeds; a failing commit leaves the session in its
  // transaction, so it can roll back.
  inTransaction_ = false;
  d.EndTransaction(session_);
}

void TORBLocalSession::Rollback() {
  TORBDatabaseData& d = Data();
  if (!inTransaction_) throw EORBException("Database is not in transaction. Cannot perform operation", 32007);
  std::unique_lock<std::recursive_mutex> g = d.EnterAccess(session_);
  inTransaction_ = false;
  d.EndTransaction(session_);
  d.Rollback(session_);
}

int32_t TORBLocalSession::GetNextObjectId() {
  TORBDatabaseData& d = Data();
  std::unique_lock<std::recursive_mutex> g = d.EnterAccess(session_);
  return d.NextObjectID();
}

void TORBLocalSession::SetSequenceValue(const TORBSessionNamedObjectSequenceValue& entry) {
  // Matches by ObjectID when the entry has one, otherwise by name, so each object keeps one value;
  // unmatched entries are appended.
  for (auto& s : sequences_)
    if ((entry.ObjectID != -1 && s.ObjectID == entry.ObjectID) ||
        (entry.ObjectID == -1 && SameName(s.Name, entry.Name))) {
      s = entry;
      return;
    }
  sequences_.push_back(entry);
}

const TORBSessionNamedObjectSequenceValue* TORBLocalSession::FindSequenceValue(const std::string& name) const {
  // Returned pointers point into sequences_ and stay valid only until the next append or
  // RemoveSequenceValue.
  for (const auto& s : sequences_)
    if (SameName(s.Name, name)) return &s;
  return nullptr;
}

const TORBSessionNamedObjectSequenceValue* TORBLocalSession::FindSequenceValue(int32_t id) const {
  for (const auto& s : sequences_)
    if (s.ObjectID == id) return &s;
  return nullptr;
}

void TORBLocalSession::RemoveSequenceValue(int32_t id) {
  // Removes every entry with that ObjectID.
  sequences_.erase(std::remove_if(sequences_.begin(), sequences_.end(), [&](const auto& s) { return s.ObjectID == id; }),
                   sequences_.end());
}

}  // namespace orb
