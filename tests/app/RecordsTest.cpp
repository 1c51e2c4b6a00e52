// The record list, search, filters and age views over a small fixture.
#include <gtest/gtest.h>

#include "KeyLedger.h"
#include "ScriptedPorts.h"
#include "TestSupport.h"
#include "VaultGenerator.h"
#include "VaultRowModel.h"
#include "orb/ORBText.h"
#include "orb/ORBVariant.h"

using namespace passvlt;
using namespace orb;

namespace {

int Day(int y, int m, int d) { return DayNumber(y, m, d) - kDateTimeEpochDay; }

class Records : public ::testing::Test {
 protected:
  void SetUp() override {
    TORBDateFormats::SetCurrent(&formats);
    platform.today = Day(2027, 3, 1);
    ui.newVault = TVaultUI::TNewVault{"program", "program", "Q", "A", 30};
    ASSERT_TRUE(std::make_unique<TKeyLedger>(ui, platform, dir.file("v"))->CreateVault());
    v = Start();
    struct Row {
      const char* service;
      const char* user;
      const char* password;
      const char* cat;
      int set, reset;
    };
    const int t = platform.today;
    // Mixed case, a quote, '%' and '_', a non-aging category, an empty one, equal dates.
    for (const Row& r : {Row{"bank", "Alice", "it's", "Banking", t - 10, t + 10},
                         Row{"Bank B", "bob", "50%_off", "Banking", t - 40, t + 45},
                         Row{"mail", "carol", "x", "*Banking", t - 10, t + 5},
                         Row{"Zeta", "Dave", "y", "", t - 10, t + 80},
                         Row{"alpha", "eve", "p_q", "Email", t - 100, t + 200}}) {
      v->PWT.Append();
      v->PWT.FieldByName("Service").SetAsString(r.service);
      v->PWT.FieldByName("UserName").SetAsString(r.user);
      v->PWT.FieldByName("Password").SetAsString(r.password);
      v->PWT.FieldByName("CAT").SetAsString(r.cat);
      v->PWT.FieldByName("DateSet").SetAsDateTime(r.set);
      v->PWT.FieldByName("DateReset").SetAsDateTime(r.reset);
      v->PWT.Post();
    }
    v->RefreshCategoryLists();
  }
  void TearDown() override { TORBDateFormats::SetCurrent(nullptr); }
  std::unique_ptr<TKeyLedger> Start() {
    ui.passwords = {"program"};
    auto l = std::make_unique<TKeyLedger>(ui, platform, dir.file("v"));
    EXPECT_EQ(l->FormCreate(), TKeyLedger::TStartup::Ready);
    return l;
  }
  // The services in the list's order.
  std::vector<std::string> Services() { return ListedServices(*v); }
  TORBDateFormats formats;
  orbtest::TempDir dir;
  TScriptUI ui;
  TFakePlatform platform;
  std::unique_ptr<TKeyLedger> v;
};

using Names = std::vector<std::string>;

TEST_F(Records, EachSortCodeOrdersTheList) {
  const std::vector<std::pair<int, Names>> cases = {
      {0, {"alpha", "bank", "Bank B", "mail", "Zeta"}},
      {1, {"alpha", "Bank B", "bank", "mail", "Zeta"}},
      {2, {"Zeta", "mail", "bank", "Bank B", "alpha"}},
      {3, {"bank", "Bank B", "mail", "Zeta", "alpha"}},
      {4, {"bank", "Bank B", "mail", "Zeta", "alpha"}},
      {5, {"Zeta", "mail", "bank", "Bank B", "alpha"}},
  };
  for (const auto& [code, order] : cases) {
    v->SortMenuClick(code);
    EXPECT_EQ(Services(), order) << "sort code " << code;
  }
  // Title clicks on Date Set alternate between oldest and newest first.
  v->XDBGrid1TitleClick("DateSet");
  EXPECT_EQ(Services().front(), "alpha");
  v->XDBGrid1TitleClick("DateSet");
  EXPECT_EQ(Services().front(), "Zeta");
  // Show All goes back to the service order; the categories list skips '*' and empty ones.
  v->BitBtn2Click();
  EXPECT_EQ(Services().front(), "alpha");
  EXPECT_EQ(v->CategoryFilterItems, (Names{"None", "Banking", "Email"}));
  EXPECT_EQ(v->PickListItems, (Names{"WEB", "EMail", "Banking", "Email"}));
}

TEST_F(Records, AddGivesTodayAndTheCycleAndTakesOnlyAFilteredCategory) {
  const int t = platform.today;
  v->AddRecordButtonClick();
  EXPECT_EQ(v->PWT.State(), dsEdit);
  EXPECT_EQ(v->PWT.FieldByName("DateSet").AsDateTime(), t);
  EXPECT_EQ(v->PWT.FieldByName("DateCycle").AsDateTime(), t + 30);
  v->DeleteRecordButtonClick();

  // Under a category filter the new record takes the category.
  v->CMB1Change(2);  // Email
  v->AddRecordButtonClick();
  EXPECT_EQ(v->PWT.FieldByName("CAT").AsString(), "Email");
  v->SaveButtonClick();
  EXPECT_EQ(Services().size(), 2u);
  v->DeleteRecordButtonClick();

  // Under a search filter it takes none, and stays the record being typed
  // until it is saved, though the filter would hide it.
  v->FilterSearchButtonClick("bank");
  v->AddRecordButtonClick();
  EXPECT_EQ(v->PWT.FieldByName("CAT").AsString(), "");
  ASSERT_TRUE(v->SetFieldText("Service", "new one"));
  EXPECT_FALSE(v->SetFieldText("Password", std::string(46, 'p')));  // never cut silently
  EXPECT_EQ(v->PWT.FieldByName("Service").AsString(), "new one");
  v->SaveButtonClick();
  v->BitBtn2Click();
  EXPECT_EQ(Services().size(), 6u);

  // With no days set, the cycle date is the set date; leaving the grid's
  // Date Set column then counts 30 days.
  v->State.DaysReset = 0;
  v->AddRecordButtonClick();
  EXPECT_EQ(v->PWT.FieldByName("DateCycle").AsDateTime(), t);
  v->XDBGrid1ColExit("DateSet");
  EXPECT_EQ(v->PWT.FieldByName("DateCycle").AsDateTime(), t + 30);
}

TEST_F(Records, SaveAndThePanelBoxesComputeTheCycleDate) {
  v->SortMenuClick(0);
  v->PWT.First();  // alpha
  v->SaveButtonClick();
  EXPECT_EQ(v->PWT.FieldByName("DateCycle").AsDateTime(), platform.today - 100 + 30);
  // Leaving the Date Set box keeps a cycle date that is there.
  v->PWT.Edit();
  v->PWT.FieldByName("DateSet").SetAsDateTime(platform.today);
  v->DBEdit8Exit();
  EXPECT_EQ(v->PWT.FieldByName("DateCycle").AsDateTime(), platform.today - 70);
  // An empty Date Set gives no cycle date, not 1899-12-30 plus the days.
  v->PWT.Edit();
  v->PWT.FieldByName("DateSet").Clear();
  v->SaveButtonClick();
  EXPECT_TRUE(v->PWT.FieldByName("DateCycle").IsNull());
  // The Date Reset box fills an empty cycle date from the reset date.
  v->DBEdit9Exit();
  EXPECT_EQ(v->PWT.FieldByName("DateCycle").AsDateTime(), platform.today + 200 + 30);
  // Move to old password.
  v->Label33Click();
  EXPECT_EQ(v->PWT.FieldByName("OldPassword").AsString(), "p_q");
  EXPECT_EQ(v->PWT.FieldByName("DateSet").AsDateTime(), platform.today);
}

TEST_F(Records, FindAndNextLookAsTyped) {
  v->SortMenuClick(0);
  struct Case {
    std::string text;
    std::string found;  // "" = not found
  };
  for (const Case& c : std::vector<Case>{{"BANK", "bank"},
                                         {"it's", "bank"},
                                         {"%_", "Bank B"},  // literally, not as wildcards
                                         {"*bank", "mail"},  // '*' brings in the category
                                         {"dav", "Zeta"},
                                         {"zzz", ""},
                                         {"", ""}}) {
    v->SortMenuClick(0);
    v->PWT.Last();
    ui.messages.clear();
    v->GoFindItemButtonClick(c.text);
    EXPECT_EQ(v->State.FindFound, !c.found.empty()) << c.text;
    if (!c.found.empty()) {
      EXPECT_EQ(v->PWT.FieldByName("Service").AsString(), c.found) << c.text;
      EXPECT_TRUE(v->NextEnabled);
    } else {
      EXPECT_EQ(ui.messages, Names{"SEARCH END:  Search item not found."}) << c.text;
      EXPECT_EQ(v->PWT.FieldByName("Service").AsString(), "Zeta");  // stays where it was
    }
  }
  v->GoFindItemButtonClick("bank");
  v->nFindItemNextButtonClick();
  EXPECT_EQ(v->PWT.FieldByName("Service").AsString(), "Bank B");
  v->nFindItemNextButtonClick();  // Next never looks at the category: mail is not found
  EXPECT_FALSE(v->State.FindFound);
  EXPECT_FALSE(v->NextEnabled);
}

TEST_F(Records, SearchAndCategoryFilters) {
  EXPECT_EQ(TKeyLedger::SearchFilterText("it's"),
            " UPPER([SERVICE]) LIKE '%IT''S%' OR UPPER([PASSWORD]) LIKE '%IT''S%'OR UPPER([USERNAME]) LIKE '%IT''S%' "
            "OR UPPER([DESCRIPTION]) LIKE '%IT''S%'OR UPPER([CAT]) LIKE '%IT''S%'");
  v->SortMenuClick(0);
  const std::vector<std::pair<std::string, Names>> searches = {
      {"bank", {"bank", "Bank B", "mail"}},  // the category takes part
      {"it's", {"bank"}},
      {"%", {"alpha", "bank", "Bank B", "mail", "Zeta"}},  // a wildcard here
  };
  for (const auto& [text, services] : searches) {
    v->FilterSearchButtonClick(text);
    EXPECT_EQ(Services(), services) << text;
  }

  v->BitBtn2Click();
  v->CMB1Change(1);  // Banking: not "*Banking"
  EXPECT_EQ(Services(), (Names{"bank", "Bank B"}));
  EXPECT_EQ(v->FilterLabel, "Records are FILTERED.");
  v->CMB1Change(2);  // and Email
  EXPECT_EQ(Services(), (Names{"alpha", "bank", "Bank B"}));
  v->CMB1Change(0);  // None
  EXPECT_EQ(Services().size(), 5u);
  // Alt+click on a category cell filters by it.
  v->PWT.First();
  v->XDBGrid1CellClick("CAT", true);
  EXPECT_EQ(Services(), (Names{"alpha"}));
}

TEST_F(Records, AgeViewsAtAPinnedToday) {
  v->SortMenuClick(0);
  struct Case {
    int days;
    bool reset;
    Names services;
    std::string label;
  };
  const std::vector<Case> cases = {
      {30, false, {"bank", "Zeta"}, "Passwords set since 2027-01-29."},
      {90, false, {"bank", "Bank B", "Zeta"}, "Passwords set since 2026-11-30."},
      {30, true, {"bank"}, "Passwords to be set between 2027-03-01 and 2027-04-01."},
      {60, true, {"bank", "Bank B"}, "Passwords to be set between 2027-03-01 and 2027-05-01."},
      {90, true, {"bank", "Bank B", "Zeta"}, "Passwords to set between 2027-03-01 and 2027-05-31."},
  };
  for (const Case& c : cases) {
    v->AgeViewClick(c.days, c.reset);
    EXPECT_EQ(Services(), c.services) << c.days << c.reset;
    EXPECT_EQ(v->FilterLabel, c.label);
  }
  // Day first: the same records.
  formats.DatePattern = "dd/mm/yyyy";
  formats.DateSeparator = '/';
  v->AgeViewClick(30, false);
  EXPECT_EQ(Services(), (Names{"bank", "Zeta"}));
  EXPECT_EQ(v->FilterLabel, "Passwords set since 29/01/2027.");
}

TEST_F(Records, PasswordsShowOnlyAfterAFreshMatchAndCopyTrimmed) {
  TVaultRowModel rows(*v);
  v->SortMenuClick(0);
  EXPECT_EQ(rows.CellText(1, TVaultRowModel::kPasswordColumn), "********");
  ui.passwords = {"program"};
  v->TogglePasswordClick();
  EXPECT_EQ(rows.CellText(1, TVaultRowModel::kPasswordColumn), "it's");
  v->TogglePasswordClick();  // hides without asking
  ui.passwords = {std::nullopt};  // Abort does not reuse the earlier match
  v->TogglePasswordClick();
  EXPECT_FALSE(v->PasswordsShown);
  ui.passwords = {"wrong"};
  v->TogglePasswordClick();
  EXPECT_FALSE(v->PasswordsShown);
  // Alt+click on the row indicator copies the trimmed password, shown or not.
  v->PWT.Edit();
  v->PWT.FieldByName("Password").SetAsString("  padded ");
  v->PWT.Post();
  v->XDBGrid1IndicatorClick(true);
  EXPECT_EQ(ui.clipboard, "padded");
  EXPECT_FALSE(v->PanelVisible);
  v->XDBGrid1IndicatorClick(false);
  EXPECT_TRUE(v->PanelVisible);
  EXPECT_TRUE(v->PanelPasswordMasked);
}

TEST_F(Records, SortViewAndCategoryComeBackAtTheNextStart) {
  v->SortMenuClick(3);
  v->ViewMenuClick(12);
  v->CMB1Change(1);
  v->State.SaveDesktop = true;
  ui.passwords = {"program"};
  ASSERT_TRUE(v->ExitButtonClick());
  v = Start();
  EXPECT_EQ(v->State.SortOrder, 3);
  EXPECT_EQ(v->State.LinesSetting, "12");
  EXPECT_EQ(v->State.CurrentCategory, "Banking");
  EXPECT_EQ(v->FilterLabel, "Records are FILTERED.");
  EXPECT_EQ(Services(), (Names{"bank", "Bank B"}));
}

TEST(Generator, ClassesAndEnds) {
  for (int round = 0; round < 200; ++round) {
    const std::string letters = GeneratePassword(8, false, false);
    ASSERT_EQ(letters.size(), 8u);
    for (char c : letters) EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(c))) << letters;
    const std::string symbols = GeneratePassword(24, true, false);
    for (char c : symbols) EXPECT_FALSE(std::isdigit(static_cast<unsigned char>(c))) << symbols;
    const std::string all = GeneratePassword(16, true, true);
    EXPECT_EQ(all.find('\''), std::string::npos);
    for (char end : {all.front(), all.back()}) {
      EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(end)) || end == '0' || end == '!') << all;
    }
  }
  EXPECT_NE(GeneratePassword(24, true, true), GeneratePassword(24, true, true));
}

}  // namespace
