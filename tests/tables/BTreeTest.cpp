// B-tree indexes: a randomized volume run against an independent model,
// equal keys, long keys kept as prefixes, key searches, navigation, record
// numbers, page indexes and damaged pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <optional>
#include <random>

#include "RecordFixture.h"
#include "orb/ORBExcept.h"
#include "storage/ORBCheck.h"
#include "storage/ORBPage.h"
#include "tables/ORBIndexBuild.h"

using namespace orb;
using orbtest::Col;
using orbtest::Field;
using orbtest::RecordFixture;
using orbtest::TempDir;

namespace {

// Field numbers of the volume table.
enum { fID, fD, fS, fC1, fC2, fCI };

// The order of these fields must match the enum above, since Buffer and Check use those enum
// values as field numbers.
TORBFieldDefs VolumeFields() {
  TORBFieldDefs f;
  f.Add(Field("ID", orbtest::kInteger));
  f.Add(Field("D", orbtest::kDate));
  f.Add(Field("S", orbtest::kVarchar, 60));
  f.Add(Field("C1", orbtest::kInteger));
  f.Add(Field("C2", orbtest::kVarchar, 10));
  f.Add(Field("CI", orbtest::kVarchar, 12));
  return f;
}

// One model record; an empty optional stands for a NULL field, so the model can order NULLs
// without the key code.
struct Rec {
  std::optional<int32_t> ID, D, C1;
  std::optional<std::string> S, C2, CI;
};

// A NULL sorts before any value, and two NULLs are equal; for example CmpInt(nullopt, 5) is -1 and
// CmpInt(nullopt, nullopt) is 0.
int CmpInt(const std::optional<int32_t>& a, const std::optional<int32_t>& b) {
  if (!a || !b) return a ? 1 : b ? -1 : 0;
  return *a < *b ? -1 : *a > *b ? 1 : 0;
}

// Follows the same NULL rule as CmpInt, then defers to the current collation; `ci` asks for a
// case-insensitive comparison.
int CmpStr(const std::optional<std::string>& a, const std::optional<std::string>& b, bool ci = false) {
  if (!a || !b) return a ? 1 : b ? -1 : 0;
  return TORBCollation::Current().Compare(*a, *b, ci);
}

// The model's order of each index shape, written without the key code.
int ModelCompare(size_t index, const Rec& a, const Rec& b) {
  // The case numbers follow the order in which the Volume constructor adds its indexes: 0 ID, 1 D,
  // 2 S, 3 DC, 4 CI.
  switch (index) {
    case 0: return CmpInt(a.ID, b.ID);
    case 1: return CmpInt(a.D, b.D);
    case 2: return CmpStr(a.S, b.S);
    case 3: {
      // Negating the result reverses both the values and the place of NULLs, so both descending
      // columns of DC put NULLs last.
      const int c = -CmpInt(a.C1, b.C1);
      return c != 0 ? c : -CmpStr(a.C2, b.C2);
    }
    default: return CmpStr(a.CI, b.CI, true);
  }
}

class Volume {
 public:
  // Only ID is unique; Random draws each ID from a counter, and Update either keeps the old ID or
  // takes a fresh one, so the unique index never sees a duplicate.
  explicit Volume(const std::string& file, uint16_t pageSize = 4096) : t(file, VolumeFields(), pageSize) {
    t.AddIndex("ID", {Col("ID")}, true);
    t.AddIndex("D", {Col("D")});
    t.AddIndex("S", {Col("S")});
    t.AddIndex("DC", {Col("C1", true), Col("C2", true)});
    t.AddIndex("CI", {Col("CI", false, true)});
  }

  Rec Random() {
    Rec r;
    r.ID = nextId_++;
    auto maybe = [&]() { return rng_() % 10 != 0; };  // 10% NULLs
    // Only 30 dates, 45000 to 45029, are possible, so the D index holds long runs of equal keys.
    if (maybe()) r.D = 45000 + static_cast<int32_t>(rng_() % 30);
    if (maybe()) {
      // Long shared prefixes: many values agree on the kept 20 bytes.
      std::string s = rng_() % 3 == 0 ? "account-for-service-" : "shared-";
      const int n = static_cast<int>(rng_() % 20);
      for (int i = 0; i < n; ++i) s += static_cast<char>('a' + rng_() % 26);
      if (rng_() % 50 == 0) s += "\xC3\xA9\xC3\xA9";  // a character across the cut now and then
      r.S = s;
    }
    // C2 takes one of 'a' to 'e' followed by a digit from 0 to 6, which gives 35 values; together
    // with 200 C1 values, the DC index sees many partial and full ties.
    if (maybe()) r.C1 = static_cast<int32_t>(rng_() % 200);
    if (maybe()) r.C2 = std::string(1, static_cast<char>('a' + rng_() % 5)) + std::to_string(rng_() % 7);
    // The digits come from 0 to 499 and are sometimes replaced by as many 'A's; the "abc"/"ABC"
    // lead makes many values equal ignoring case, so CI ties fall back to RecordID order.
    if (maybe()) {
      std::string s = std::to_string(rng_() % 500);
      if (rng_() % 2) std::transform(s.begin(), s.end(), s.begin(), [](char) { return 'A'; });
      r.CI = (rng_() % 2 ? "abc" : "ABC") + s;
    }
    return r;
  }

