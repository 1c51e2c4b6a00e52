// Memory and temporary storage: page managers and record managers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "orb/ORBExcept.h"
#include "storage/ORBFileFormat.h"
#include "storage/ORBMemEngine.h"
#include "storage/ORBPage.h"
#include "storage/ORBStreams.h"
#include "storage/ORBTempEngine.h"

using namespace orb;

namespace {

// Adds a page in session 0 and writes tag into its first four data bytes, returning the new page
// number. Nothing is committed here; callers run ApplyChanges themselves.
int32_t AddTagged(TORBPageManager& pm, uint32_t tag) {
  TORBPageHandle p(pm, pm.AddPage(0, ptTableIndex));
  std::memcpy(p->Data(), &tag, 4);
  return p->PageNo;
}

// Reads back the first four data bytes of page no in session 0, as written by AddTagged. Any page
// type is accepted.
uint32_t TagOf(TORBPageManager& pm, int32_t no) {
  TORBPageHandle p(pm, pm.GetPage(0, no, false, ptAny));
  uint32_t t;
  std::memcpy(&t, p->Data(), 4);
  return t;
}

// Every byte of the record is set to the low byte of v, so any single byte tells which record was
// read back.
std::vector<uint8_t> Rec(int32_t size, int v) { return std::vector<uint8_t>(static_cast<size_t>(size), static_cast<uint8_t>(v)); }

}  // namespace

TEST(MemoryPages, AllocationReuseAndStreaming) {
  TORBMemoryPageManager pm;
  // With no page header, the whole 4096-byte page is data.
  EXPECT_EQ(pm.PageHeaderSize, 0);
  EXPECT_EQ(pm.PageDataSize, 4096);
  TORBPage* first = pm.AddPage(0, 0);
  EXPECT_EQ(first->PageNo, 0);
  pm.PutPage(first);
  pm.CancelChanges(0);  // gives page 0 back
  EXPECT_EQ(pm.GetTotalPageCount(), 0);
  std::vector<int32_t> pages;
  // The 120 pages are numbered from 0 upward, and the capacity afterwards is 150, above the 120
  // pages in use.
  for (uint32_t i = 0; i < 120; ++i) pages.push_back(AddTagged(pm, 1000 + i));
  pm.ApplyChanges(0);
  EXPECT_EQ(pages.front(), 0);
  EXPECT_EQ(pm.Capacity(), 150);
  // Once this removal is committed, number 7 is free and lower than any other free number, so the
  // next add takes it.
  pm.RemovePage(0, pages[7]);
  pm.ApplyChanges(0);
  EXPECT_EQ(AddTagged(pm, 7), 7);  // the lowest free number is reused
  pm.ApplyChanges(0);
  TORBMemoryStream stream;
  // The copy is loaded from the start of the saved stream and keeps the count, highest used
  // number, capacity and page contents.
  pm.SaveToStream(stream);
  TORBMemoryPageManager copy;
  stream.Seek(0, soBeginning);
  copy.LoadFromStream(stream);
  EXPECT_EQ(copy.GetTotalPageCount(), 120);
  EXPECT_EQ(copy.HighestUsed(), 119);
  EXPECT_EQ(copy.Capacity(), 150);
  EXPECT_EQ(TagOf(copy, 7), 7u);
  EXPECT_EQ(TagOf(copy, 119), 1119u);
  // Page 120 lies within capacity 150 but was never added, so it reports unused.
  EXPECT_FALSE(copy.IsUsed(120));
  // A truncated stream is refused, not half loaded.
  TORBMemoryStream cut;
  cut.Write(stream.Data(), stream.GetSize() / 2);
  cut.Seek(0, soBeginning);
  TORBMemoryPageManager broken;
  EXPECT_THROW(broken.LoadFromStream(cut), EORBException);
  // Pages that are not in use cannot be read.
  TORBPage stray(&pm, 140, 0);
  // Page 140 is also inside capacity but not in use.
  EXPECT_THROW(pm.ReadPage(stray), EORBException);
}

TEST(TemporaryPages, MemoryOnlyNeverMakesAFile) {
  // The two managers differ only in the first argument, which is true for the memory-only one.
  TORBTemporaryPageManager memOnly(true, 2), spilling(false, 2);
  for (TORBTemporaryPageManager* pm : {&memOnly, &spilling}) {
    std::vector<int32_t> pages;
    for (uint32_t i = 0; i < 10; ++i) pages.push_back(AddTagged(*pm, 50 + i));
    pm->ApplyChanges(0);
    pm->SetCacheCapacity(1);  // force re-reads from the store
    for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(TagOf(*pm, pages[i]), 50 + i);
    pm->RemovePage(0, pages[9]);
    pm->ApplyChanges(0);
    // Committing the removal of the last of the ten pages leaves nine on either manager.
    EXPECT_EQ(pm->GetTotalPageCount(), 9);
  }
  EXPECT_FALSE(memOnly.HasFile());
  EXPECT_TRUE(spilling.HasFile());
}

