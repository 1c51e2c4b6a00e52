// Finding records, the search and category filters, Show All and the
// password age views.
#include "KeyLedger.h"
#include "VaultUtil.h"
#include "orb/ORBText.h"
#include "orb/ORBVariant.h"

using namespace orb;

namespace passvlt {

namespace {

// A shorter name for Quoted, used in the filter texts below.
std::string Q(const std::string& x) { return Quoted(x); }

// Upper-casing follows the current collation, so the searches below ignore case by its rules.
std::string Upper(const std::string& s) { return TORBCollation::Current().Upper(s); }

// A day (days since 1899-12-30) in the short date format.
std::string ShortDate(int day) {
  int y, m, d;
  // Adds the epoch day back to get the absolute day number before decoding.
  DecodeDayNumber(day + kDateTimeEpochDay, &y, &m, &d);
  return TORBDateFormats::Current().FormatDate(y, m, d);
}

}  // namespace

// The search text is upper-cased and wrapped in %, for example "mail" becomes '%MAIL%'. That
// pattern is then matched as a substring in five columns.
std::string TKeyLedger::SearchFilterText(const std::string& findText) {
  const std::string like = Q("%" + Upper(findText) + "%");
  return " UPPER([SERVICE]) LIKE " + like + " OR UPPER([PASSWORD]) LIKE " + like + "OR UPPER([USERNAME]) LIKE " +
         like + " OR UPPER([DESCRIPTION]) LIKE " + like + "OR UPPER([CAT]) LIKE " + like;
}

std::string TKeyLedger::CategoryFilterText(const std::string& category) {
  // Keeps records whose category equals the given one, leaving out any that match "*" followed by
  // anything and then the category.
  return "[CAT] = " + Q(category) + " AND [CAT] NOT LIKE " + Q("*%" + category);
}

// Scans from the first record, or from the record after the current one when continuing. It stops
// on the first match and stays there. When nothing matches, it goes back to the record it started
// from.
bool TKeyLedger::Find(bool fromNext, bool withCategory) {
  const std::string u = Upper(State.SearchText);
  State.FindFound = false;
  PWT.DisableControls();
  struct Enable {
    TDataSet& t;
    ~Enable() { t.EnableControls(); }
  } enable{PWT};
  TBookmark mark = PWT.GetBookmark();
  if (fromNext) {
    // At the end of the table there is no next record, so the loop below ends at once.
    if (!PWT.Eof()) PWT.Next();
  } else {
    PWT.First();
  }
  // An empty text is never found: it would match every record.
  for (; !u.empty() && !PWT.Eof(); PWT.Next()) {
    bool match = false;
    for (const char* f : {"Service", "Password", "UserName", "Description"})
      match = match || Upper(PWT.FieldByName(f).AsString()).find(u) != std::string::npos;
    if (withCategory) match = match || Upper(PWT.FieldByName("CAT").AsString()).find(u) != std::string::npos;
    if (match) {
      mark = PWT.GetBookmark();
      State.FindFound = true;
      break;
    }
  }
  NextEnabled = FilterSearchEnabled = State.FindFound;
  if (!mark.empty()) PWT.GotoBookmark(mark);
  if (!State.FindFound) ui_.ShowMessage("SEARCH END:  Search item not found.");
  return State.FindFound;
}

void TKeyLedger::GoFindItemButtonClick(const std::string& findText) {
  Guard([&] {
    PostPendingEdits();
    State.SearchText = findText;
    // An asterisk in the search text also searches categories.
    Find(false, Upper(findText).find('*') != std::string::npos);
  });
}

void TKeyLedger::nFindItemNextButtonClick() {
  Guard([&] {
    PostPendingEdits();
    // Continuing a search never searches categories.
    Find(true, false);
  });
}

void TKeyLedger::FilterSearchButtonClick(const std::string& findText) {
  Guard([&] {
    PostPendingEdits();
    State.SearchText = findText;
    PWT.SetFiltered(false);
    PWT.SetFilter(SearchFilterText(findText));
    PWT.SetFiltered(true);
    categoryFiltered_ = false;
  });
}

void TKeyLedger::CMB1Change(int index) {
  // Out-of-range indexes are ignored. Index 0 is "None", which RefreshCategoryLists always puts
  // first.
  if (index < 0 || index >= static_cast<int>(CategoryFilterItems.size())) return;
  State.CurrentCategory = CategoryFilterItems[static_cast<size_t>(index)];
  State.CategoryIndex = index;
  CategoryBoxVisible = false;
  Guard([&] {
    ApplyCategoryFilter();
    if (PWT.Filtered()) FilterLabel = "Records are FILTERED.";
  });
}

void TKeyLedger::ApplyCategoryFilter() {
  PostPendingEdits();
  const bool wasFiltered = PWT.Filtered();
  const std::string before = PWT.Filter();
  PWT.SetFiltered(false);
  // "None" clears every filter, including a search or health filter.
  if (State.CurrentCategory == "None") {
    PWT.SetFilter("");
    categoryFiltered_ = false;
    return;
  }
  // An active filter is widened with OR, so records matching either the old filter or the category
  // are shown.
  PWT.SetFilter(wasFiltered ? before + " OR " + CategoryFilterText(State.CurrentCategory)
                            : CategoryFilterText(State.CurrentCategory));
  PWT.SetFiltered(true);
  categoryFiltered_ = true;
}

void TKeyLedger::BitBtn2Click() {
  Guard([&] {
    PostPendingEdits();
    PWT.SetFiltered(false);
    PWT.SetFilter("");
    categoryFiltered_ = false;
    FilterLabel.clear();
  });
  // Show All also returns to the service order, whatever sort order was chosen before.
  State.SortOrder = 0;
  ApplySortOrder();
}

// Only 30, 60 and 90 days are accepted. Without reset, it shows records set within the last days
// plus one. With reset, it shows records whose reset date falls between today and today plus days
// plus one. Dates are compared as quoted short-format text.
void TKeyLedger::AgeViewClick(int days, bool reset) {
  if (days != 30 && days != 60 && days != 90) return;
  const int today = platform_.Today();
  std::string filter, label;
  if (!reset) {
    const std::string d = ShortDate(today - days - 1);
    // Categories containing an asterisk are left out of both age views.
    filter = "DateSet >= " + Q(d) + " and [CAT] NOT LIKE " + Q("%*%");
    label = "Passwords set since " + d + ".";
  } else {
    const std::string t0 = ShortDate(today), e = ShortDate(today + days + 1);
    filter = std::string(days == 90 ? "[DateReSet]" : "DateReSet") + " >= " + Q(t0) + " AND [DateReset] <=" + Q(e) +
             " and [CAT] NOT LIKE " + Q("%*%");
    label = std::string(days == 90 ? "Passwords to set between " : "Passwords to be set between ") + t0 + " and " + e +
            ".";
  }
  Guard([&] {
    PostPendingEdits();
    PWT.SetFiltered(false);
    PWT.SetFilter(filter);
    PWT.SetFiltered(true);
    categoryFiltered_ = false;
    FilterLabel = label;
  });
}

}  // namespace passvlt
