// BLOB page formats: shared pages of small values and the chains of large ones.
#include "tables/ORBBlobPages.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "orb/ORBExcept.h"
#include "storage/ORBFileFormat.h"
#include "storage/ORBPage.h"

namespace orb {

// Six bytes in little-endian order: the page number at 0 and the id at 4. Write uses the same
// layout.
TORBBlobRef TORBBlobRef::Read(const uint8_t* p) { return {GetLE<int32_t>(p), GetLE<int16_t>(p + 4)}; }

void TORBBlobRef::Write(uint8_t* p) const {
  PutLE(p, PageNo);
  PutLE(p + 4, BlobID);
}

// The 22 bytes hold the id at 0, the compressed size at 2, the stored size at 6 and the
// uncompressed size at 14. LooksLarge reads StoredSize directly at offset 6.
TORBBlobHeader TORBBlobHeader::Read(const uint8_t* p) {
  TORBBlobHeader h;
  h.BlobID = GetLE<int16_t>(p);
  h.CompressedSize = GetLE<int32_t>(p + 2);
  h.StoredSize = GetLE<int64_t>(p + 6);
  h.UncompressedSize = GetLE<int64_t>(p + 14);
  return h;
}

void TORBBlobHeader::Write(uint8_t* p) const {
  PutLE(p, BlobID);
  PutLE(p + 2, CompressedSize);
  PutLE(p + 6, StoredSize);
  PutLE(p + 14, UncompressedSize);
}

// The 10 bytes hold the list page at 0, the offset within that page's data area at 4 and the entry
// count at 6.
TORBBlobListLocator TORBBlobListLocator::Read(const uint8_t* p) {
  return {GetLE<int32_t>(p), GetLE<uint16_t>(p + 4), GetLE<int32_t>(p + 6)};
}

void TORBBlobListLocator::Write(uint8_t* p) const {
  PutLE(p, ListPageNo);
  PutLE(p + 4, ListOffset);
  PutLE(p + 6, ListCount);
}

// The head page gives its first kLargeBlobDataOffset (32) bytes to the header and the locator;
// later pages hold data only. With a 4000-byte data area the head holds 3968 bytes, so 10000 bytes
// take 1 + ceil(6032 / 4000) = 3 pages, and 0 bytes still take the head page.
int64_t LargeBlobPageCount(int64_t storedSize, int32_t pageDataSize) {
  const int64_t inHead = pageDataSize - kLargeBlobDataOffset;
  if (storedSize <= inHead) return 1;
  return 1 + (storedSize - inHead + pageDataSize - 1) / pageDataSize;
}

// ---- shared pages -------------------------------------------------------------

namespace {

// Walks a shared page's entries with the bounds checks every reader needs;
// `visit` returns true to stop. Returns the offset past the last entry seen.
template <class Visit>
uint32_t WalkSharedEntries(const uint8_t* data, uint32_t dataSize, int32_t pageNo, Visit&& visit) {
  const uint32_t count = GetLE<uint16_t>(data);
  // Each entry needs at least a header, so a damaged count is rejected before any entry is read.
  if (count > (dataSize - 2) / kBlobHeaderSize)
    throw EORBException::Fmt(kErrBlobSharedPage, "Invalid blob page %d: BlobCount=%d cannot fit in %d bytes", pageNo,
                             count, dataSize);
  uint32_t offset = 2;
  for (uint32_t i = 0; i < count; ++i) {
    // Each earlier entry was checked to end inside the page, so offset is at most dataSize here
    // and room cannot wrap.
    const uint32_t room = dataSize - offset;
    if (room < kBlobHeaderSize)
      throw EORBException::Fmt(kErrBlobSharedPage, "Invalid blob page %d: blob %d of %d starts past the page end",
                               pageNo, i, count);
    const TORBSharedBlobPage::Entry e{offset, TORBBlobHeader::Read(data + offset)};
    // The body must fit in the space left after its own header. A negative size would move offset
    // backwards.
    if (e.Header.StoredSize < 0 || e.Header.StoredSize > room - kBlobHeaderSize)
      throw EORBException::Fmt(kErrBlobSharedPage, "Invalid blob page %d: blob %d has size %d at offset %d", pageNo, i,
                               e.Header.StoredSize, offset);
    // The offset is advanced before the visitor runs, so the returned offset already covers the
    // entry that stopped the walk.
    offset += kBlobHeaderSize + static_cast<uint32_t>(e.Header.StoredSize);
    if (visit(e)) break;
  }
  return offset;
}

}  // namespace

std::optional<TORBSharedBlobPage::Entry> TORBSharedBlobPage::Locate(const uint8_t* data, uint32_t dataSize,
                                                                    int32_t pageNo, int16_t blobID) {
  std::optional<Entry> found;
  // The entries up to the match are checked. Later ones are never read, so damage further along
  // the page does not fail this lookup.
  WalkSharedEntries(data, dataSize, pageNo, [&](const Entry& e) {
    if (e.Header.BlobID == blobID) found = e;
    return found.has_value();
  });
  return found;
}

TORBSharedBlobPage::TORBSharedBlobPage(uint8_t* data, uint32_t dataSize, int32_t pageNo)
    : data_(data), dataSize_(dataSize) {
  entries_.reserve(GetLE<uint16_t>(data));
  const uint32_t offset = WalkSharedEntries(data, dataSize, pageNo, [&](const Entry& e) {
    entries_.push_back(e);
    return false;
  });
  const uint32_t count = static_cast<uint32_t>(entries_.size());
  // used_ counts headers and bodies but not the 2-byte count in front of them. Add and Remove add
  // that 2 back to find where the entries end.
  used_ = static_cast<int32_t>(offset - 2);
  // Changes parse the page (reads use Locate): one sorted copy of the ids, not a hash set.
  std::vector<int16_t> ids(count);
  for (uint32_t i = 0; i < count; ++i) ids[i] = entries_[i].Header.BlobID;
  // Sorting puts equal ids next to each other, so adjacent_find detects a duplicate in one pass
  // over the sorted copy.
  std::sort(ids.begin(), ids.end());
  const auto twice = std::adjacent_find(ids.begin(), ids.end());
  if (twice != ids.end())
    throw EORBException::Fmt(kErrBlobSharedPage, "Invalid blob page %d: BlobID %d is used twice", pageNo, *twice);
}

int TORBSharedBlobPage::Find(int16_t blobID) const {
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].Header.BlobID == blobID) return static_cast<int>(i);
  return -1;
}

