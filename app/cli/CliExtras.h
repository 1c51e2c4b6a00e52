// passvlt-cli commands beyond the record list: the clipboard copy of show,
// the health list, import and the export of the whole vault.
#pragma once
#include <map>
#include <string>

#include "KeyLedger.h"

namespace passvlt {

// The "Strength: Fair, 52 bits" line of show.
std::string StrengthLine(const TSecret& password);
// Copies the current record's password, closes the vault and waits in the
// foreground until the clipboard is cleared.
int CopyPasswordAndWait(TKeyLedger& vault, int seconds);
// Records with a problem, one a line: "SERVICE (USER): problems".
int HealthCommand(TKeyLedger& vault);
// `mapping`: "service=Title,user=Login"; the preview (dry run) lists the
// services it would add and the duplicates it would skip.
int ImportCommand(TKeyLedger& vault, const std::string& file, bool dryRun, const std::string& mapping);
int ExportAllCommand(TKeyLedger& vault, const std::string& file);

}  // namespace passvlt