  // Fields the Rec leaves empty keep whatever NewRecord gave them, which the model reads as NULL.
  std::vector<uint8_t> Buffer(const Rec& r) const {
    std::vector<uint8_t> b = t.NewRecord();
    auto setInt = [&](size_t f, const std::optional<int32_t>& v) {
      if (v) t.SetInt(b, f, *v);
    };
    auto setStr = [&](size_t f, const std::optional<std::string>& v) {
      if (v) t.SetStr(b, f, *v);
    };
    setInt(fID, r.ID);
    setInt(fD, r.D);
    setStr(fS, r.S);
    setInt(fC1, r.C1);
    setStr(fC2, r.C2);
    setStr(fCI, r.CI);
    return b;
  }

  // The model is keyed by the record number of the returned ID, which Check later compares with
  // the IDs stored in the index entries.
  void Insert() {
    Rec r = Random();
    const TORBRecordID id = t.Insert(Buffer(r));
    model_[id.Number()] = r;
  }

  // A record stored without index entries; each builder takes its key.
  void InsertForBuilders(std::vector<std::unique_ptr<TORBIndexBuilder>>& builders) {
    Rec r = Random();
    const std::vector<uint8_t> b = Buffer(r);
    TORBRecordID id;
    ASSERT_TRUE(t.Records().InsertRecord(0, b.data(), id));
    for (auto& builder : builders) builder->Add(b.data(), id);
    model_[id.Number()] = r;
  }

  // Requires a non-empty model. The draw lies in [0, largest key] and lower_bound takes the next
  // live key at or above it, so keys that follow gaps are picked more often: with keys {3, 8},
  // draws 0 to 3 give 3 and draws 4 to 8 give 8.
  int64_t PickLive() {
    auto it = model_.lower_bound(static_cast<int64_t>(rng_() % (model_.rbegin()->first + 1)));
    if (it == model_.end()) it = model_.begin();
    return it->first;
  }

  void Delete() {
    const int64_t key = PickLive();
    t.Delete(TORBRecordID::FromNumber(key));
    model_.erase(key);
  }

  // Half of the updates keep the record's ID, so the unique ID index sees updates that leave its
  // key alone as well as updates that move it.
  void Update() {
    const int64_t key = PickLive();
    Rec r = Random();
    if (rng_() % 2) r.ID = model_[key].ID;  // keep some keys unchanged
    t.Update(TORBRecordID::FromNumber(key), Buffer(r));
    model_[key] = r;
  }

  // Compares every index walk with the model's order and also runs the store's and each index's
  // own checks; the SCOPED_TRACE names the phase in any failure.
  void Check(const char* phase) {
    SCOPED_TRACE(phase);
    ASSERT_EQ(t.Records().RecordCount(), static_cast<int64_t>(model_.size()));
    t.Records().CheckPages(0);
    for (size_t i = 0; i < t.IndexCount(); ++i) {
      SCOPED_TRACE("index " + std::to_string(i));
      std::vector<int64_t> want;
      for (const auto& [k, r] : model_) want.push_back(k);
      // Ties under the model order fall back to page number and then slot, the RecordID order in
      // which an index keeps equal keys; stable_sort over a map walk keeps the result
      // deterministic.
      std::stable_sort(want.begin(), want.end(), [&](int64_t a, int64_t b) {
        const int c = ModelCompare(i, model_.at(a), model_.at(b));
        return c != 0 ? c < 0 : TORBRecordID::FromNumber(a).PageNo < TORBRecordID::FromNumber(b).PageNo ||
                                    (TORBRecordID::FromNumber(a).PageNo == TORBRecordID::FromNumber(b).PageNo &&
                                     TORBRecordID::FromNumber(a).Slot < TORBRecordID::FromNumber(b).Slot);
      });
      std::vector<int64_t> got;
      TORBBTree& tree = t.Index(i).Tree();
      // Walks the tree from its first entry; each entry carries the record ID right after its
      // KeySize key bytes.
      TORBKeyPath p = tree.First(0);
      std::vector<uint8_t> e;
      for (bool more = TORBBTree::AtEntry(p); more; more = tree.Next(0, p)) {
        tree.ReadEntry(0, p, e);
        got.push_back(ReadRecordID(e.data() + tree.KeySize()).Number());
      }
      ASSERT_EQ(got, want);
      // The expected entry count passed in is the model size.
      EXPECT_NO_THROW(t.Index(i).CheckIntegrity(0, static_cast<int64_t>(model_.size())));
    }
  }

  RecordFixture t;
  std::map<int64_t, Rec> model_;