int16_t TORBSharedBlobPage::NewBlobID() const {
  // A page holds few entries: scanning them per candidate beats a 64K-entry table.
  const auto taken = [&](int16_t id) {
    for (const Entry& e : entries_)
      if (e.Header.BlobID == id) return true;
    return false;
  };
  // Starting at the entry count finds a free id at once when the ids are 0..n-1. With ids {0,1,2},
  // 3 is returned; with {0,2}, 2 is taken and 3 is returned. The int16 cast wraps 32767 to -32768,
  // so the 65536 tries visit each 16-bit value once.
  int16_t id = static_cast<int16_t>(entries_.size());
  for (int tries = 0; tries < 65536; ++tries, id = static_cast<int16_t>(id + 1)) {
    // -1 marks a large value's head and 255 is read by a heuristic, so neither may name a shared
    // entry.
    if (id == kLargeBlobID || id == kAmbiguousBlobID) continue;
    if (!taken(id)) return id;
  }
  throw EORBException("Invalid blob field ID", 20172);
}

int16_t TORBSharedBlobPage::Add(TORBBlobHeader header, const uint8_t* bytes,
                                const std::function<int32_t()>& sizeInIndex) {
  // Entries are packed from offset 2 with no gaps, so the free space is one block after the last
  // entry and new entries always go there.
  const int64_t offset = 2 + int64_t{used_};
  if (offset + kBlobHeaderSize + header.StoredSize > dataSize_)
    throw EORBException::Fmt(20290,
                             "Cannot add blob. Page is full: BlobCount=%d, BlobOffset=%d, BlobSize=%d, PageDataSize=%d, "
                             "SizeInBlobPageIndex=%d",
                             entries_.size(), offset, header.StoredSize, dataSize_, sizeInIndex());
  // Any BlobID the caller put in the header is replaced by a fresh one.
  header.BlobID = NewBlobID();
  header.Write(data_ + offset);
  if (header.StoredSize > 0)
    std::memcpy(data_ + offset + kBlobHeaderSize, bytes, static_cast<size_t>(header.StoredSize));
  entries_.push_back({static_cast<uint32_t>(offset), header});
  used_ += kBlobHeaderSize + static_cast<int32_t>(header.StoredSize);
  // The on-page count is rewritten after each change, so the page can be parsed again by Locate or
  // a new accessor.
  WriteCount();
  return header.BlobID;
}

