// The record list: adding, saving and deleting records, the date rules, sort
// orders and views, showing passwords, the password copy and the category lists.
#include <algorithm>
#include <cstdio>

#include "KeyLedger.h"
#include "VaultUtil.h"
#include "orb/ORBExcept.h"
#include "orb/ORBText.h"
#include "orb/ORBVariant.h"

using namespace orb;

namespace passvlt {

namespace {

// The upper bound on reset days, about ten years.
constexpr int kMaxDaysReset = 3650;

// The index of each sort code; "" for none.
const char* IndexOfSort(int code) {
  // Code 4 and any unknown code give no index, which ApplySortOrder uses to leave records in their
  // natural order.
  switch (code) {
    case 0: return "ServiceI";
    case 1: return "SetDate";
    case 2: return "RSetDate";
    case 3: return "User";
    case 5: return "CAT";
    default: return "";
  }
}

bool Editing(const TDataSet& t) { return t.State() == dsEdit || t.State() == dsInsert; }

}  // namespace

// For example -5 becomes 0 and 5000 becomes 3650.
int TKeyLedger::DaysResetDays() const { return std::clamp(State.DaysReset, 0, kMaxDaysReset); }

// Too long a string is refused before editing begins, so a rejected text leaves the record
// untouched. An accepted text is set but not posted.
bool TKeyLedger::SetFieldText(const std::string& fieldName, const std::string& text) {
  TField& f = PWT.FieldByName(fieldName);
  if (f.DataType() == TFieldType::ftString && text.size() > static_cast<size_t>(f.Size())) {
    ui_.ShowMessage("The " + f.DisplayLabel() + " can be at most " + std::to_string(f.Size()) +
                    " characters long; nothing was changed.");
    return false;
  }
  if (!Editing(PWT)) PWT.Edit();
  f.SetAsString(text);
  return true;
}

void TKeyLedger::GoToRow(int row) {
  Guard([&] {
    // The row is zero-based and RecNo is one-based. Clicking the current row returns here, with
    // any open edit still open.
    if (!PWT.Active() || row < 0 || row + 1 == PWT.RecNo()) return;
    if (Editing(PWT)) PWT.Post();
    // A row past the end only posts the pending edit and stays on the current record.
    if (row < PWT.RecordCount()) PWT.RecNo(row + 1);
  });
}

// A date field takes empty text, which clears it, text in the current locale's date format, or
// year-month-day. Other fields go through SetFieldText. Each accepted change is posted.
bool TKeyLedger::EditCell(int row, const std::string& fieldName, const std::string& text) {
  bool ok = false;
  Guard([&] {
    GoToRow(row);
    TField& f = PWT.FieldByName(fieldName);
    if (f.DataType() == TFieldType::ftDate) {
      int y = 0, m = 0, d = 0;
      char tail = 0;
      if (Trimmed(text).empty()) {
        if (!Editing(PWT)) PWT.Edit();
        f.Clear();
      } else if (TORBDateFormats::Current().ParseDate(Trimmed(text), &y, &m, &d) ||
                 (std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) == 3 && IsValidDate(y, m, d))) {
        if (!Editing(PWT)) PWT.Edit();
        // Subtracting the epoch day turns the absolute day number into the engine's date value.
        f.SetAsDateTime(DayNumber(y, m, d) - kDateTimeEpochDay);
      } else {
        ui_.ShowMessage("'" + text + "' is not a date.");
        return;
      }
    } else if (!SetFieldText(fieldName, text)) {
      return;
    }
    PWT.Post();
    ok = true;
  });
  // Only a successful DateSet edit recomputes the cycle date.
  if (ok && SameText(fieldName, "DateSet")) XDBGrid1ColExit(fieldName);
  return ok;
}

