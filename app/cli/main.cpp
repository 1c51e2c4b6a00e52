// passvlt-cli: the vault from the command line, over the same logic as the window.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <map>
#include <vector>

#include "CliConsole.h"
#include "KeyLedger.h"
#include "VaultUtil.h"
#include "orb/ORBVariant.h"

using namespace passvlt;
using namespace orb;

namespace {

const char* kUsage =
    "usage: passvlt-cli [--folder DIR] COMMAND [ARGS]\n"
    "\n"
    "Commands:\n"
    "  init                      create a vault in the folder\n"
    "  ls [--csv]                list the records (no passwords)\n"
    "  show SERVICE              show the records of a service, passwords included\n"
    "  add SERVICE [--user U] [--cat C] [--notes TEXT]\n"
    "                            add a record; its password is read as one more line\n"
    "  passwd                    change the program and data access passwords\n"
    "  store create NAME         make a new data store in the folder NAME and use it\n"
    "  store set PATH            use an existing data store\n"
    "\n"
    "The vault folder is $XDG_DATA_HOME/passvlt (~/.local/share/passvlt) unless\n"
    "--folder says otherwise. Passwords and answers are never taken from the\n"
    "command line: they are asked on the terminal without echo, or read one per\n"
    "line from standard input, in this order: the program access password, the\n"
    "control answer on a computer new to the vault, the data access password when\n"
    "it differs, then what the command asks.\n"
    "Exit status: 0 success, 1 error, 2 usage error.\n";

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string DefaultFolder() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return std::string(xdg) + "/passvlt";
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.local/share/passvlt";
  return "passvlt";
}

std::string Csv(const std::string& v) {
  if (v.find_first_of(",\"\r\n") == std::string::npos) return v;
  std::string out = "\"";
  for (char c : v) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;
  bool csv = false;
};

Args Parse(const std::vector<std::string>& words, const std::vector<std::string>& valued, bool csvFlag) {
  Args a;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.rfind("--", 0) != 0) {
      a.positional.push_back(w);
    } else if (csvFlag && w == "--csv") {
      a.csv = true;
    } else if (std::find(valued.begin(), valued.end(), w) != valued.end()) {
      if (i + 1 >= words.size()) throw UsageError("option " + w + " needs a value");
      a.options[w] = words[++i];
    } else {
      throw UsageError("unknown option " + w);
    }
  }
  return a;
}