 private:
  // The fixed seed makes the whole run repeat exactly. The bulk load test relies on this: two
  // Volumes draw the same records in the same order.
  std::mt19937 rng_{20261211};
  int32_t nextId_ = 1;
};

// Large counts give deep trees with many splits and merges; the run is checked again after each
// reopen so that what was written to the file is compared with the model.
TEST(BTreeVolume, RandomOperationsMatchTheModelBeforeAndAfterReopening) {
  TempDir dir;
  Volume v(dir.file("volume.orb"));
  for (int i = 0; i < 100000; ++i) v.Insert();
  v.Check("inserts");
  v.t.Reopen();
  v.Check("inserts, reopened");
  for (int i = 0; i < 50000; ++i) v.Delete();
  v.Check("deletes");
  for (int i = 0; i < 20000; ++i) v.Update();
  v.Check("updates");
  v.t.Reopen();
  v.Check("updates, reopened");
  // Roots are saved before the table is emptied, so the test can show that shrinking trees keep
  // their original root page instead of moving it.
  const int32_t roots[] = {v.t.Index(0).Def().RootPageNo, v.t.Index(2).Def().RootPageNo};
  while (!v.model_.empty()) v.Delete();
  v.Check("emptied");
  EXPECT_EQ(v.t.Index(0).Def().RootPageNo, roots[0]);
  EXPECT_EQ(v.t.Index(2).Def().RootPageNo, roots[1]);
  v.t.Commit();
  int64_t leaked = -1;
  // After the commit, the storage check must report nothing.
  EXPECT_EQ(CheckStorage(v.t.Pm(), &leaked), std::vector<std::string>{});
}

// Small pages give the trees several levels. The loaded trees walk in the
// model's order, find and number what inserted trees do, and keep working
// through deletes, updates and inserts afterwards.
TEST(BTreeBulkLoad, SortedKeysLoadTreesThatMatchAndKeepWorking) {
  // With 1024-byte pages the trees get several levels. `inserted` builds its trees by ordinary
  // inserts and `loaded` builds them through the builders; the records match because both Volumes
  // use the same seed.
  TempDir dir;
  constexpr int kRecords = 4000;
  Volume inserted(dir.file("inserted.orb"), 1024), loaded(dir.file("loaded.orb"), 1024);
  std::vector<std::unique_ptr<TORBIndexBuilder>> builders;
  for (size_t i = 0; i < loaded.t.IndexCount(); ++i)
    builders.push_back(std::make_unique<TORBIndexBuilder>(loaded.t.Index(i)));
  for (int n = 0; n < kRecords; ++n) {
    inserted.Insert();
    loaded.InsertForBuilders(builders);
    // Runs on the scratch file for some indexes, keys in memory for others.
    if (n % 1300 == 1299)
      for (size_t i = 0; i < builders.size(); i += 2) builders[i]->Spill();
  }
  EXPECT_EQ(builders[0]->Runs(), 3u);
  EXPECT_EQ(builders[1]->Runs(), 0u);
  // IDs are unique; the other indexes are loaded without the check.
  for (size_t i = 0; i < builders.size(); ++i) EXPECT_EQ(builders[i]->Load(0, i == 0, {}).PageNo, -1) << "index " << i;
  loaded.Check("loaded");
  EXPECT_GE(loaded.t.Index(2).Tree().Depth(0), 3);
  // Both files hold the same records in the same order: positions and key
  // searches give the same records' values.
  const auto same = [&](size_t index) {
    SCOPED_TRACE("index " + std::to_string(index));
    TORBBTreeRecordIndex &a = inserted.t.Index(index), &b = loaded.t.Index(index);
    ASSERT_EQ(a.EntryCount(0), b.EntryCount(0));
    for (int64_t recNo = 1; recNo <= kRecords; recNo += 97) {
      const TORBRecordID ia = a.RecordIDAt(0, recNo), ib = b.RecordIDAt(0, recNo);
      ASSERT_EQ(inserted.model_.at(ia.Number()).ID, loaded.model_.at(ib.Number()).ID);
      std::vector<uint8_t> ra, rb;
      ASSERT_TRUE(inserted.t.Records().ReadIndexedRecord(0, ia, ra));
      ASSERT_TRUE(loaded.t.Records().ReadIndexedRecord(0, ib, rb));
      // Numbering the record found at a position must give that position back.
      EXPECT_EQ(b.RecNoOf(0, ib, rb.data()), recNo);
      const std::vector<uint8_t> key = b.KeyRef().FullKey(rb.data());
      // For every comparison kind, searching from either end, both trees must hit or miss together
      // and have the same number of entries before the hit.
      for (int kind : {ckEqual, ckLess, ckGreater, ckLessOrEqual, ckGreaterOrEqual})
        for (bool fromFirst : {true, false}) {
          const TORBKeyPath pa = a.FindKey(0, kind, key.data(), -1, -1, fromFirst);
          const TORBKeyPath pb = b.FindKey(0, kind, key.data(), -1, -1, fromFirst);
          ASSERT_EQ(pa.Empty(), pb.Empty()) << kind << fromFirst;
          if (!pa.Empty()) {
            EXPECT_EQ(a.Tree().EntriesBefore(0, pa), b.Tree().EntriesBefore(0, pb)) << kind << fromFirst;
          }
        }
    }
  };
  for (size_t i = 0; i < loaded.t.IndexCount(); ++i) same(i);
  // The loaded trees must keep working under ordinary deletes, updates and inserts, and must
  // survive a reopen.
  for (int n = 0; n < 2500; ++n) loaded.Delete();
  for (int n = 0; n < 1500; ++n) loaded.Update();
  for (int n = 0; n < 2500; ++n) loaded.Insert();
  loaded.Check("changed after loading");
  loaded.t.Reopen();
  loaded.Check("reopened");
  loaded.t.Commit();
  int64_t leaked = -1;
  EXPECT_EQ(CheckStorage(loaded.t.Pm(), &leaked), std::vector<std::string>{});
}

// V is never indexed; it only lets records that share a K value differ.
TORBFieldDefs OneInt() {
  TORBFieldDefs f;
  f.Add(Field("K", orbtest::kInteger));
  f.Add(Field("V", orbtest::kInteger));
  return f;
}

// A unique load answers the first record that repeats a key; a tree that
// is not empty is refused.
TEST(BTreeBulkLoad, RepeatedKeysAreFoundAndOnlyEmptyTreesLoad) {
  TempDir dir;
  RecordFixture t(dir.file("dup.orb"), OneInt(), 1024);
  TORBBTreeRecordIndex& ix = t.AddIndex("K", {Col("K")});
  TORBIndexBuilder b(ix);
  std::vector<TORBRecordID> ids;
  // In key order the keys run 1, 3, 3, 3, 5, 9, 9. Equal keys sit in RecordID order, so the first
  // key equal to the one before it is the 3 inserted fourth, ids[3]; the repeated 9s come later.
  for (int k : {5, 3, 9, 3, 1, 9, 3}) {
    auto r = t.NewRecord();
    t.SetInt(r, 0, k);
    TORBRecordID id;
    ASSERT_TRUE(t.Records().InsertRecord(0, r.data(), id));
    b.Add(r.data(), id);
    ids.push_back(id);
  }
  EXPECT_EQ(b.Load(0, true, {}).Number(), ids[3].Number());  // the second 3
  // Finding a duplicate still loads all 7 entries.
  EXPECT_EQ(ix.EntryCount(0), 7);
  EXPECT_NO_THROW(ix.CheckIntegrity(0, 7));
  // The tree now holds entries, so a second builder's Load is refused even without the uniqueness
  // check.
  TORBIndexBuilder again(ix);
  EXPECT_EQ(orbtest::MessageOf([&] { again.Load(0, false, {}); }),
            "Index error: bulk load into a tree that is not empty - Native error: 31190");
}

// Each round inserts 1000 records with key 42 and deletes them in shuffled order; the tree must
// return to a single level each time.
TEST(BTreeEqualKeys, ThousandEqualKeysDeleteInAnyOrderAndSpaceIsReused) {
  TempDir dir;
  RecordFixture t(dir.file("eq.orb"), OneInt());
  TORBBTreeRecordIndex& ix = t.AddIndex("K", {Col("K")});
  std::mt19937 rng(7);
  int64_t pagesAfterFirstRound = 0;
  for (int round = 0; round < 3; ++round) {
    std::vector<TORBRecordID> ids;
    auto r = t.NewRecord();
    t.SetInt(r, 0, 42);
    for (int i = 0; i < 1000; ++i) {
      // Setting V to the counter makes the 1000 records distinct while the key stays equal.
      t.SetInt(r, 1, i);
      ids.push_back(t.Insert(r));
    }
    // Equal keys sit in RecordID order.
    std::vector<int64_t> got;
    TORBKeyPath p = ix.Tree().First(0);
    std::vector<uint8_t> e;
    for (bool more = TORBBTree::AtEntry(p); more; more = ix.Tree().Next(0, p)) {
      ix.Tree().ReadEntry(0, p, e);
      got.push_back(ReadRecordID(e.data() + ix.Tree().KeySize()).Number());
    }
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), [](int64_t a, int64_t b) {
      return CompareRecordIDs(TORBRecordID::FromNumber(a), TORBRecordID::FromNumber(b)) < 0;
    }));
    std::shuffle(ids.begin(), ids.end(), rng);
    for (const TORBRecordID& id : ids) ASSERT_NO_FATAL_FAILURE(t.Delete(id));
    EXPECT_EQ(ix.EntryCount(0), 0);
    EXPECT_EQ(ix.Tree().Depth(0), 1);
    t.Commit();
    // The page count is taken after the first round's commit; later rounds must reuse its freed
    // pages instead of growing the file.
    if (round == 0) pagesAfterFirstRound = t.Pm().GetTotalPageCount();
  }
  EXPECT_EQ(t.Pm().GetTotalPageCount(), pagesAfterFirstRound);
  EXPECT_EQ(CheckStorage(t.Pm()), std::vector<std::string>{});
}

