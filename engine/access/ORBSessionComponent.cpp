// TORBSession and the process's session list: named groups of database
// components, the default session, databases created on demand.
#include <algorithm>
#include <mutex>

#include "access/ORBSession.h"
#include "orb/ORBDatabase.h"
#include "orb/ORBExcept.h"
#include "tables/ORBMetaData.h"

namespace orb {

namespace {

struct SessionList {
  std::recursive_mutex lock;
  std::vector<TORBSession*> sessions;
};

SessionList& List() {
  // Never freed, so sessions destroyed during static teardown can still unregister.
  static SessionList* list = new SessionList;  // outlives every static session
  return *list;
}

}  // namespace

TORBSession& DefaultSession() {
  // Created on first use; its constructor registers it in the list like any other session.
  static TORBSession* session = new TORBSession("Default");
  return *session;
}

TORBSession* FindSession(const std::string& name) {
  if (name.empty()) return &DefaultSession();
  SessionList& l = List();
  std::lock_guard<std::recursive_mutex> g(l.lock);
  // DefaultSession() may construct the default session here, whose constructor takes this lock
  // again; the recursive mutex allows it.
  if (SameName(name, "Default")) return &DefaultSession();
  for (TORBSession* s : l.sessions)
    if (SameName(s->SessionName(), name)) return s;
  return nullptr;
}

TORBSession& GetSession(const std::string& name) {
  if (TORBSession* s = FindSession(name)) return *s;
  throw EORBDatabaseError("Invalid session name '" + name + "'");
}

TORBSession::TORBSession(const std::string& name) {
  SessionList& l = List();
  std::lock_guard<std::recursive_mutex> g(l.lock);
  // An empty name is never checked for duplicates; other names clash without regard to case.
  if (!name.empty())
    for (TORBSession* s : l.sessions)
      if (SameName(s->name_, name)) throw EORBDatabaseError("Duplicate session name '" + name + "'");
  name_ = name;
  l.sessions.push_back(this);
}

TORBSession::~TORBSession() {
  try {
    SetActive(false);
  } catch (...) {
  }
  // Database components outliving their session move to the default one.
  for (TORBDatabase* d : std::vector<TORBDatabase*>(databases_))
    if (this != &DefaultSession()) d->SetSessionName("");
  SessionList& l = List();
  std::lock_guard<std::recursive_mutex> g(l.lock);
  l.sessions.erase(std::remove(l.sessions.begin(), l.sessions.end(), this), l.sessions.end());
}

std::recursive_mutex& TORBSession::Lock() const { return ORBSessionLock(); }

void TORBSession::SetActive(bool on) {
  if (on == active_) return;
  std::lock_guard<std::recursive_mutex> g(Lock());
  if (on) {
    // Runs before the name check, so a handler can still supply the name.
    if (OnStartup) OnStartup(*this);
    if (name_.empty()) throw EORBDatabaseError("Session name missing");
    // Activating any named session activates the default one first.
    if (this != &DefaultSession()) DefaultSession().SetActive(true);
    active_ = true;
    return;
  }
  active_ = false;
  // Destroys every component this session created on demand.
  temporary_.clear();
  for (TORBDatabase* d : std::vector<TORBDatabase*>(databases_)) d->Close();
}

void TORBSession::SetSessionName(const std::string& name) {
  if (name == name_) return;
  // Renaming is allowed only while inactive; a name equal to the current one returns before this
  // check.
  if (active_) throw EORBDatabaseError("Cannot perform this operation on an active session");
  SessionList& l = List();
  std::lock_guard<std::recursive_mutex> g(l.lock);
  for (TORBSession* s : l.sessions)
    if (s != this && SameName(s->name_, name)) throw EORBDatabaseError("Duplicate session name '" + name + "'");
  name_ = name;
}

TORBDatabase* TORBSession::FindDatabase(const std::string& name) const {
  for (TORBDatabase* d : databases_)
    if (SameName(d->DatabaseName(), name) && (!name.empty() || d->Temporary)) return d;
  return nullptr;
}

TORBDatabase& TORBSession::OpenDatabase(const std::string& name) {
  std::lock_guard<std::recursive_mutex> g(Lock());
  SetActive(true);
  TORBDatabase* d = FindDatabase(name);
  if (!d) {
    auto made = std::make_unique<TORBDatabase>(this);
    made->Temporary = true;
    made->SetDatabaseName(name);
    made->SetKeepConnection(KeepConnections);
    made->SilentMode = true;
    // If Open throws, the unique_ptr frees the new component, which was never added to temporary_.
    made->Open();  // a failure frees the new component on the way out
    d = made.get();
    temporary_.push_back(std::move(made));
  } else {
    d->Open();
  }
  // Raised only after a successful Open; CloseDatabase lowers it again.
  ++d->UseCount;
  return *d;
}

void TORBSession::CloseDatabase(TORBDatabase& database) {
  std::lock_guard<std::recursive_mutex> g(Lock());
  // Never goes below zero, so an extra close is harmless.
  if (database.UseCount > 0) --database.UseCount;
  // Stays open while still in use or when asked to keep its connection.
  if (database.UseCount > 0 || database.KeepConnection()) return;
  if (database.Temporary) {
    // Components created on demand are destroyed; components added by the caller are only closed.
    temporary_.erase(std::remove_if(temporary_.begin(), temporary_.end(),
                                    [&](const auto& t) { return t.get() == &database; }),
                     temporary_.end());
  } else {
    database.Close();
  }
}

void TORBSession::AddDatabase(TORBDatabase* database) {
  // A component is registered at most once.
  if (std::find(databases_.begin(), databases_.end(), database) == databases_.end()) databases_.push_back(database);
}

void TORBSession::RemoveDatabase(TORBDatabase* database) {
  databases_.erase(std::remove(databases_.begin(), databases_.end(), database), databases_.end());
}

}  // namespace orb