TEST(MemoryRecords, SlotsAreNeverReusedAndRecordNumbersSkipDeletions) {
  TORBMemoryRecordManager rm(8, 4);
  // A record size of zero is refused when the manager is built.
  EXPECT_THROW(TORBMemoryRecordManager(0), EORBException);
  TORBRecordID id;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(rm.InsertRecord(0, Rec(8, i).data(), id));
    // Record numbers start at 0 and follow the order of insertion.
    EXPECT_EQ(id.Number(), i);
  }
  // Deleting the highest record, 9, lowers HighestSlot to 8, so the next insert is given 9 again.
  ASSERT_TRUE(rm.DeleteRecord(0, TORBRecordID::FromNumber(9)));
  EXPECT_EQ(rm.HighestSlot(), 8);
  ASSERT_TRUE(rm.InsertRecord(0, Rec(8, 99).data(), id));
  EXPECT_EQ(id.Number(), 9);  // highest + 1
  ASSERT_TRUE(rm.DeleteRecord(0, TORBRecordID::FromNumber(3)));
  // Deleting the same number twice returns false rather than throwing.
  EXPECT_FALSE(rm.DeleteRecord(0, TORBRecordID::FromNumber(3)));
  ASSERT_TRUE(rm.InsertRecord(0, Rec(8, 10).data(), id));
  EXPECT_EQ(id.Number(), 10);  // slot 3 is not reused
  EXPECT_EQ(rm.RecordCount(), 10);
  // RecNoByRecordID counts live records from 1. The live records run 0, 1, 2, then 4, so record 2
  // is third and record 4 is fourth. The deleted record 3 gives -1.
  EXPECT_EQ(rm.RecNoByRecordID(0, TORBRecordID::FromNumber(2)), 3);
  EXPECT_EQ(rm.RecNoByRecordID(0, TORBRecordID::FromNumber(4)), 4);
  EXPECT_EQ(rm.RecNoByRecordID(0, TORBRecordID::FromNumber(3)), -1);
  EXPECT_EQ(rm.RecordIDByRecNo(0, 4).Number(), 4);
  // There are ten live records (0, 1, 2, 4–10), so the tenth is record 10 and an eleventh has
  // PageNo -1.
  EXPECT_EQ(rm.RecordIDByRecNo(0, 10).Number(), 10);
  EXPECT_EQ(rm.RecordIDByRecNo(0, 11).PageNo, -1);
  // Walk forwards and backwards over the deleted slot.
  std::vector<uint8_t> buf(8);
  TORBNavigation nav;
  nav.FromFirst = true;
  nav.Buffer = buf.data();
  std::vector<int> seen;
  // FromFirst starts the walk at the first record. It is cleared after the first call, so each
  // later call steps on from nav's current record.
  for (int r = rm.GetRecord(0, nav); r == grFound; r = rm.GetRecord(0, nav)) {
    seen.push_back(buf[0]);
    nav.FromFirst = false;
  }
  // Slot 3 is skipped, and slot 9 holds 99 from the reinsert.
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 4, 5, 6, 7, 8, 99, 10}));
  // Stepping back from record 4 with nmPrior passes over deleted slot 3 and lands on record 2.
  nav = TORBNavigation{nmPrior, false, false, TORBRecordID::FromNumber(4), buf.data()};
  EXPECT_EQ(rm.GetRecord(0, nav), grFound);
  EXPECT_EQ(nav.Current.Number(), 2);
  EXPECT_TRUE(rm.UpdateRecord(0, Rec(8, 55).data(), nav.Current));
  // Updating a deleted slot returns false.
  EXPECT_FALSE(rm.UpdateRecord(0, Rec(8, 55).data(), TORBRecordID::FromNumber(3)));
  rm.EmptyAll(0);
  EXPECT_EQ(rm.RecordCount(), 0);
  // After EmptyAll, the same navigation finds nothing and reports EOF.
  EXPECT_EQ(rm.GetRecord(0, nav), grEOF);
}