void TORBSharedBlobPage::Remove(size_t index) {
  const uint32_t start = entries_[index].Offset;
  const uint32_t length = kBlobHeaderSize + static_cast<uint32_t>(entries_[index].Header.StoredSize);
  const uint32_t end = 2 + static_cast<uint32_t>(used_);
  // Example: entries at offset 2 (length 32) and 34 (length 22) give used_ = 54 and end = 56.
  // Removing the first moves 22 bytes from 34 to 2 and zeroes 24..56.
  std::memmove(data_ + start, data_ + start + length, end - start - length);
  std::memset(data_ + end - length, 0, length);
  entries_.erase(entries_.begin() + static_cast<long>(index));
  // Later entries move down by the removed length, so their cached offsets and Bytes() follow
  // their moved bodies.
  for (size_t i = index; i < entries_.size(); ++i) entries_[i].Offset -= length;
  used_ -= static_cast<int32_t>(length);
  WriteCount();
}

void TORBSharedBlobPage::WriteCount() { PutLE(data_, static_cast<uint16_t>(entries_.size())); }

// ---- page access and large values --------------------------------------------

TORBBlobPages::TORBBlobPages(TORBPageManager& pm) : pm_(pm) {
  // Page lists are linked through the page header.
  if (pm.PageHeaderSize < PageHeader::kNextPageNo + 4 || pm.PageDataSize <= kLargeBlobDataOffset + 24)
    throw EORBException::Fmt(31144, "BLOB storage needs pages with a header (page size %d, header %d)", pm.PageSize,
                             pm.PageHeaderSize);
}

TORBPageHandle TORBBlobPages::Get(int32_t session, int32_t pageNo) {
  if (pageNo < 0) throw EORBException::Fmt(kErrBlobPage, "Invalid blob page number %d", pageNo);
  TORBPageHandle page(pm_, pm_.GetPage(session, pageNo, true, ptTableBlob));
  // The type is checked from the page's own header, whatever type was asked of the page manager.
  const uint16_t type = PageHeader::Type(page->PageBuffer);
  if (type != ptTableBlob)
    throw EORBException::Fmt(kErrBlobPage, "Page %d is not a blob page (page type %d)", pageNo, type);
  if (PageHeader::Version(page->PageBuffer) == kFreedPageVersion)
    throw EORBException::Fmt(kErrBlobPage, "Blob page %d has been freed", pageNo);
  return page;
}

TORBPageHandle TORBBlobPages::Add(int32_t session) {
  TORBPageHandle page(pm_, pm_.AddPage(session, ptTableBlob));
  // -1 means no next page. A fresh page therefore ends any list chain until StoreLarge links it
  // onward.
  PageHeader::SetNextPageNo(page->PageBuffer, -1);
  return page;
}