// A new record is dated today, with its cycle due after the reset days.
void TKeyLedger::AddRecordButtonClick() {
  Guard([&] {
    if (Editing(PWT)) PWT.Post();
    const bool filtered = PWT.Filtered();
    const int today = platform_.Today();
    PWT.Append();
    PWT.FieldByName("DateSet").SetAsDateTime(today);
    PWT.FieldByName("DateCycle").SetAsDateTime(today + DaysResetDays());
    // Only a category filter says which category a new record belongs to.
    if (filtered && categoryFiltered_) PWT.FieldByName("CAT").SetAsString(State.CurrentCategory);
    // Under a filter the record is not posted, so it stays visible until the user saves it.
    if (filtered) return;  // stays in insert mode, and in view, until saved
    PWT.Post();
    // Reopened for editing, so the user can type into the new record straight away.
    PWT.Edit();
  });
}

void TKeyLedger::SaveButtonClick() {
  Guard([&] {
    if (Editing(PWT)) PWT.Post();
    if (PWT.IsEmpty()) return;
    PWT.Edit();
    const TField& set = PWT.FieldByName("DateSet");
    // Without a date set there is no cycle date to compute.
    if (set.IsNull()) PWT.FieldByName("DateCycle").Clear();
    else PWT.FieldByName("DateCycle").SetAsDateTime(set.AsDateTime() + DaysResetDays());
    PWT.Post();
    RefreshCategoryLists();
  });
}

void TKeyLedger::DeleteRecordButtonClick() {
  Guard([&] {
    // An unsaved new record is discarded instead of deleting a stored one.
    if (PWT.State() == dsInsert) {
      PWT.Cancel();
      return;
    }
    if (!PWT.IsEmpty()) PWT.Delete();
  });
}

void TKeyLedger::SaveMemoButtonClick() {
  Guard([&] {
    // Edit followed by Post saves the record even when nothing was pending.
    if (!Editing(PWT)) PWT.Edit();
    PWT.Post();
  });
}

void TKeyLedger::TogglePasswordClick() {
  // Hiding the passwords needs no password.
  if (PasswordsShown) {
    PasswordsShown = false;
    PanelPasswordMasked = true;
    return;
  }
  State.PromptText = " Program access to view passwords list:";
  // Only an OK with the program password just typed shows them; an Abort
  // never reuses an earlier entry.
  if (!AskPassword()) return;
  if (State.EnteredPassword != State.AdminPassword) return;
  PasswordsShown = true;
  PanelPasswordMasked = false;
}

void TKeyLedger::XDBGrid1IndicatorClick(bool alt) {
  if (alt) {
    Guard([&] {
      // Alt copies the current record's trimmed password to the clipboard for ClipboardSeconds.
      if (!PWT.IsEmpty()) Clipboard.Copy(CurrentPassword().Trimmed(), ClipboardSeconds);
    });
    return;
  }
  if (PanelVisible) {
    PanelVisible = false;
    return;
  }
  // The panel opens masked unless the passwords were already shown.
  PanelPasswordMasked = !PasswordsShown;
  PanelVisible = true;
}

void TKeyLedger::XDBGrid1CellClick(const std::string& fieldName, bool alt) {
  // Only an Alt-click on the category column filters. An empty table filters by an empty category.
  if (!alt || !SameText(fieldName, "CAT")) return;
  Guard([&] {
    State.CurrentCategory = PWT.IsEmpty() ? std::string() : PWT.FieldByName("CAT").AsString();
    ApplyCategoryFilter();
    if (PWT.Filtered()) FilterLabel = "Records are FILTERED.";
  });
}

void TKeyLedger::SetDateCycle(const char* fromField, int days) {
  const TField& from = PWT.FieldByName(fromField);
  // A null set date or one that is not positive leaves the cycle date unchanged.
  if (from.IsNull() || from.AsDateTime() <= 0) return;
  PWT.Edit();
  PWT.FieldByName("DateCycle").SetAsDateTime(from.AsDateTime() + days);
  PWT.Post();
}

