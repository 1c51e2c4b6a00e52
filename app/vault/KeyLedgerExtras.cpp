// The ledger's password health view, the import of other managers' CSV
// files and the export of the whole vault.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "KeyLedger.h"
#include "VaultSecretBuffer.h"
#include "VaultUtil.h"
#include "orb/ORBExcept.h"

using namespace orb;

namespace passvlt {

namespace {

// A field's text as a secret; the engine's temporary copy is wiped.
TSecret SecretOf(const TField& f) {
  // The order matters: the secret is built from the engine's string before that string is wiped,
  // so afterwards only the returned secret holds the text.
  std::string text = f.AsString();
  TSecret s(text);
  WipeString(text);
  return s;
}

// Each byte is lower-cased through unsigned char, so bytes above 127 are passed to tolower safely,
// and then the result is trimmed. For example " GitHub " and "github" both fold to "github", which
// lets MarkDuplicates match names that differ only in case or surrounding spaces.
std::string Folded(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return Trimmed(s);
}

}  // namespace

// Gives an empty secret when the table is closed or has no current record. A record just appended
// and still in insert mode counts as current even though the table reports itself empty.
TSecret TKeyLedger::CurrentPassword() {
  if (!PWT.Active() || (PWT.IsEmpty() && PWT.State() != dsInsert)) return {};
  return SecretOf(PWT.FieldByName("Password"));
}

// Pending edits are posted first, so the scan sees what the user typed. CatFil is then read in
// ServiceI order, one input per record, and the list is judged against the platform's current day.
THealthReport TKeyLedger::PasswordHealth() {
  std::vector<THealthInput> inputs;
  Guard([&] {
    PostPendingEdits();
    CatFil.SetIndexName("ServiceI");
    CatFil.Open();
    for (CatFil.First(); !CatFil.Eof(); CatFil.Next()) {
      THealthInput in;
      in.Service = CatFil.FieldByName("Service").AsString();
      in.UserName = CatFil.FieldByName("UserName").AsString();
      in.Category = CatFil.FieldByName("CAT").AsString();
      const TSecret password = SecretOf(CatFil.FieldByName("Password"));
      // An empty password gets no digest and no strength, so those fields keep their default
      // values.
      if (!password.empty()) {
        in.Digest = SecretDigest(password.View());
        in.Strength = EstimateStrength(password.View());
      }
      const TField& cycle = CatFil.FieldByName("DateCycle");
      // The cycle date is cut to its whole day number. A null cycle leaves DateCycle at its
      // default.
      if (!cycle.IsNull()) in.DateCycle = static_cast<int>(cycle.AsDateTime());
      inputs.push_back(std::move(in));
    }
    CatFil.Close();
  });
  return AssessHealth(inputs, platform_.Today());
}

// Returns false and shows only the summary when nothing was found. Otherwise it filters PWT down
// to the records that have problems and returns what Guard reports.
bool TKeyLedger::HealthViewClick() {
  const THealthReport report = PasswordHealth();
  if (report.Items.empty()) {
    ui_.ShowMessage(report.Summary());
    return false;
  }
  // The records are named by service and user name: the table has no key.
  std::set<std::pair<std::string, std::string>> seen;
  std::string filter;
  healthProblems_.clear();
  for (const THealthItem& item : report.Items) {
    // Problems for the same service and user are joined with "; ". For example, two items for
    // ("mail", "bob") give "weak; reused". The separator byte keeps "ab" + "c" and "a" + "bc"
    // apart as keys.
    std::string& problems = healthProblems_[item.Service + '\x1f' + item.UserName];
    problems += (problems.empty() ? "" : "; ") + item.Problems();
    // A repeated pair still adds its problems above but gets no second filter clause.
    if (!seen.insert({item.Service, item.UserName}).second) continue;
    // An empty user name matches both NULL and '', since a stored record can hold either.
    const std::string user = item.UserName.empty() ? "([UserName] IS NULL OR [UserName] = '')"
                                                   : "[UserName] = " + Quoted(item.UserName);
    // The clauses are ORed together, for example ([Service] = 'mail' AND [UserName] = 'bob') OR
    // ([Service] = 'bank' AND ...).
    filter += std::string(filter.empty() ? "" : " OR ") + "([Service] = " + Quoted(item.Service) + " AND " + user + ")";
  }
  return Guard([&] {
    PostPendingEdits();
    PWT.SetFiltered(false);
    PWT.SetFilter(filter);
    PWT.SetFiltered(true);
    // Cleared so that AddRecordButtonClick does not give new records a category under this filter.
    categoryFiltered_ = false;
    FilterLabel = report.Summary();
    // Remembered so that HealthProblems can tell whether the health view is still the active
    // filter.
    healthFilter_ = filter;
  });
}

// Returns nothing once any other filter has replaced the health filter, because the stored
// problems only describe the records that filter selects.
std::string TKeyLedger::HealthProblems(const std::string& service, const std::string& userName) const {
  if (healthFilter_.empty() || !PWT.Active() || !PWT.Filtered() || PWT.Filter() != healthFilter_) return {};
  const auto at = healthProblems_.find(service + '\x1f' + userName);
  return at == healthProblems_.end() ? std::string() : at->second;
}

// Existing records are loaded into the set first, so an imported record is marked when it matches
// a stored one. A later import record that matches an earlier one in the same plan is also marked,
// and the first of them is kept.
void TKeyLedger::MarkDuplicates(TImportPlan& plan) {
  std::set<std::string> known;
  // Service and user are compared folded, the password exactly. Only the digest is kept, and the
  // plain text is wiped after hashing.
  const auto key = [](const std::string& service, const std::string& user, std::string_view password) {
    std::string text = Folded(service) + '\x1f' + Folded(user) + '\x1f';
    AppendWiping(text, password);
    std::string digest = SecretDigest(text);
    WipeString(text);
    return digest;
  };
  Guard([&] {
    PostPendingEdits();
    CatFil.Open();
    for (CatFil.First(); !CatFil.Eof(); CatFil.Next())
      known.insert(key(CatFil.FieldByName("Service").AsString(), CatFil.FieldByName("UserName").AsString(),
                       SecretOf(CatFil.FieldByName("Password")).View()));
    CatFil.Close();
  });
  // For example, a stored ("Mail", "bob", "x") makes an import of (" mail ", "BOB", "x") a
  // duplicate, but an import of (" mail ", "BOB", "X") is not one.
  for (TImportRecord& r : plan.Records) r.Duplicate = !known.insert(key(r.Service, r.UserName, r.Password.View())).second;
}

// Adds every non-duplicate record in one transaction. It returns how many were added, which is 0
// when all are duplicates, or -1 when Guard reports a failure, in which case nothing was kept.
int TKeyLedger::ImportRecords(const TImportPlan& plan) {
  int added = 0;
  const bool ok = Guard([&] {
    PostPendingEdits();
    // Read once, so every imported record gets the same set and cycle dates.
    const int today = platform_.Today();
    PWTab.StartTransaction();
    try {
      for (const TImportRecord& r : plan.Records) {
        if (r.Duplicate) continue;
        PWT.Append();
        PWT.FieldByName("Service").SetAsString(r.Service);
        PWT.FieldByName("UserName").SetAsString(r.UserName);
        PWT.FieldByName("Password").SetAsString(r.Password.View());
        PWT.FieldByName("Description").SetAsString(r.Description);
        PWT.FieldByName("CAT").SetAsString(r.Category);
        PWT.FieldByName("DateSet").SetAsDateTime(today);
        PWT.FieldByName("DateCycle").SetAsDateTime(today + DaysResetDays());
        PWT.Post();
        ++added;
      }
      PWTab.Commit();
    } catch (...) {
      // A half-filled appended record is cancelled before the rollback, so it cannot be posted
      // later.
      if (PWT.State() == dsInsert) PWT.Cancel();
      PWTab.Rollback();
      // Refreshes the dataset after the rollback so it no longer shows records from the
      // rolled-back transaction.
      PWT.Refresh();
      added = 0;
      // The rethrow reaches Guard, whose false result turns the return value into -1.
      throw;
    }
    // Runs only after a commit, so categories brought in by the import appear in the lists.
    RefreshCategoryLists();
  });
  return ok ? added : -1;
}

// The program password must be typed again and must equal the admin password. The entered copy is
// cleared on both outcomes. The CSV is built in memory and written only if every record was read.
bool TKeyLedger::ExportAllClick(const std::string& path) {
  State.PromptText = " Program access to export every password:";
  if (!AskPassword()) return false;
  if (State.EnteredPassword != State.AdminPassword) {
    State.EnteredPassword.Clear();
    ui_.ShowMessage("Wrong program access password: nothing was exported.");
    return false;
  }
  State.EnteredPassword.Clear();
  // The column order here must match the order of the add calls below.
  std::string text = "Service,User Name,Password,Category,Description,Date Set,DateCycle,Old Password\r\n";
  const bool read = Guard([&] {
    PostPendingEdits();
    CatFil.SetIndexName("ServiceI");
    CatFil.Open();
    for (CatFil.First(); !CatFil.Eof(); CatFil.Next()) {
      // Every field through the wiping appends: the Description may hold a
      // key URI, and the passwords are the point of the file.
      const auto add = [&](const char* name, const char* after) {
        std::string value = CatFil.FieldByName(name).AsString();
        // A value containing a comma, quote, CR or LF is written as a quoted CSV field.
        AppendCsvFieldWiping(text, value, ",\"\r\n");
        WipeString(value);
        AppendWiping(text, after);
      };
      add("Service", ",");
      add("UserName", ",");
      add("Password", ",");
      add("CAT", ",");
      add("Description", ",");
      AppendWiping(text, IsoDate(CatFil.FieldByName("DateSet")) + "," + IsoDate(CatFil.FieldByName("DateCycle")) + ",");
      add("OldPassword", "\r\n");
    }
    CatFil.Close();
  });
  bool written = false;
  if (read) {
    // Straight to the named file, readable by its owner only; never over a file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      ui_.ShowMessage("Cannot create " + path + ": " + std::strerror(errno) + ". Nothing was exported.");
    } else {
      size_t done = 0;
      while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // An interrupted write is retried. A zero-byte write or any other error ends the loop with
        // done short of the full size.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      // Counts as written only when every byte was written and fsync succeeded.
      written = done == text.size() && ::fsync(fd) == 0;
      ::close(fd);
      // The incomplete file is unlinked, so a failed export leaves no partial copy of the
      // passwords.
      if (!written) {
        ::unlink(path.c_str());
        ui_.ShowMessage("Cannot write " + path + ". Nothing was exported.");
      }
    }
  }
  // The text is wiped on every path, including when reading failed and nothing was written.
  WipeString(text);
  return written;
}

}  // namespace passvlt