int32_t TORBBlobPages::StoreLarge(int32_t session, TORBBlobHeader header, const uint8_t* bytes) {
  const int64_t size = header.StoredSize;
  const int64_t dataSize = DataSize();
  TORBPageHandle head = Add(session);
  std::vector<int32_t> pages{head->PageNo};
  // The head holds at most dataSize - 32 bytes of data after the header and locator.
  int64_t done = std::min<int64_t>(size, dataSize - kLargeBlobDataOffset);
  if (done > 0) std::memcpy(head->Data() + kLargeBlobDataOffset, bytes, static_cast<size_t>(done));
  TORBPage* last = head.get();
  int64_t lastEnd = kLargeBlobDataOffset + done;
  // Declared outside the loop so the last data page stays held after the loop, because `last`
  // points into it. Each reassignment releases the previous data page.
  TORBPageHandle dataPage;
  while (done < size) {
    dataPage = Add(session);
    const int64_t chunk = std::min(size - done, dataSize);
    std::memcpy(dataPage->Data(), bytes + done, static_cast<size_t>(chunk));
    pages.push_back(dataPage->PageNo);
    done += chunk;
    last = dataPage.get();
    lastEnd = chunk;
  }

  // The list follows the last byte; a full last page puts it on a fresh one.
  std::vector<uint8_t> list(pages.size() * 4);
  for (size_t i = 0; i < pages.size(); ++i) PutLE(&list[i * 4], pages[i]);
  std::vector<TORBPageHandle> listPages;
  // The list cannot start at offset dataSize, which ReadLargeHead rejects, so a full last page
  // moves the list to offset 0 of a new page.
  if (lastEnd == dataSize) {
    listPages.push_back(Add(session));
    last = listPages.back().get();
    lastEnd = 0;
  }
  TORBBlobListLocator locator{last->PageNo, static_cast<uint16_t>(lastEnd), static_cast<int32_t>(pages.size())};
  size_t written = 0;
  for (;;) {
    // Copies what fits in the rest of the current page. The remainder goes to the next list page.
    const size_t take = std::min(list.size() - written, static_cast<size_t>(dataSize - lastEnd));
    std::memcpy(last->Data() + lastEnd, list.data() + written, take);
    written += take;
    if (written == list.size()) break;
    listPages.push_back(Add(session));
    // Only the pages holding the list are linked through the header; data pages keep next = -1.
    // listPages keeps their handles alive while `last` points into them.
    PageHeader::SetNextPageNo(last->PageBuffer, listPages.back()->PageNo);
    last = listPages.back().get();
    lastEnd = 0;
  }

  // The header and locator go into the 32 bytes the head's data was placed after.
  header.BlobID = kLargeBlobID;
  header.Write(head->Data());
  locator.Write(head->Data() + kBlobHeaderSize);
  return head->PageNo;
}

