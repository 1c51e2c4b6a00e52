// The record list as rows and cells.
#include "VaultRowModel.h"

#include "KeyLedger.h"
#include "VaultSecretBuffer.h"
#include "VaultTotp.h"
#include "VaultUtil.h"
#include "orb/ORBText.h"
#include "orb/ORBVariant.h"

using namespace orb;

namespace passvlt {

// Built once on first call; the order fixes the indices kPasswordColumn (2), kDescriptionColumn
// (3) and kCategoryColumn (6), and the last entry has no field because CellText fills it with the
// row number.
const std::vector<TVaultRowModel::TColumn>& TVaultRowModel::Columns() {
  static const std::vector<TColumn> columns = {
      {"Service", "Service"},   {"UserName", "User Name"}, {"Password", "Password"}, {"Description", "Description"},
      {"DateSet", "Date Set"},  {"DateCycle", "DateCycle"}, {"CAT", "CAT"},          {"", "No."},
  };
  return columns;
}

// Registering on PWT is what routes the list's notifications into Changed and OnScrolled; the
// destructor removes the same registration.
TVaultRowModel::TVaultRowModel(TKeyLedger& ledger, TDateStyle dates) : ledger_(ledger), dates_(dates) {
  ledger_.PWT.AddObserver(this);
}

TVaultRowModel::~TVaultRowModel() {
  ledger_.PWT.RemoveObserver(this);
  // The cached row may hold an unmasked password, so its strings are zeroed before the model goes.
  WipeStrings(cached_);
}

void TVaultRowModel::Changed() {
  // Marking the cache stale forces the next CellText to reread; the old strings stay until that
  // reread wipes them at the swap.
  cachedRow_ = -1;
  if (OnChanged) OnChanged();
}

int TVaultRowModel::RowCount() { return ledger_.PWT.Active() ? ledger_.PWT.RecordCount() : 0; }

int TVaultRowModel::CurrentRow() {
  if (!ledger_.PWT.Active() || ledger_.PWT.IsEmpty()) return -1;
  return ledger_.PWT.RecNo() - 1;
}

std::string TVaultRowModel::CellText(int row, int column) {
  const auto& columns = Columns();
  if (column < 0 || column >= static_cast<int>(columns.size()) || row < 0) return "";
  // One whole row is cached, so a grid asking for the cells of a row left to right reads the
  // record once.
  if (row != cachedRow_) {
    std::vector<std::string> cells(columns.size());
    // ReadRow is 1-based. If the table is inactive or the read fails, "" is returned and the
    // previous cache is kept.
    const bool read = ledger_.PWT.Active() && ledger_.PWT.ReadRow(row + 1, [&](TDataSet& t) {
      for (size_t c = 0; c < columns.size(); ++c) {
        if (columns[c].Field.empty()) continue;
        const TField& f = t.FieldByName(columns[c].Field);
        if (f.DataType() != TFieldType::ftDate) {
          cells[c] = f.AsString();
        } else if (dates_ == TDateStyle::Iso) {
          cells[c] = IsoDate(f);
        } else if (!f.IsNull()) {
          int y, m, d;
          // The date's whole-day part, shifted by kDateTimeEpochDay, is the day number
          // DecodeDayNumber splits; a null date in Short style stays "".
          DecodeDayNumber(static_cast<int32_t>(f.AsDateTime()) + kDateTimeEpochDay, &y, &m, &d);
          cells[c] = TORBDateFormats::Current().FormatDate(y, m, d);
        }
      }
    });
    if (!read) return "";
    // Row 0 shows "1".
    cells[columns.size() - 1] = std::to_string(row + 1);
    WipeStrings(cached_);
    cached_ = std::move(cells);
    cachedRow_ = row;
  }
  // Every hidden password reads as eight stars whatever its length, but an empty one stays empty.
  if (column == kPasswordColumn && !ledger_.PasswordsShown) return cached_[static_cast<size_t>(column)].empty() ? "" : "********";
  if (column == kDescriptionColumn && !ledger_.PasswordsShown) return MaskOtpLines(cached_[static_cast<size_t>(column)]);
  return cached_[static_cast<size_t>(column)];
}

}  // namespace passvlt

namespace passvlt {

bool TVaultRowModel::CellMasked(int row, int column) {
  if (ledger_.PasswordsShown || (column != kPasswordColumn && column != kDescriptionColumn)) return false;
  // Fills the cache; if the read failed, cachedRow_ is not `row` and the cell counts as unmasked.
  CellText(row, column);
  if (row != cachedRow_) return false;
  const std::string& text = cached_[static_cast<size_t>(column)];
  return column == kPasswordColumn ? !text.empty() : FindOtpUri(text).has_value();
}

}  // namespace passvlt