int List(TKeyLedger& v, bool csv) {
  TORBTable& t = v.PWT;
  t.SetIndexName("ServiceI");
  const std::vector<std::string> names = {"Service", "UserName", "CAT", "DateSet", "DateCycle"};
  std::vector<std::vector<std::string>> rows;
  for (t.First(); !t.Eof(); t.Next()) {
    std::vector<std::string> r;
    for (const std::string& n : names) {
      const TField& f = t.FieldByName(n);
      r.push_back(f.DataType() == TFieldType::ftDate ? IsoDate(f) : f.AsString());
    }
    rows.push_back(std::move(r));
  }
  if (csv) {
    for (size_t i = 0; i < names.size(); ++i) std::cout << (i ? "," : "") << names[i];
    std::cout << "\r\n";
    for (const auto& r : rows) {
      for (size_t i = 0; i < r.size(); ++i) std::cout << (i ? "," : "") << Csv(r[i]);
      std::cout << "\r\n";
    }
    return 0;
  }
  std::vector<size_t> width(names.size());
  for (size_t i = 0; i < names.size(); ++i) width[i] = names[i].size();
  for (const auto& r : rows)
    for (size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
  const auto line = [&](const std::vector<std::string>& r) {
    for (size_t i = 0; i < r.size(); ++i)
      std::cout << (i ? "  " : "") << std::left << std::setw(i + 1 < r.size() ? static_cast<int>(width[i]) : 0) << r[i];
    std::cout << "\n";
  };
  line(names);
  for (const auto& r : rows) line(r);
  return 0;
}

int Show(TKeyLedger& v, const std::string& service) {
  TORBTable& t = v.PWT;
  int found = 0;
  for (t.First(); !t.Eof(); t.Next()) {
    if (Trimmed(t.FieldByName("Service").AsString()) != service) continue;
    if (found++) std::cout << "\n";
    for (const char* n : {"Service", "UserName", "Password", "OldPassword", "NewPassword", "CAT"})
      std::cout << n << ": " << t.FieldByName(n).AsString() << "\n";
    for (const char* n : {"DateSet", "DateReset", "DateCycle"}) std::cout << n << ": " << IsoDate(t.FieldByName(n)) << "\n";
    std::cout << "Description: " << t.FieldByName("Description").AsString() << "\n";
  }
  if (!found) {
    std::cerr << "No record for the service " << service << "\n";
    return 1;
  }
  return 0;
}

int Add(TKeyLedger& v, TCliConsole& console, TVaultPlatform& platform, const Args& a) {
  const std::optional<std::string> password = console.ReadLine("Password for " + a.positional[0] + ": ", true);
  if (!password) {
    std::cerr << "Input ended before the password was read.\n";
    return 1;
  }
  const auto opt = [&](const char* name) { return a.options.count(name) ? a.options.at(name) : std::string(); };
  struct Limit {
    const char* what;
    std::string value;
    size_t size;
  };
  for (const Limit& l : {Limit{"service", a.positional[0], 105}, Limit{"user name", opt("--user"), 105},
                         Limit{"password", *password, 45}, Limit{"category", opt("--cat"), 20}})
    if (l.value.size() > l.size) {
      std::cerr << "The " << l.what << " can be at most " << l.size << " characters long.\n";
      return 1;
    }
  TORBTable& t = v.PWT;
  const int today = platform.Today();
  t.Append();
  t.FieldByName("Service").SetAsString(a.positional[0]);
  t.FieldByName("UserName").SetAsString(opt("--user"));
  t.FieldByName("Password").SetAsString(*password);
  t.FieldByName("CAT").SetAsString(opt("--cat"));
  t.FieldByName("Description").SetAsString(opt("--notes"));
  t.FieldByName("DateSet").SetAsDateTime(today);
  t.FieldByName("DateCycle").SetAsDateTime(today + v.State.DaysReset);
  t.Post();
  std::cout << "added " << a.positional[0] << "\n";
  return 0;
}

int Run(const std::vector<std::string>& all) {
  std::string folder = DefaultFolder();
  size_t at = 0;
  if (at < all.size() && all[at] == "--folder") {
    if (at + 1 >= all.size()) throw UsageError("--folder needs a folder");
    folder = all[at + 1];
    at += 2;
  }
  if (at >= all.size()) throw UsageError("no command given");
  const std::string command = all[at++];
  const std::vector<std::string> rest(all.begin() + static_cast<long>(at), all.end());
  if (command == "help" || command == "--help") {
    std::cout << kUsage;
    return 0;
  }
  TCliConsole console;
  TSystemPlatform platform;
  folder = std::filesystem::absolute(folder).lexically_normal().string();
  TKeyLedger vault(console, platform, folder);
  if (command == "init") {
    if (!rest.empty()) throw UsageError("init takes no arguments");
    if (!vault.CreateVault()) return 1;
    std::cout << "created the vault in " << folder << "\n";
    return 0;
  }
  static const std::map<std::string, int> kArity = {{"ls", 0}, {"show", 1}, {"add", 1}, {"passwd", 0}, {"store", 2}};
  const auto arity = kArity.find(command);
  if (arity == kArity.end()) throw UsageError("unknown command " + command);
  const Args a = Parse(rest, command == "add" ? std::vector<std::string>{"--user", "--cat", "--notes"}
                                              : std::vector<std::string>{},
                       command == "ls");
  if (a.positional.size() != static_cast<size_t>(arity->second))
    throw UsageError(command + " takes " + std::to_string(arity->second) + " argument(s)");
  if (command == "store" && a.positional[0] != "create" && a.positional[0] != "set")
    throw UsageError("store create NAME or store set PATH");

  const TKeyLedger::TStartup started = vault.FormCreate();
  if (started == TKeyLedger::TStartup::NoVault) {
    std::cerr << "There is no vault in " << folder << ". Create one with: passvlt-cli init\n";
    return 1;
  }
  const bool settingStore = command == "store" && a.positional[0] == "set";
  if (started != TKeyLedger::TStartup::Ready && !(started == TKeyLedger::TStartup::StoreMissing && settingStore))
    return 1;
  int status = 0;
  const bool ok = vault.Guard([&] {
    if (command == "ls") {
      status = List(vault, a.csv);
    } else if (command == "show") {
      status = Show(vault, a.positional[0]);
    } else if (command == "add") {
      status = Add(vault, console, platform, a);
    } else if (command == "passwd") {
      const auto program = console.ReadLine("New program access password: ", true);
      const auto again = program ? console.ReadLine("The same again: ", true) : std::nullopt;
      const auto data = again ? console.ReadLine("New data access password (empty: the same): ", true) : std::nullopt;
      if (!data) {
        std::cerr << "Input ended before the new passwords were read.\n";
        status = 1;
      } else if (*program != *again) {
        std::cerr << "The two passwords differ.\n";
        status = 1;
      } else {
        const std::string allClear = "ALL CLEAR:  The administrative and data files have been re-encrypted.";
        console.Quiet.insert(allClear);
        if (vault.ChangePasswordButtonClick(*program, *data)) std::cout << allClear << "\n";
        else status = 1;
      }
    } else if (a.positional[0] == "create") {
      const std::string name = a.positional[1];
      status = vault.CreateNewDataStoreHereClick(folder, name) ? 0 : 1;
      if (!status) std::cout << "now using the data store " << vault.State.DataStorePath << "\n";
    } else {
      vault.OpenAdminFile();
      std::string path = a.positional[1];
      if (std::filesystem::exists(path)) path = std::filesystem::canonical(path).string();
      status = vault.AdoptLocation(path) ? 0 : 1;
      if (!status) std::cout << "now using the data store " << vault.State.DataStorePath << "\n";
    }
  });
  vault.Close();
  return ok ? status : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Vault files, stores and their folders are the user's alone.
  umask(077);
  try {
    return Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& e) {
    std::cerr << "passvlt-cli: " << e.what() << "\n\n" << kUsage;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "passvlt-cli: " << e.what() << "\n";
    return 1;
  }
}