void TKeyLedger::XDBGrid1ColExit(const std::string& fieldName) {
  if (!SameText(fieldName, "DateSet")) return;
  Guard([&] {
    if (Editing(PWT)) PWT.Post();
    if (PWT.IsEmpty()) return;
    // A reset of 0 days becomes 30 here, so the cycle date is never the same day as the set date.
    SetDateCycle("DateSet", DaysResetDays() == 0 ? 30 : DaysResetDays());
  });
}

void TKeyLedger::DBEdit8Exit() {
  Guard([&] {
    if (!Editing(PWT)) PWT.Edit();
    PWT.Post();
    // Only fills a missing cycle date and never replaces an existing one.
    if (PWT.FieldByName("DateCycle").IsNull()) SetDateCycle("DateSet", DaysResetDays() == 0 ? 30 : DaysResetDays());
  });
}

void TKeyLedger::DBEdit9Exit() {
  Guard([&] {
    if (!Editing(PWT)) PWT.Edit();
    PWT.Post();
    // Uses DateReset as the starting date, and the clamped reset days as they are, including 0.
    if (PWT.FieldByName("DateCycle").IsNull()) SetDateCycle("DateReset", DaysResetDays());
  });
}

// Moves the current password into OldPassword and stamps today as its set date. It also works on a
// new record that is still being inserted.
void TKeyLedger::Label33Click() {
  Guard([&] {
    if (PWT.IsEmpty() && PWT.State() != dsInsert) return;
    if (!Editing(PWT)) PWT.Edit();
    PWT.FieldByName("OldPassword").SetAsString(PWT.FieldByName("Password").AsString());
    PWT.FieldByName("DateSet").SetAsDateTime(platform_.Today());
    PWT.Post();
  });
}

void TKeyLedger::SortMenuClick(int code) {
  State.SortOrder = code;
  ApplySortOrder();
}

void TKeyLedger::ApplySortOrder() {
  Guard([&] {
    if (Editing(PWT)) PWT.Post();
    // Clearing the index first makes the table re-sort even when the same index is chosen again.
    PWT.SetIndexName("");
    PWT.SetIndexName(IndexOfSort(State.SortOrder));
    PWT.First();
  });
}

void TKeyLedger::XDBGrid1TitleClick(const std::string& fieldName) {
  const char* index = nullptr;
  if (SameText(fieldName, "Service")) index = "ServiceI";
  else if (SameText(fieldName, "DateSet")) index = PWT.IndexName() == "SetDate" ? "RSetDate" : "SetDate";
  else if (SameText(fieldName, "UserName")) index = "User";
  else if (SameText(fieldName, "CAT")) index = "CAT";
  if (!index) return;
  Guard([&] {
    if (Editing(PWT)) PWT.Post();
    PWT.SetIndexName(index);
  });
}

void TKeyLedger::ViewMenuClick(int lines) {
  // Any other line count is ignored.
  if (lines == 1 || lines == 4 || lines == 12) State.LinesSetting = std::to_string(lines);
}

void TKeyLedger::RefreshCategoryLists() {
  Guard([&] {
    // The lists are reset before the connection check, so without the LC table they hold only the
    // defaults.
    CategoryFilterItems = {"None"};
    PanelCategoryItems.clear();
    PickListItems = {"WEB", "EMail"};
    if (!PWTab.Connected() || !PWTab.TableExists("LC")) return;
    // Every category in use, in index order, once; non-aging ones (with
    // an asterisk) are never offered.
    CatFil.SetIndexName("CAT");
    CatFil.Open();
    std::string last;
    bool any = false;
    for (CatFil.First(); !CatFil.Eof(); CatFil.Next()) {
      const std::string c = CatFil.FieldByName("CAT").AsString();
      // Equal categories are next to each other in CAT index order, so comparing with the previous
      // value is enough to skip repeats.
      if (c.empty() || c.find('*') != std::string::npos || (any && c == last)) continue;
      last = c;
      any = true;
      CategoryFilterItems.push_back(c);
      PanelCategoryItems.push_back(c);
      PickListItems.push_back(c);
    }
    CatFil.Close();
  });
}

}  // namespace passvlt
