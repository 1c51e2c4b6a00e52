// The command line's clipboard copy, health list, import and export.
#include "CliExtras.h"

#include <filesystem>
#include <iostream>

#include "CliClipboard.h"
#include "VaultStrength.h"

namespace passvlt {

// An empty password gets fixed text instead of a strength estimate.
std::string StrengthLine(const TSecret& password) {
  return password.empty() ? "Strength: (no password)" : "Strength: " + EstimateStrength(password.View()).Text();
}

// Returns 1 when there is no clipboard and 0 once the clipboard has been cleared.
int CopyPasswordAndWait(TKeyLedger& vault, int seconds) {
  std::string why;
  std::unique_ptr<TCliClipboard> clip = TCliClipboard::Open(why);
  if (!clip) {
    std::cerr << why << "\n";
    return 1;
  }
  // The password and the service name are copied out before Close, because the record cannot be
  // read after that.
  const TSecret password = vault.CurrentPassword().Trimmed();
  const std::string service = vault.PWT.FieldByName("Service").AsString();
  // The store is not kept open while we wait.
  vault.Close();
  // The clipboard goes with this process, so it waits at least a moment.
  if (seconds < 1) seconds = 1;
  TSystemPlatform clock;
  // The guard puts the secret on the clipboard and decides, by the platform clock, when to clear
  // it.
  TClipboardGuard guard(*clip, clock);
  guard.Copy(password, seconds);
  std::cerr << "The password of " << service << " is on the clipboard; it is cleared in " << seconds << " s.\n";
  while (!guard.Tick()) clip->Serve(std::min<int64_t>(guard.MsLeft().value_or(0) + 1, 250));
  std::cerr << "Clipboard cleared.\n";
  return 0;
}

int HealthCommand(TKeyLedger& vault) {
  // The items go to stdout and the summary to stderr, so a script captures only the list.
  const THealthReport report = vault.PasswordHealth();
  for (const THealthItem& item : report.Items)
    std::cout << item.Service << (item.UserName.empty() ? "" : " (" + item.UserName + ")") << ": " << item.Problems()
              << "\n";
  std::cerr << report.Summary() << "\n";
  return 0;
}

int ImportCommand(TKeyLedger& vault, const std::string& file, bool dryRun, const std::string& mapping) {
  std::map<std::string, std::string> overrides;
  try {
    if (!mapping.empty()) overrides = ParseMappingText(mapping);
  } catch (const std::invalid_argument& e) {
    std::cerr << e.what() << "\n";
    return 2;
  }
  TImportPlan plan;
  try {
    plan = PlanImportFile(file, overrides);
  } catch (const std::exception& e) {
    std::cerr << file << ": " << e.what() << "\nNothing was imported.\n";
    return 1;
  }
  // Duplicates are marked before listing, so the dry run and the real import show the same labels.
  vault.MarkDuplicates(plan);
  for (const TImportRecord& r : plan.Records)
    std::cout << (r.Duplicate ? "duplicate  " : (dryRun ? "would add  " : "add        ")) << r.Service
              << (r.UserName.empty() ? "" : " (" + r.UserName + ")") << "\n";
  if (dryRun) {
    std::cout << plan.ToAdd() << " to add, " << plan.Duplicates() << " duplicate(s) skipped; nothing was changed.\n";
    return 0;
  }
  const int added = vault.ImportRecords(plan);
  // A negative count is reported as nothing imported.
  if (added < 0) {
    std::cerr << "Nothing was imported.\n";
    return 1;
  }
  std::cout << "imported " << added << " record(s), " << plan.Duplicates() << " duplicate(s) skipped\n";
  return 0;
}

int ExportAllCommand(TKeyLedger& vault, const std::string& file) {
  // An existing file is never overwritten.
  if (std::filesystem::exists(file)) {
    std::cerr << file << " exists; export writes a new file only.\n";
    return 1;
  }
  std::cerr << "WARNING: the exported file is NOT encrypted. Anyone who can read it sees every password.\n"
               "Keep it on a device you control and delete it when you no longer need it.\n";
  if (!vault.ExportAllClick(file)) return 1;
  std::cout << "exported every record to " << file << "\n";
  return 0;
}

}  // namespace passvlt
