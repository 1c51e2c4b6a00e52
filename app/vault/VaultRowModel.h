// What a grid of the record list needs, without moving the current record:
// the columns, the row count, any cell's text, the current row and a signal
// when the list changed. The Qt grid and `passvlt-cli ls` both read it.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "orb/ORBDataSet.h"

namespace passvlt {

class TKeyLedger;

class TVaultRowModel : public orb::TDataSetObserver {
 public:
  struct TColumn {
    std::string Field;  // "" for the row number
    std::string Title;
  };
  // The grid's columns in order: Service, User Name, Password, Description,
  // Date Set, DateCycle, CAT, No.
  static const std::vector<TColumn>& Columns();
  static constexpr int kPasswordColumn = 2;
  static constexpr int kDescriptionColumn = 3;
  static constexpr int kCategoryColumn = 6;

  enum class TDateStyle { Short, Iso };
  explicit TVaultRowModel(TKeyLedger& ledger, TDateStyle dates = TDateStyle::Short);
  ~TVaultRowModel() override;
  TVaultRowModel(const TVaultRowModel&) = delete;
  TVaultRowModel& operator=(const TVaultRowModel&) = delete;

  int RowCount();
  // 0-based; -1 without a current record.
  int CurrentRow();
  // Passwords, and the Description's otpauth:// lines (their secret), read
  // "********" unless the ledger shows passwords.
  std::string CellText(int row, int column);
  // The cell reads differently from its field (masked): an edit of the text
  // shown would overwrite what is hidden.
  bool CellMasked(int row, int column);
  // Called after any change of the list (records, order, filter, state).
  std::function<void()> OnChanged;
  // Called when the current record moved and nothing else changed.
  std::function<void()> OnScrolled;

  void ActiveChanged(orb::TDataSet&) override { Changed(); }
  void DataSetChanged(orb::TDataSet&) override { Changed(); }
  void RecordChanged(orb::TDataSet&, orb::TField*) override { Changed(); }
  void DataSetScrolled(orb::TDataSet&, int) override {
    if (OnScrolled) OnScrolled();
  }

 private:
  void Changed();
  TKeyLedger& ledger_;
  TDateStyle dates_;
  int cachedRow_ = -1;
  std::vector<std::string> cached_;
};

}  // namespace passvlt