TORBFieldDefs LongString() {
  TORBFieldDefs f;
  f.Add(Field("S", orbtest::kVarchar, 40));
  f.Add(Field("W", orbtest::kWideString, 40));
  return f;
}

// S is unique with a 20-byte kept prefix; W is a wide-string index.
TEST(BTreeLongKeys, PrefixesNeverDecideEqualityOrUniqueness) {
  TempDir dir;
  RecordFixture t(dir.file("long.orb"), LongString());
  TORBBTreeRecordIndex& s = t.AddIndex("S", {Col("S")}, true);
  TORBBTreeRecordIndex& w = t.AddIndex("W", {Col("W")});
  // All 25 shared characters lie past the kept 20 bytes, so a and b differ only beyond the prefix.
  const std::string shared = "abcdefghijklmnopqrstuvwxy";  // 25 characters
  auto rec = [&](const std::string& v) {
    auto r = t.NewRecord();
    t.SetStr(r, 0, v);
    return r;
  };
  const auto a = rec(shared + "ZZZZZ"), b = rec(shared + "AAAAA");
  t.Insert(a);
  // Distinct values: no conflict, though their kept 20 bytes are equal.
  EXPECT_FALSE(s.KeyConflicts(0, nullptr, b.data(), {}));
  const TORBRecordID idB = t.Insert(b);
  EXPECT_TRUE(s.KeyConflicts(0, nullptr, rec(shared + "AAAAA").data(), {}));
  // Checking b against itself under its own ID must not count as a conflict.
  EXPECT_FALSE(s.KeyConflicts(0, b.data(), b.data(), idB));
  // Order by full values.
  EXPECT_EQ(s.RecNoOf(0, idB, b.data()), 1);
  // An update that changes only bytes past the prefix moves the key.
  auto c = rec(shared + "ZZZZZZ");
  t.Update(idB, c);
  // c differs from the remaining record only past the prefix, so it must now sort after it.
  EXPECT_EQ(s.RecNoOf(0, idB, c.data()), 2);
  s.CheckIntegrity(0, 2);

  // A prefix that ends inside a two-byte character, in narrow and wide form.
  std::vector<TORBRecordID> ids;
  const std::string e2 = "\xC3\xA9";  // é
  const std::vector<std::string> values = {"0123456789012345678" + e2 + "b", "0123456789012345678" + e2 + "a",
                                           "0123456789012345678e", "0123456789012345678" + e2};
  // Each value goes to S with an "x" in front and to W as raw UTF-16 code units written at the
  // field's memory offset after the NULL flag is cleared.
  for (const std::string& v : values) {
    auto r = rec("x" + v);
    orb::SetFieldNull(r.data(), 1, false);
    const std::u16string u = Utf8ToUtf16(v);
    std::memcpy(r.data() + t.Fields()[1].MemoryOffset, u.data(), u.size() * 2);
    ids.push_back(t.Insert(r));
  }
  // Six records now exist: the two above and these four.
  s.CheckIntegrity(0, 6);
  w.CheckIntegrity(0, 6);
  std::vector<std::string> sorted = values;
  std::sort(sorted.begin(), sorted.end(),
            [](const std::string& x, const std::string& y) { return TORBCollation::Current().Compare(x, y, false) < 0; });
  for (size_t i = 0; i < values.size(); ++i) {
    std::vector<uint8_t> r;
    ASSERT_TRUE(t.Records().ReadIndexedRecord(0, ids[i], r));
    const auto pos = std::find(sorted.begin(), sorted.end(), values[i]) - sorted.begin();
    // The two earlier records left W NULL, and NULLs sort first, so the value ranked `pos` in
    // collation order must sit at position pos + 3.
    EXPECT_EQ(w.RecNoOf(0, ids[i], r.data()), 2 + pos + 1) << i;  // after the two NULL wide values
  }
}