TORBLargeBlob TORBBlobPages::ReadLargeHead(int32_t session, int32_t headPageNo) {
  TORBLargeBlob b;
  {
    // The head's handle is released before the list is read, and the list may start on the head
    // page itself.
    TORBPageHandle head = Get(session, headPageNo);
    b.Header = TORBBlobHeader::Read(head->Data());
    b.Locator = TORBBlobListLocator::Read(head->Data() + kBlobHeaderSize);
  }
  const int32_t dataSize = DataSize();
  const TORBBlobHeader& h = b.Header;
  const TORBBlobListLocator& l = b.Locator;
  if (h.BlobID != kLargeBlobID)
    throw EORBException::Fmt(kErrBlobLargeHead, "Invalid large blob at page %d: BlobID=%d", headPageNo, h.BlobID);
  // A value cannot take more pages than the file has.
  const int64_t maxPages = std::max<int64_t>(pm_.GetTotalPageCount(), 1);
  if (h.StoredSize < 0 || h.StoredSize > maxPages * dataSize)
    throw EORBException::Fmt(kErrBlobLargeHead, "Invalid large blob at page %d: StoredSize=%d", headPageNo,
                             h.StoredSize);
  const int64_t count = LargeBlobPageCount(h.StoredSize, dataSize);
  // ListCount must equal the count derived from StoredSize, so the list length and the data length
  // agree.
  if (l.ListCount != count || l.ListOffset >= dataSize || l.ListPageNo < 0)
    throw EORBException::Fmt(kErrBlobLargeHead,
                             "Invalid large blob at page %d: ListPageNo=%d, ListOffset=%d, ListCount=%d, StoredSize=%d",
                             headPageNo, l.ListPageNo, l.ListOffset, l.ListCount, h.StoredSize);

  std::vector<uint8_t> list;
  const size_t need = static_cast<size_t>(count) * 4;
  list.reserve(need);
  std::unordered_set<int32_t> seen;
  int32_t pageNo = l.ListPageNo;
  uint32_t offset = l.ListOffset;
  for (;;) {
    // A page seen twice means the next-page links loop.
    if (!seen.insert(pageNo).second)
      throw EORBException::Fmt(kErrBlobPageList, "Page list of blob %d loops at page %d", headPageNo, pageNo);
    TORBPageHandle page = Get(session, pageNo);
    b.ListPages.push_back(pageNo);
    // The first list page is read from ListOffset; pages after it are read from offset 0.
    const size_t take = std::min(need - list.size(), static_cast<size_t>(dataSize - offset));
    list.insert(list.end(), page->Data() + offset, page->Data() + offset + take);
    if (list.size() == need) break;
    pageNo = PageHeader::NextPageNo(page->PageBuffer);
    offset = 0;
    if (pageNo == -1)
      throw EORBException::Fmt(kErrBlobPageList, "Page list of blob %d ends early at page %d", headPageNo,
                               b.ListPages.back());
  }

  seen.clear();
  for (size_t i = 0; i < need; i += 4) {
    const int32_t no = GetLE<int32_t>(&list[i]);
    // Each entry must be non-negative and unique, and the first must be the head page, as
    // StoreLarge writes it.
    if (no < 0 || !seen.insert(no).second || (i == 0 && no != headPageNo))
      throw EORBException::Fmt(kErrBlobPageList, "Page list of blob %d is damaged at entry %d (page %d)", headPageNo,
                               i / 4, no);
    b.Pages.push_back(no);
  }
  return b;
}

std::vector<uint8_t> TORBBlobPages::ReadLargeBytes(int32_t session, const TORBLargeBlob& blob) {
  std::vector<uint8_t> out(static_cast<size_t>(blob.Header.StoredSize));
  size_t done = 0;
  for (size_t i = 0; i < blob.Pages.size() && done < out.size(); ++i) {
    TORBPageHandle page = Get(session, blob.Pages[i]);
    // Only the head's data starts after the 32-byte header and locator.
    const size_t offset = i == 0 ? kLargeBlobDataOffset : 0;
    const size_t take = std::min(out.size() - done, static_cast<size_t>(DataSize()) - offset);
    std::memcpy(out.data() + done, page->Data() + offset, take);
    done += take;
  }
  return out;
}

void TORBBlobPages::FreeLarge(int32_t session, int32_t headPageNo) {
  const TORBLargeBlob blob = ReadLargeHead(session, headPageNo);
  std::vector<int32_t> pages = blob.Pages;
  // The list starts on the last data page or on the head, so the same page can be in both vectors.
  // Sorting and unique leave each page once, so none is removed twice.
  pages.insert(pages.end(), blob.ListPages.begin(), blob.ListPages.end());
  std::sort(pages.begin(), pages.end());
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  // Every page is checked before any is freed: a damaged list must not free
  // pages that are not this value's.
  for (int32_t no : pages) Get(session, no);
  for (int32_t no : pages) pm_.RemovePage(session, no);
}

bool TORBBlobPages::LooksLarge(int32_t session, int32_t pageNo) {
  TORBPageHandle page = Get(session, pageNo);
  const int64_t stored = GetLE<int64_t>(page->Data() + 6);
  const int64_t listCount = GetLE<int32_t>(page->Data() + kBlobHeaderSize + 6);
  const int64_t dataSize = DataSize();
  // The value is taken as large only when (listCount - 2) × dataSize < stored < listCount ×
  // dataSize. With 4000-byte pages and a list count of 3, that is a stored size between 4000 and
  // 12000, exclusive.
  if (stored >= listCount * dataSize) return false;
  return (listCount - 2) * dataSize < stored;
}

}  // namespace orb
