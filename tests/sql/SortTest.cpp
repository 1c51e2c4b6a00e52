// The statement rows' external sort and TOP heap against a plain stable sort.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "sql/ORBSQLSort.h"
#include "tables/ORBTypes.h"

using namespace orb;

namespace {

// Sets the SQL memory budget for one case and resets it to 0, the default, when the scope ends, so
// later cases start from the default.
struct TBudget {
  explicit TBudget(int64_t bytes) { SetSQLMemoryBudget(bytes); }
  ~TBudget() { SetSQLMemoryBudget(0); }
};

// Key columns 0 (integer, NULL one time in seven) and 1 (text, few values);
// column 2 numbers the rows so their order among equal keys shows.
std::vector<TORBSQLRow> Rows(size_t n, uint32_t seed) {
  // Seeding makes each case's rows the same on every run.
  std::mt19937 rng(seed);
  std::vector<TORBSQLRow> rows;
  for (size_t i = 0; i < n; ++i) {
    TORBSQLRow r(3);
    // rng() % 7 is zero about once in seven draws, and those rows get a NULL key.
    if (rng() % 7) r[0].SetInteger(rng() % 5, stInteger);
    else r[0].SetNull(stInteger);
    // The texts differ by case and include a non-ASCII letter, so the comparator's text ordering
    // is exercised.
    static const char* texts[] = {"a", "B", "b", "apple", "Äpfel"};
    r[1].SetString(texts[rng() % 5]);
    r[2].SetInteger(static_cast<int64_t>(i), stInteger);
    rows.push_back(std::move(r));
  }
  return rows;
}

// Each value is written followed by ",", each row ends with ";", and NULL is written as "-".
// Because column 2 is included, the comparison also checks the order of rows with equal keys.
std::string Text(const std::vector<TORBSQLRow>& rows) {
  std::string s;
  for (const TORBSQLRow& r : rows) {
    for (const TORBVariant& v : r) s += (v.IsNull() ? std::string("-") : v.AsString()) + ",";
    s += ";";
  }
  return s;
}

// std::stable_sort with the sorter's own Compare gives the reference order. With unique,
// std::unique keeps the first row of each run of equal keys, which is the earliest to arrive.
std::vector<TORBSQLRow> Expected(std::vector<TORBSQLRow> rows, const std::vector<TORBSortKey>& keys, bool unique) {
  TORBRowSorter cmp(keys, false, nullptr);
  std::stable_sort(rows.begin(), rows.end(), [&](const TORBSQLRow& a, const TORBSQLRow& b) { return cmp.Compare(a, b) < 0; });
  if (unique)
    rows.erase(std::unique(rows.begin(), rows.end(),
                           [&](const TORBSQLRow& a, const TORBSQLRow& b) { return cmp.Compare(a, b) == 0; }),
               rows.end());
  return rows;
}

TEST(SqlRowSorter, OrdersLikeAStableSortWhetherInMemoryOrSpilled) {
  const std::vector<TORBSortKey> ascending{{0, false}, {1, false}}, mixed{{1, true}, {0, false}};
  struct TCase {
    size_t Rows;
    int64_t Budget;  // 0: the default
    bool Unique;
    const std::vector<TORBSortKey>* Keys;
    bool Spills;
  };
  // Cases with a budget of 0 keep up to 300 rows in memory. A 4096-byte or 1-byte budget forces
  // runs to be written, and Spills records which cases must write runs.
  const TCase cases[] = {
      {0, 0, false, &ascending, false},    {0, 1, true, &ascending, false},
      {1, 1, false, &ascending, false},    {300, 0, false, &mixed, false},
      {300, 0, true, &ascending, false},   {300, 4096, false, &ascending, true},
      {300, 4096, true, &mixed, true},     {400, 1, false, &mixed, true},  // two rows a run, many passes
      {400, 1, true, &ascending, true},
  };
  // Memory-only runs go to a memory stream; the answer is the same.
  for (const bool memoryOnly : {false, true})
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Rows << " rows, budget " << c.Budget << ", unique " << c.Unique
                                    << ", memory only " << memoryOnly);
    TBudget budget(c.Budget);
    const std::vector<TORBSQLRow> input = Rows(c.Rows, static_cast<uint32_t>(c.Rows));
    TORBRowSorter sorter(*c.Keys, c.Unique, nullptr, memoryOnly);
    for (TORBSQLRow r : input) sorter.Add(std::move(r));
    // Next also tells where the keys change (the ends of groups).
    TORBRowSorter cmp(*c.Keys, false, nullptr);
    std::vector<TORBSQLRow> got;
    bool same = true;
    // For the first row, the second argument of Next must report false. After that it is true
    // exactly when the row's keys equal the previous row's.
    for (TORBSQLRow r; sorter.Next(r, &same);) {
      EXPECT_EQ(same, !got.empty() && cmp.Compare(got.back(), r) == 0) << got.size();
      got.push_back(r);
    }
    EXPECT_EQ(Text(got), Text(Expected(input, *c.Keys, c.Unique)));
    // Runs are counted in both the file and memory-only modes.
    EXPECT_EQ(sorter.RunsWritten() > 0, c.Spills);
    TORBSQLRow r;
    // Once the sorter is drained, Next keeps returning false.
    EXPECT_FALSE(sorter.Next(r));
  }
}

TEST(SqlRowSorter, RaisesTheCallersErrorWhenValuesDoNotCompare) {
  TBudget budget(1);
  // The callback receives the comparison failure and throws its own exception, and the test checks
  // that its code 10340 reaches the caller.
  TORBRowSorter sorter({{0, false}}, false, [](const EORBException& e) {
    throw EORBException::Fmt(10340, "Cannot compare values for fields: %s, %s. Error: %s", "x", "x", e.Text());
  });
  try {
    // Byte and integer keys alternate in column 0 and cannot be compared. The error may come from
    // Add or from Next, so both sit inside the try.
    for (int i = 0; i < 4; ++i) {
      TORBSQLRow r(1);
      if (i % 2) r[0].SetInteger(i, stInteger);
      else r[0].SetBytes("ab", 2, stBytes);
      sorter.Add(std::move(r));
    }
    TORBSQLRow r;
    while (sorter.Next(r)) {
    }
    // Reached only if neither Add nor Next threw.
    FAIL() << "no error";
  } catch (const EORBException& e) {
    EXPECT_EQ(e.NativeErrorCode(), 10340);
  }
}

TEST(SqlTopRows, KeepsTheFirstRowsInOrderWithTiesInArrivalOrder) {
  const std::vector<TORBSortKey> keys{{0, true}, {1, false}};
  const std::vector<TORBSQLRow> input = Rows(500, 7);
  const std::vector<TORBSQLRow> all = Expected(input, keys, false);
  // The limits cover none, one, part of the input, exactly the 500 rows, and more than the input.
  for (size_t limit : {size_t{0}, size_t{1}, size_t{37}, size_t{500}, size_t{900}}) {
    SCOPED_TRACE(limit);
    TORBTopRows top(keys, limit, nullptr);
    for (TORBSQLRow r : input) top.Add(std::move(r));
    // The expected rows are the first min(limit, 500) rows of the full stable sort, so ties keep
    // arrival order.
    const std::vector<TORBSQLRow> want(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(limit, all.size())));
    EXPECT_EQ(Text(top.Take()), Text(want));
  }
}

}  // namespace