TEST(BTreeLongKeys, KeyTooLargeForAThirdOfAPageIsRefused) {
  TempDir dir;
  TORBFieldDefs f;
  f.Add(Field("S", orbtest::kVarchar, 2000));
  RecordFixture t(dir.file("big.orb"), f);
  // A column given a 2000-byte key length is refused with this message, while the same field under
  // Col's default length is accepted.
  EXPECT_EQ(orbtest::MessageOf([&] { t.AddIndex("S", {Col("S", false, false, 2000)}); }),
            "Index error: invalid params - Native error: 20078");
  EXPECT_NO_THROW(t.AddIndex("S20", {Col("S")}));
}

class BTreeSearch : public ::testing::Test {
 protected:
  // Keys 10 to 100 in steps of 10, with 20 inserted twice, plus one record with K left NULL: 12
  // entries in all.
  void SetUp() override {
    t = std::make_unique<RecordFixture>(dir.file("s.orb"), OneInt());
    ix = &t->AddIndex("K", {Col("K")});
    // Keys 10, 20, 20, 30, ... 100 and a NULL.
    for (int k = 10; k <= 100; k += 10) {
      auto r = t->NewRecord();
      t->SetInt(r, 0, k);
      ids.push_back(t->Insert(r));
      if (k == 20) ids.push_back(t->Insert(r));
    }
    ids.push_back(t->Insert(t->NewRecord()));
  }
  // The key at a path, or -1 for none / NULL.
  int KeyAt(const TORBKeyPath& p) {
    if (!TORBBTree::AtEntry(p)) return -1;
    std::vector<uint8_t> r;
    EXPECT_TRUE(t->Records().ReadIndexedRecord(0, ix->RecordIDAtPath(0, p), r));
    if (FieldIsNull(r.data(), 0)) return 0;
    int32_t v;
    std::memcpy(&v, r.data() + t->Fields()[0].MemoryOffset, 4);
    return v;
  }
  TempDir dir;
  std::unique_ptr<RecordFixture> t;
  TORBBTreeRecordIndex* ix = nullptr;
  std::vector<TORBRecordID> ids;
};