TEST(TemporaryRecords, AppendOnlyWithAFileTail) {
  // Records are 16 bytes and the manager is not memory-only. With the last three arguments as
  // given, 23 inserts are enough to make it create a file.
  TORBTemporaryRecordManager rm(16, false, 4, 3, 5);
  TORBRecordID id;
  for (int i = 0; i < 23; ++i) ASSERT_TRUE(rm.InsertRecord(0, Rec(16, i).data(), id));
  EXPECT_TRUE(rm.HasFile());
  // The manager only appends, so both update and delete return false.
  EXPECT_FALSE(rm.UpdateRecord(0, Rec(16, 1).data(), id));
  EXPECT_FALSE(rm.DeleteRecord(0, id));
  std::vector<uint8_t> buf(16);
  // nmPrior with FromLast set walks backwards from the newest record. The last byte of each record
  // equals its insert index.
  TORBNavigation nav{nmPrior, false, true, {}, buf.data()};
  std::vector<int> seen;
  for (int r = rm.GetRecord(0, nav); r == grFound; r = rm.GetRecord(0, nav)) {
    seen.push_back(buf[15]);
    nav.FromLast = false;
  }
  ASSERT_EQ(seen.size(), 23u);
  // Walking backwards, the i-th record seen is the one inserted as 22 - i.
  for (int i = 0; i < 23; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], 22 - i);
  // Record numbers compare in order, so 3 against 12 gives -1.
  EXPECT_EQ(rm.CompareRecordIDs(TORBRecordID::FromNumber(3), TORBRecordID::FromNumber(12)), -1);
  // With the memory-only flag, the same 23 inserts make no file.
  TORBTemporaryRecordManager memOnly(16, true, 4, 3, 5);
  for (int i = 0; i < 23; ++i) ASSERT_TRUE(memOnly.InsertRecord(0, Rec(16, i).data(), id));
  EXPECT_FALSE(memOnly.HasFile());
}

// Scratch files hold decrypted records: their bytes on disk must not show
// them, and they must still read back as a plain file would (unaligned
// writes over each other, holes, shrinking and growing again).
TEST(ScratchFile, EnciphersWhatItHoldsAndReadsBackLikeAPlainFile) {
  TORBScratchFile f;
  f.Create();
  std::vector<uint8_t> model;
  auto put = [&](int64_t pos, const std::string& text) {
    // Each write is mirrored into model, with any gap zero-filled, so model is exactly what a
    // plain file would hold.
    ASSERT_EQ(f.Write(text.data(), text.size(), pos), 0);
    if (model.size() < pos + text.size()) model.resize(pos + text.size(), 0);
    std::memcpy(model.data() + pos, text.data(), text.size());
  };
  const std::string secret = "hunter2-correct-horse-battery-staple";
  for (int i = 0; i < 200; ++i) put(i * 37 + 5, secret);   // overlapping, never aligned
  put(20000, secret);                                        // past a hole
  put(64 * 10 - 3, "abcdef");                                // straddles a block edge
  ASSERT_EQ(f.SetSize(20010), 0);                            // cut inside a block
  model.resize(20010);
  ASSERT_EQ(f.SetSize(20100), 0);                            // the cut-off bytes come back as zeros
  model.resize(20100, 0);
  ASSERT_EQ(f.Size(), 20100);
  // The read asks for 50 bytes past the end. done reports only the bytes that exist, and the
  // resize drops the untouched 0xEE fill.
  std::vector<uint8_t> back(model.size() + 50, 0xEE);
  size_t done = 0;
  ASSERT_EQ(f.Read(back.data(), back.size(), 0, &done), 0);
  ASSERT_EQ(done, model.size());
  back.resize(done);
  EXPECT_EQ(back, model);
  // Short reads at unaligned offsets, one close to the end, are compared over the count actually
  // read.
  for (int64_t pos : {int64_t{3}, int64_t{641}, int64_t{19990}}) {
    uint8_t piece[17];
    ASSERT_EQ(f.Read(piece, sizeof piece, pos, &done), 0);
    EXPECT_EQ(0, std::memcmp(piece, model.data() + pos, done));
  }
  std::vector<uint8_t> disk(32768);
  // pread on the descriptor bypasses the scratch file's own Read, so the raw bytes on disk are
  // seen.
  const ssize_t n = ::pread(f.Fd(), disk.data(), disk.size(), 0);
  ASSERT_GT(n, 20000);
  const std::string raw(reinterpret_cast<const char*>(disk.data()), static_cast<size_t>(n));
  EXPECT_EQ(raw.find("hunter2"), std::string::npos);
  EXPECT_EQ(raw.find("battery"), std::string::npos);
}
