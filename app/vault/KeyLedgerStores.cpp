// Where the records live: new data stores, choosing a store, and saving the
// admin record with a new location.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "KeyLedger.h"
#include "VaultUtil.h"
#include "orb/ORBExcept.h"
#include "orb/ORBFiles.h"

using namespace orb;
namespace fs = std::filesystem;

namespace passvlt {

bool TKeyLedger::CreateStoreFolder(const std::string& path) {
  std::error_code ec;
  if (fs::exists(path, ec) && !fs::is_directory(path, ec)) {
    ui_.ShowMessage("Can not create folder.");
    return false;
  }
  fs::create_directories(path, ec);
  return true;
}

void TKeyLedger::CopyStoreFile(const std::string& destinationFolder, const std::string& sourceFolder,
                               const std::string& name) {
  const std::string destination = (fs::path(destinationFolder) / name).string();
  const std::string source = (fs::path(sourceFolder) / name).string();
  if (fs::exists(destination)) throw std::runtime_error("A data store already exists at " + destination);
  Disconnect();
  const std::string part = destination + ".part";
  try {
    // The store is made whole under a private name and only then given its
    // own: a crash leaves a part file, never a half-made store.
    for (const std::string& f : {part + ".tmp-journal", part + ".tmp", part + "-journal", part}) ORBRemoveFile(f);
    ORBCopyFile(source, part);
    // The copy is a store, not an admin file: no program password and no
    // control answer in it, and the data password as its key.
    Connect(part, State.AdminPassword);
    lcAdminD.Open();
    lcAdminD.Edit();
    lcAdminD.FieldByName("adPassword").Clear();
    lcAdminD.FieldByName("EDBPassword").Clear();
    lcAdminD.FieldByName("PW1").SetAsString(State.DataPassword.View());
    lcAdminD.Post();
    lcAdminD.Close();
    Disconnect();
    // Re-keyed even under the same password: the store gets a salt of its own
    // (and the stretched key, when the admin file still has the old digest).
    Rekey(part, State.AdminPassword, State.DataPassword);
    // link() refuses to replace: a store that appeared meanwhile is kept.
    if (::link(part.c_str(), destination.c_str()) != 0)
      throw std::runtime_error("Cannot create the data store " + destination + ": " + std::strerror(errno));
    ORBRemoveFile(part);  // also makes the new name durable
  } catch (...) {
    Disconnect();
    std::error_code ec;
    fs::remove(part, ec);
    throw;
  }
  Connect(AdminFile(), State.AdminPassword);
  lcAdminD.Open();
}

bool TKeyLedger::CreateNewDataStoreHereClick(const std::string& currentFolder, const std::string& name) {
  if (name.find_first_of("',.;:|\\*%&#@?") != std::string::npos) {
    ui_.ShowMessage("The folder name you entered can not be used.  Please try again.");
    return false;
  }
  if (name.size() < 2) {
    ui_.ShowMessage("Not a valid folder name");
    return false;
  }
  const std::string folder = (fs::path(currentFolder) / name).string();
  const std::string store = (fs::path(folder) / kVaultFileName).string();
  State.BrowseResult = folder;
  if (!IsFile(AdminFile())) {
    ui_.ShowMessage("The file \"DOZivevD.orb\" can not be found in your PassVLT program folder. Process terminated.");
    return false;
  }
  if (store.size() > static_cast<size_t>(kLocationSize)) {
    ui_.ShowMessage("The location " + store + " is longer than " + std::to_string(kLocationSize) +
                    " characters. Choose a shorter folder.");
    return false;
  }
  if (fs::exists(store)) {
    ui_.ShowMessage("A data store already exists in " + folder +
                    ".  Choose it with Select, or enter another folder name.");
    return false;
  }
  if (!CreateStoreFolder(folder)) {
    ui_.ShowMessage("Can not create " + folder + " folder.");
    return false;
  }
  bool ok = Guard([&] {
    CopyStoreFile(folder, State.ProgramFolder, kVaultFileName);
    State.DataStorePath = store;
    Connect(AdminFile(), State.AdminPassword);
    lcAdminD.Open();
    lcAdminD.Edit();
    lcAdminD.FieldByName("EDBLocation").SetAsString(store);
    lcAdminD.Post();
    State.BrowseResult = store;
    Disconnect();
  });
  if (!ok) return false;
  ui_.ShowMessage("A new datastore has been created: " + store + "\r\n" +
                  "The password and passphrase for the new datastore are the same as your current access settings.");
  return true;
}

void TKeyLedger::SelectFileButtonClick(const std::string& currentFolder, const std::string& fileNameBox) {
  State.BrowseResult = (fs::path(currentFolder) / fileNameBox).string();
}

bool TKeyLedger::AdoptLocation(const std::string& location) {
  if (location.size() > static_cast<size_t>(kLocationSize)) {
    ui_.ShowMessage("A location can be at most " + std::to_string(kLocationSize) + " characters long.");
    return false;
  }
  const std::string admin = AdminFile();
  if (!IsFile(location)) {
    ui_.ShowMessage("Data store not found: " + location);
    return false;
  }
  if (SameFile(location, admin)) {
    ui_.ShowMessage("Incorrect E-DATABASE LOCATION. DOZivevD.orb file not at: " + location +
                    " or attempting to locate in work folder.");
    return false;
  }
  const bool changed = !SameFile(location, State.DataStorePath);
  TSecret password = State.DataPassword;
  if (changed) {
    // Only a store whose password opens it is taken.
    State.PromptText = "Change data store:  password for: " + location;
    Disconnect();
    try {
      ConnectAsking(location, password, false);
    } catch (...) {
      Disconnect();
      Connect(admin, State.AdminPassword);
      lcAdminD.Open();
      throw;
    }
    Disconnect();
    Connect(admin, State.AdminPassword);
    lcAdminD.Open();
  }
  if (lcAdminD.State() != dsEdit) lcAdminD.Edit();
  // Passwords typed on the tab are stored only by Change Password, which
  // changes the keys with them.
  lcAdminD.FieldByName("adPassword").SetAsString(State.AdminPassword.View());
  lcAdminD.FieldByName("PW1").SetAsString(password == State.AdminPassword ? std::string_view() : password.View());
  lcAdminD.FieldByName("EDBLocation").SetAsString(location);
  lcAdminD.FieldByName("PW0D").SetAsDateTime(platform_.Today());
  lcAdminD.Post();
  State.DataPassword = password;
  State.DataStorePath = location;
  State.DaysReset = lcAdminD.FieldByName("DaysReset").AsInteger();
  return true;
}

void TKeyLedger::OpenAdminFile() {
  PostPendingEdits();
  State.AdminFilePath = AdminFile();
  Connect(State.AdminFilePath, State.AdminPassword);
  lcAdminD.Open();
}

void TKeyLedger::BitBtn5Click(const std::function<void()>& dialog) {
  State.BrowseResult.clear();
  Guard([&] {
    PostPendingEdits();
    Disconnect();
    dialog();
    State.AdminFilePath = AdminFile();
    Connect(State.AdminFilePath, State.AdminPassword);
    lcAdminD.Open();
    if (!State.BrowseResult.empty() && !SameFile(State.BrowseResult, State.DataStorePath))
      AdoptLocation(State.BrowseResult);
  });
}

bool TKeyLedger::SaveADMINRecordClick(const std::string& locationBox) {
  bool ok = false;
  Guard([&] {
    if (!lcAdminD.Active()) lcAdminD.Open();
    ok = AdoptLocation(locationBox);
  });
  return ok;
}

}  // namespace passvlt