TEST_F(BTreeSearch, FindKeyByComparisonKind) {
  struct Case {
    int Kind, Key;
    bool FromFirst;
    int Want;
  } cases[] = {
      {ckEqual, 20, true, 20},  {ckEqual, 25, true, -1},        {ckEqual, 20, false, 20},
      {ckLess, 20, true, 0},    {ckLess, 20, false, 10},        {ckLess, -5, false, 0},
      {ckLessOrEqual, 25, false, 20}, {ckGreater, 20, true, 30}, {ckGreater, 100, true, -1},
      {ckGreaterOrEqual, 25, true, 30}, {ckGreater, 5, false, 100}, {ckGreaterOrEqual, 101, false, -1},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> key = ix->KeyRef().FullKeyFromValues({[&] {
      TORBVariant v;
      v.SetInteger(c.Key, stInteger);
      return v;
    }()});
    EXPECT_EQ(KeyAt(ix->FindKey(0, c.Kind, key.data(), 1, -1, c.FromFirst)), c.Want)
        << "kind " << c.Kind << " key " << c.Key << " first " << c.FromFirst;
  }
  // The two entries of 20 are distinct paths: first and last differ.
  std::vector<uint8_t> k20 = ix->KeyRef().FullKeyFromValues({[] {
    TORBVariant v;
    v.SetInteger(20, stInteger);
    return v;
  }()});
  // The two entries with key 20 have different RecordIDs, so the first and last matches must be
  // different paths.
  EXPECT_NE(TORBKeyPath::Compare(ix->FindKey(0, ckEqual, k20.data(), 1, -1, true),
                                 ix->FindKey(0, ckEqual, k20.data(), 1, -1, false)),
            0);
  // A range starting at 20 with no upper key must estimate above zero entries.
  EXPECT_GT(ix->EstimateRange(0, ckGreaterOrEqual, k20.data(), ckLessOrEqual, nullptr, 1, 12), 0);
}

