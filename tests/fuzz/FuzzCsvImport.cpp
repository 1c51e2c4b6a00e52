// Fuzz target: CSV import (the parser, the layout detection and a --map
// mapping) into a small vault. The first byte's low bit says whether the
// first line is a mapping text; the rest is the file. A file that is refused
// adds nothing; one that plans adds all of its new records or none.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "KeyLedger.h"
#include "VaultImport.h"

using namespace passvlt;

namespace {

struct TQuietUI : TVaultUI {
  std::optional<std::string> AskPassword(const std::string&, const std::string&) override { return "fuzz"; }
  std::optional<std::string> AskControlAnswer(const std::string&) override { return ""; }
  void ShowMessage(const std::string&) override {}
  std::optional<TNewVault> AskNewVault() override { return TNewVault{"fuzz", "fuzz", "", "", 30}; }
};

struct TFixedPlatform : TVaultPlatform {
  std::string MachineId() override { return "F022-0001"; }
  std::string UserName() override { return "fuzz"; }
  std::string ComputerName() override { return "fuzz"; }
  int Today() override { return 46000; }
};

// One vault for the whole run, made afresh once it holds many records.
class TFuzzVault {
 public:
  TKeyLedger& Get() {
    if (ledger_ && ledger_->PWT.RecordCount() > 300) ledger_.reset();
    if (!ledger_) {
      std::error_code ec;
      std::filesystem::remove_all(folder_, ec);
      ledger_ = std::make_unique<TKeyLedger>(ui_, platform_, folder_);
      ledger_->WaitSeconds = 0;
      if (!ledger_->CreateVault() || ledger_->FormCreate() != TKeyLedger::TStartup::Ready) std::abort();
    }
    return *ledger_;
  }
  ~TFuzzVault() {
    ledger_.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

 private:
  std::string folder_ = (std::filesystem::temp_directory_path() / ("fuzz_csv_import." + std::to_string(getpid()))).string();
  TQuietUI ui_;
  TFixedPlatform platform_;
  std::unique_ptr<TKeyLedger> ledger_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  static TFuzzVault vault;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::map<std::string, std::string> overrides;
  if (data[0] & 1) {
    const size_t eol = text.find('\n');
    const std::string mapping = text.substr(0, eol);
    text = eol == std::string::npos ? std::string() : text.substr(eol + 1);
    try {
      overrides = ParseMappingText(mapping);
    } catch (const std::invalid_argument&) {
      return 0;  // refused before the file is read
    }
  }
  TImportPlan plan;
  try {
    plan = PlanImport(text, overrides);
  } catch (const EImportError& e) {
    if (e.Line < 1) std::abort();
    return 0;  // refused: nothing reaches the vault
  }
  for (const TImportRecord& r : plan.Records)
    if (r.Service.empty() || r.Service.size() > 105 || r.UserName.size() > 105 || r.Password.size() > 45 ||
        r.Category.size() > 20 || r.Line < 2)
      std::abort();
  TKeyLedger& v = vault.Get();
  const int before = v.PWT.RecordCount();
  v.MarkDuplicates(plan);
  const int added = v.ImportRecords(plan);
  const int after = v.PWT.RecordCount();
  // All or nothing: every new record of the plan, or none at all.
  if (added >= 0 ? added != plan.ToAdd() || after != before + added : after != before) std::abort();
  return 0;
}
