// Index page accessor: header checks and entry moves.
#include "tables/ORBBTreePage.h"

#include "orb/ORBExcept.h"

namespace orb {

// Rejects a negative page number before the page manager is asked for anything. Otherwise it
// fetches the page as an index page and validates its header against the key and payload sizes
// given here.
TORBBTreePage::TORBBTreePage(TORBPageManager& pm, int32_t session, int32_t pageNo, uint16_t keySize,
                             uint16_t leafPayload)
    : keySize_(keySize), leafPayload_(leafPayload) {
  // Pages past the end of the store fail their type check in GetPage.
  if (pageNo < 0)
    throw EORBException::Fmt(31130, "Index error: invalid page number %d", pageNo);
  handle_ = TORBPageHandle(pm, pm.GetPageCopiedOnChange(session, pageNo, true, ptTableIndex));
  // Check has to run before Count, Entry or Child are used, because those read offsets straight
  // from the header.
  Check(session);
}

// The whole data area is zeroed, so the root flag, entry count and extra header size start at 0.
// Prev and next are set to -1 for no neighbour. The key size is written so that a later open of
// this page passes Check.
TORBBTreePage TORBBTreePage::Create(TORBPageManager& pm, int32_t session, uint16_t keySize, uint16_t leafPayload,
                                    bool leaf) {
  TORBBTreePage p;
  p.keySize_ = keySize;
  p.leafPayload_ = leafPayload;
  p.handle_ = TORBPageHandle(pm, pm.AddPage(session, ptTableIndex));
  uint8_t* d = p.data();
  std::memset(d, 0, p.DataSize());
  p.SetLeaf(leaf);
  p.SetPrev(-1);
  p.SetNext(-1);
  PutLE(d + BTreeHeader::kKeySize, keySize);
  return p;
}

// The leaf flag is validated before EntrySize relies on it. The last test uses 64-bit arithmetic
// so a large count cannot wrap. With a data size of 4096, key size 8 and leaf payload 6, an entry
// is 14 bytes, and a count of 292 needs 18 + 292*14 = 4106 bytes, so the page is rejected.
void TORBBTreePage::Check(int32_t) {
  const uint8_t* d = this->d();
  const uint32_t dataSize = DataSize();
  const bool sane = d[BTreeHeader::kIsRoot] <= 1 && d[BTreeHeader::kIsLeaf] <= 1 && d[BTreeHeader::kEntryFlag] == 0 &&
                    GetLE<uint16_t>(d + BTreeHeader::kKeySize) == keySize_ &&
                    GetLE<uint16_t>(d + BTreeHeader::kExtraHeaderSize) == 0 && dataSize > BTreeHeader::kSize &&
                    BTreeHeader::kSize + static_cast<uint64_t>(Count()) * EntrySize() <= dataSize;
  if (!sane) throw EORBException::Fmt(31131, "Index page is damaged. PageNo=%d", handle_->PageNo);
}

// The tail from i onward moves forward by count entries before the new ones are copied in. i must
// lie in 0..Count, and Count + count must not exceed Capacity, because the stored count is 16-bit.
void TORBBTreePage::InsertEntries(int i, const uint8_t* entries, int count) {
  const uint32_t es = EntrySize();
  uint8_t* at = WritableEntry(i);
  std::memmove(at + count * es, at, static_cast<size_t>(Count() - i) * es);
  std::memcpy(at, entries, static_cast<size_t>(count) * es);
  SetCount(Count() + count);
}

// Requires i + count <= Count. The tail after the removed run slides down over it.
void TORBBTreePage::RemoveEntries(int i, int count) {
  const uint32_t es = EntrySize();
  uint8_t* at = WritableEntry(i);
  std::memmove(at, at + count * es, static_cast<size_t>(Count() - i - count) * es);
  SetCount(Count() - count);
}

// Only the 18-byte header is cleared; old entry bytes remain but a count of 0 hides them. The root
// flag is read first so it survives the clear and is also mirrored into the root marker byte.
void TORBBTreePage::Reset(bool leaf) {
  const bool root = IsRoot();
  uint8_t* d = data();
  std::memset(d, 0, BTreeHeader::kSize);
  SetRoot(root);
  SetLeaf(leaf);
  SetPrev(-1);
  SetNext(-1);
  d[BTreeHeader::kRootMarker] = root ? 1 : 0;
  PutLE(d + BTreeHeader::kKeySize, keySize_);
}

}  // namespace orb