TEST_F(BTreeSearch, NavigationRecordNumbersAndThePositionCache) {
  TORBIndexPositionCache cache;
  TORBRecordID id;
  std::vector<int> seen;
  std::vector<uint8_t> r;
  // The first call starts from the beginning, with no current record; later calls pass the record
  // just read, together with the position cache.
  int res = ix->Navigate(0, nmNext, true, false, id, nullptr, &cache);
  while (res == grFound) {
    ASSERT_TRUE(t->Records().ReadIndexedRecord(0, id, r));
    seen.push_back(FieldIsNull(r.data(), 0) ? 0 : GetLE<int32_t>(r.data() + t->Fields()[0].MemoryOffset));
    // Position numbers and record numbers must agree with how many entries have been visited so
    // far.
    EXPECT_EQ(ix->RecordIDAt(0, static_cast<int64_t>(seen.size())), id);
    EXPECT_EQ(ix->RecNoOf(0, id, r.data()), static_cast<int64_t>(seen.size()));
    res = ix->Navigate(0, nmNext, false, false, id, r.data(), &cache);
  }
  EXPECT_EQ(res, grEOF);
  EXPECT_EQ(seen, (std::vector<int>{0, 10, 20, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
  // There are 12 entries, so position 13 is out of range and raises its error; asking for the
  // current entry after EOF raises another.
  EXPECT_EQ(orbtest::CodeOf([&] { ix->RecordIDAt(0, 13); }), 20075);
  EXPECT_EQ(orbtest::CodeOf([&] { ix->Navigate(0, nmCurrent, false, false, id, r.data(), &cache); }), 20053);

  // A change invalidates the cached path: navigation re-finds the record.
  TORBRecordID at = ids[3];  // key 30
  ASSERT_TRUE(t->Records().ReadIndexedRecord(0, at, r));
  // Navigate moves `at` in place, here back to the second record with key 20.
  ASSERT_EQ(ix->Navigate(0, nmPrior, false, false, at, r.data(), &cache), grFound);  // 20 (second)
  auto k25 = t->NewRecord();
  t->SetInt(k25, 0, 25);
  // Inserting 25 changes the tree after the cache was filled; stepping on from the second 20 must
  // then land on 25, which now sits between 20 and 30.
  t->Insert(k25);
  ASSERT_TRUE(t->Records().ReadIndexedRecord(0, at, r));
  ASSERT_EQ(ix->Navigate(0, nmNext, false, false, at, r.data(), &cache), grFound);
  ASSERT_TRUE(t->Records().ReadIndexedRecord(0, at, r));
  EXPECT_EQ(GetLE<int32_t>(r.data() + t->Fields()[0].MemoryOffset), 25);
  // A record no longer in the index: navigation carries on from where its
  // entry was (the next entry, not a failure).
  const TORBRecordID gone = ids[0];
  ASSERT_TRUE(t->Records().ReadIndexedRecord(0, gone, r));
  const int32_t goneKey = GetLE<int32_t>(r.data() + t->Fields()[0].MemoryOffset);
  // Only the index entry is removed; the record stays readable.
  ix->DeleteKey(0, r.data(), gone);
  TORBRecordID g = gone;
  ASSERT_EQ(ix->Navigate(0, nmNext, false, false, g, r.data(), &cache), grFound);
  EXPECT_FALSE(g == gone);
  std::vector<uint8_t> after;
  ASSERT_TRUE(t->Records().ReadIndexedRecord(0, g, after));
  // Key 10 has no other entry, so the next entry found holds a key at or above it.
  EXPECT_GE(GetLE<int32_t>(after.data() + t->Fields()[0].MemoryOffset), goneKey);
  EXPECT_EQ(orbtest::MessageOf([&] { ix->DeleteKey(0, r.data(), gone); }),
            "Index error: cannot delete entry. Entry not found - Native error: 20027");
}

TEST(BTreeDescending, NullsFirstAscendingLastDescendingAndCaseInsensitiveNeighbours) {
  TempDir dir;
  TORBFieldDefs f;
  f.Add(Field("S", orbtest::kVarchar, 10));
  RecordFixture t(dir.file("d.orb"), f);
  TORBBTreeRecordIndex& asc = t.AddIndex("A", {Col("S")});
  TORBBTreeRecordIndex& desc = t.AddIndex("D", {Col("S", true)});
  TORBBTreeRecordIndex& ci = t.AddIndex("C", {Col("S", false, true)});
  // The empty string stands for a NULL field.
  for (const char* v : {"abd", "ABC", "", "abc", "Abe"}) {
    auto r = t.NewRecord();
    if (*v) t.SetStr(r, 0, v);
    t.Insert(r);
  }
  auto order = [&](TORBBTreeRecordIndex& ix) {
    std::string out;
    TORBRecordID id;
    std::vector<uint8_t> r;
    for (int res = ix.Navigate(0, nmNext, true, false, id, nullptr, nullptr); res == grFound;
         res = ix.Navigate(0, nmNext, false, false, id, r.data(), nullptr)) {
      EXPECT_TRUE(t.Records().ReadIndexedRecord(0, id, r));
      // The text is read as a NUL-terminated string from byte 1 of the record buffer.
      out += FieldIsNull(r.data(), 0) ? std::string("-") : std::string(reinterpret_cast<char*>(r.data() + 1));
      out += ' ';
    }
    return out;
  };
  // Under the collation, "abc" sorts before "ABC". The descending index reverses the whole order,
  // NULL included.
  EXPECT_EQ(order(asc), "- abc ABC abd Abe ");
  EXPECT_EQ(order(desc), "Abe abd ABC abc - ");
  // Equal ignoring case: in RecordID (here insertion) order.
  EXPECT_EQ(order(ci), "- ABC abc abd Abe ");
}

// Bulk loads sort by order keys: memcmp of two keys' order keys must agree
// with CompareFull in sign (equal included) for every column kind they
// take, and indexes they cannot serve must say so.
TEST(BTreeOrderKeys, MemcmpAgreesWithCompareFull) {
  TempDir dir;
  TORBFieldDefs f;
  f.Add(Field("S", orbtest::kVarchar, 12));
  f.Add(Field("I", orbtest::kInteger));
  f.Add(Field("D", orbtest::kDate));
  RecordFixture t(dir.file("k.orb"), f);
  // Each index mixes ascending and descending columns, integer, date and text columns, and a
  // shortened text column; only the case-insensitive index is expected to lack an order key.
  std::vector<TORBBTreeRecordIndex*> keyed = {&t.AddIndex("SI", {Col("S"), Col("I")}),
                                              &t.AddIndex("IdS", {Col("I", true), Col("S")}),
                                              &t.AddIndex("DSd", {Col("D"), Col("S", true)}),
                                              &t.AddIndex("Sd", {Col("S", true, false, 3)})};
  EXPECT_FALSE(t.AddIndex("Ci", {Col("S", false, true)}).KeyRef().HasOrderKey());
  const std::vector<std::optional<std::string>> texts = {std::nullopt, "", "a", "A", "ab", "a b", "abc", "ABC",
                                                         "\xC3\xA9", "e", "E", "z", "abcdefghijk", "abcdefghijz"};
  const std::vector<std::optional<int32_t>> ints = {std::nullopt, INT32_MIN, -1, 0, 1, 255, 256, INT32_MAX};
  std::vector<std::vector<uint8_t>> records;
  // 14 texts times 8 integers give 112 records, and every ordered pair of them is compared, 12544
  // comparisons per index. D is set to half of I, so NULL dates and NULL integers go together.
  for (const auto& s : texts)
    for (const auto& i : ints) {
      auto r = t.NewRecord();
      if (s) t.SetStr(r, 0, *s);
      if (i) t.SetInt(r, 1, *i);
      if (i) t.SetInt(r, 2, *i / 2);
      records.push_back(r);
    }
  const auto sign = [](int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; };
  for (TORBBTreeRecordIndex* ix : keyed) {
    const TORBRecordKeyRef& keys = ix->KeyRef();
    ASSERT_TRUE(keys.HasOrderKey());
    std::vector<std::vector<uint8_t>> full;
    std::vector<std::string> order;
    for (const auto& r : records) {
      full.push_back(keys.FullKey(r.data()));
      order.emplace_back();
      // The callback appends the collation's sort key for each text part, so memcmp of the
      // resulting strings can follow collation order.
      keys.AppendOrderKey(
          full.back().data(), order.back(),
          [](void*, std::string_view text, std::string& out) { TORBCollation::Current().AppendSortKey(text, out); },
          nullptr);
    }
    for (size_t a = 0; a < full.size(); ++a)
      for (size_t b = 0; b < full.size(); ++b)
        ASSERT_EQ(sign(order[a].compare(order[b])), sign(keys.CompareFull(full[a].data(), full[b].data())))
            << "records " << a << " and " << b;
  }
}

TEST(BTreePageIndex, CountsRoomSearchAndRemoval) {
  TempDir dir;
  RecordFixture t(dir.file("p.orb"), OneInt());
  // Every page added below starts at 40; at that value no page reports room for 1, while page 2500
  // at 39 does hold a value.
  TORBBTreeRecordPageIndex ix(t.Pm(), 40);
  ix.CreateRoot(0);
  const int32_t root = ix.RootPageNo();
  // Pages are added from 5000 down to 1, so every insert goes to the front of the tree.
  for (int32_t p = 5000; p > 0; --p) ix.AddOrIncrease(0, p, 40);
  EXPECT_EQ(ix.FindPageWithRoom(0, 1), -1);
  ix.DecreaseOrSet(0, 2500, 1, -1);
  EXPECT_EQ(ix.GetValue(0, 2500), 39);
  // Only the last and first leaves are searched.
  EXPECT_EQ(ix.FindPageWithRoom(0, 1), -1);
  ix.DecreaseOrSet(0, 4999, 1, -1);
  EXPECT_EQ(ix.FindPageWithRoom(0, 1), 4999);
  // Both the increase past what page 1 may hold and the decrease of page 6000, which was never
  // added, must raise their own codes.
  EXPECT_EQ(orbtest::CodeOf([&] { ix.AddOrIncrease(0, 1, 1); }), 20106);
  EXPECT_EQ(orbtest::CodeOf([&] { ix.DecreaseOrSet(0, 6000, 1, -1); }), 20111);
  EXPECT_EQ(ix.NextPage(0, 2500), 2501);
  EXPECT_EQ(ix.PriorPage(0, 1), -1);
  // Setting a value to 0 removes the page: after the odd pages go, page 3 reads -1, the next page
  // after 3 is 4, and 2500 pages remain.
  for (int32_t p = 1; p <= 5000; p += 2) ix.DecreaseOrSet(0, p, 0, 0);
  EXPECT_EQ(ix.GetValue(0, 3), -1);
  EXPECT_EQ(ix.NextPage(0, 3), 4);
  EXPECT_EQ(ix.PageCounts(0).Pages.size(), 2500u);
  ix.CheckIntegrity(0);
  // Once every page is removed, the tree keeps its root page and returns to one level.
  for (int32_t p = 2; p <= 5000; p += 2) ix.DecreaseOrSet(0, p, 0, 0);
  EXPECT_EQ(ix.RootPageNo(), root);
  EXPECT_EQ(ix.Tree().Depth(0), 1);
  ix.CheckIntegrity(0);
}

TEST(BTreeDamage, DamagedIndexPagesRaiseInsteadOfReadingOutOfBounds) {
  TempDir dir;
  RecordFixture t(dir.file("dmg.orb"), OneInt());
  TORBBTreeRecordIndex& ix = t.AddIndex("K", {Col("K")});
  for (int i = 0; i < 2000; ++i) {
    auto r = t.NewRecord();
    t.SetInt(r, 0, i);
    t.Insert(r);
  }
  // The commit makes the intact pages the saved state that CancelChanges returns to at the end.
  t.Commit();
  struct Damage {
    uint32_t Offset;
    std::vector<uint8_t> Bytes;
  } cases[] = {
      {BTreeHeader::kEntryCount, {0xFF, 0xFF}},        // more entries than fit
      {BTreeHeader::kKeySize, {0x99, 0x00}},           // another key size
      {BTreeHeader::kIsLeaf, {0x07}},                  // not a flag
  };
  const int32_t root = ix.Def().RootPageNo;
  for (const Damage& d : cases) {
    std::vector<uint8_t> saved(d.Bytes.size());
    {
      TORBPageHandle p(t.Pm(), t.Pm().GetPage(0, root, true, ptTableIndex));
      std::memcpy(saved.data(), p->Data() + d.Offset, saved.size());
      std::memcpy(p->Data() + d.Offset, d.Bytes.data(), d.Bytes.size());
    }
    // Each kind of header damage must raise the same code from both a walk and the integrity
    // check; the saved bytes are put back before the next case.
    EXPECT_EQ(orbtest::CodeOf([&] { ix.Tree().First(0); }), 31131);
    EXPECT_EQ(orbtest::CodeOf([&] { ix.CheckIntegrity(0); }), 31131);
    TORBPageHandle p(t.Pm(), t.Pm().GetPage(0, root, true, ptTableIndex));
    std::memcpy(p->Data() + d.Offset, saved.data(), saved.size());
  }
  // A child pointer that loops back to the root.
  {
    TORBPageHandle p(t.Pm(), t.Pm().GetPage(0, root, true, ptTableIndex));
    // 2000 keys need more than one page, so the root is an inner page, and its first child pointer
    // follows the header and one key.
    ASSERT_EQ(p->Data()[BTreeHeader::kIsLeaf], 0);
    PutLE<int32_t>(p->Data() + BTreeHeader::kSize + ix.Tree().KeySize(), root);
  }
  EXPECT_EQ(orbtest::CodeOf([&] { ix.CheckIntegrity(0); }), 20028);
  EXPECT_THROW(ix.Tree().First(0), EORBException);
  // Discards the damaged root page so that no changed page remains.
  t.Pm().CancelChanges(0);
}

}  // namespace
