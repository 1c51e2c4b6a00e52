// Allocation maps: which pages are in use (PFS, a bit per page) and which
// extents may have room (EAM, two bits per extent); growing and shrinking.
#include "storage/ORBFreeSpace.h"

#include <algorithm>

#include "orb/ORBExcept.h"
#include "orb/ORBUtils.h"
#include "storage/ORBDiskPageManager.h"
#include "storage/ORBPage.h"

namespace orb {

namespace {

// Names types past ptTableIndex without throwing, so a wrong-type message can show any value read
// from disk.
std::string TypeText(uint16_t type) { return type <= ptTableIndex ? PageTypeName(type) : "Unknown Page"; }

}  // namespace

TORBDatabaseFreeSpaceManager::TORBDatabaseFreeSpaceManager(TORBDiskPageManager& pm)
    : pm_(pm), geo_(pm.PageDataSize, pm.Header().ExtentPageCount) {
  lastUsed_ = pm.Header().LastUsedPageNo;
  total_ = pm.Header().TotalPageCount;
}

void TORBDatabaseFreeSpaceManager::CheckNotMapPage(int32_t pageNo) const {
  if (IsMapPage(pageNo)) throw EORBException::Fmt(30434, "Cannot delete PFS or EAM page. PageNo=%d", pageNo);
}

// An empty file grows by 6 pages; otherwise it grows by a tenth of its size, but never by fewer
// than geo_.E pages. Example: 1000 pages grow by 100.
int32_t TORBDatabaseFreeSpaceManager::GrowthStep() const {
  if (total_ <= 0) return 6;
  return std::max<int32_t>(total_ / 10, static_cast<int32_t>(geo_.E));
}

// Each public operation calls this under the database lock, so the counts include other writers'
// changes. The loaded copies let SaveHeader skip an unchanged header.
void TORBDatabaseFreeSpaceManager::ReloadHeader() {
  pm_.ReadHeader();
  lastUsed_ = pm_.Header().LastUsedPageNo;
  total_ = pm_.Header().TotalPageCount;
  loadedLast_ = lastUsed_;
  loadedTotal_ = total_;
}

// Writes only when either count differs from what was loaded or last saved.
void TORBDatabaseFreeSpaceManager::SaveHeader() {
  if (lastUsed_ == loadedLast_ && total_ == loadedTotal_) return;
  pm_.Header().LastUsedPageNo = lastUsed_;
  pm_.Header().TotalPageCount = total_;
  pm_.WriteHeader();
  loadedLast_ = lastUsed_;
  loadedTotal_ = total_;
}

// A page number at or past total_, or a failed read, counts as ptUnknown. A missing map page
// therefore raises the same wrong-type error, under the caller's code.
void TORBDatabaseFreeSpaceManager::ReadMap(TORBPage& page, uint16_t type, int32_t code) {
  page.AllocateBuffer();
  const bool read = page.PageNo < total_ && pm_.ReadPage(page);
  const uint16_t found = read ? PageHeader::Type(page.PageBuffer) : uint16_t{ptUnknown};
  if (found != type)
    throw EORBException::Fmt(code, "Wrong page type. Found '%s', but wanted: '%s'", TypeText(found), TypeText(type));
}

// A fresh map page gets the default header, the given type, a random starting version in
// 0..kMaxNewPageVersion, and bit 0 of its first data byte set.
void TORBDatabaseFreeSpaceManager::WriteNewMap(int64_t pageNo, uint16_t type) {
  TORBPage page(&pm_, static_cast<int32_t>(pageNo), kSystemSession);
  page.AllocateBuffer();
  page.InitPageHeader();
  PageHeader::SetType(page.PageBuffer, type);
  PageHeader::SetVersion(page.PageBuffer, static_cast<int32_t>(RandomRange(0, kMaxNewPageVersion)));
  page.Data()[0] = 1;
  pm_.WritePage(page);
}

// The lock object lives exactly as long as the call to f, and f's result is passed back.
template <class F>
static auto WithLockAndHeader(TORBDiskPageManager& pm, int32_t lockCode, F f) {
  TORBDatabaseLock lock(pm, lockCode);
  return f();
}

// The header is saved on both paths, so counts changed before a failure, such as a grown file, are
// still written.
int32_t TORBDatabaseFreeSpaceManager::AllocatePage() {
  return WithLockAndHeader(pm_, 20231, [&] {
    ReloadHeader();
    int32_t result;
    try {
      // A free page is reused first; the file grows only when there is none.
      result = FindFreePage();
      if (result == -1) result = ExtendFile();
      if (result > lastUsed_) lastUsed_ = result;
    } catch (...) {
      SaveHeader();
      throw;
    }
    SaveHeader();
    return result;
  });
}

std::vector<int32_t> TORBDatabaseFreeSpaceManager::AllocateExtent(int extents) {
  return WithLockAndHeader(pm_, 20233, [&] {
    ReloadHeader();
    std::vector<int32_t> pages;
    try {
      for (int e = 0; e < extents; ++e) AllocateOneExtent(pages);
    } catch (...) {
      SaveHeader();
      throw;
    }
    SaveHeader();
    return pages;
  });
}

// Takes one page, growing the file if needed, then claims every other free non-map page after it
// up to the end of its extent or of the file. Example with geo_.E = 8: first page 19 scans pages
// 20..23.
void TORBDatabaseFreeSpaceManager::AllocateOneExtent(std::vector<int32_t>& pages) {
  const size_t start = pages.size();
  int32_t first = FindFreePage();
  if (first == -1) first = ExtendFile();
  pages.push_back(first);
  const int64_t pfsNo = geo_.PfsPageOf(first);
  const int64_t end = std::min<int64_t>((first / geo_.E + 1) * geo_.E, total_);
  TORBPage pfs(&pm_, static_cast<int32_t>(pfsNo), kSystemSession);
  ReadMap(pfs, ptPFS, 30424);
  // The scan stops at a PFS boundary, so only the one loaded PFS page is changed.
  for (int64_t n = first + 1; n < end && geo_.PfsPageOf(n) == pfsNo; ++n) {
    if (geo_.IsMapPage(n)) continue;
    const int64_t bit = n % geo_.P;
    uint8_t& byte = pfs.Data()[bit / 8];
    const uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
    if (byte & mask) continue;
    byte |= mask;
    pages.push_back(static_cast<int32_t>(n));
  }
  // The first page was already marked by FindFreePage or ExtendFile. The PFS page is written and
  // the extent refreshed only if more pages were claimed.
  if (pages.size() > start + 1) {
    pm_.WritePage(pfs);
    RefreshExtent(first);
  }
  lastUsed_ = std::max(lastUsed_, pages.back());
}

void TORBDatabaseFreeSpaceManager::FreePage(int32_t pageNo) {
  WithLockAndHeader(pm_, 20232, [&] {
    ReloadHeader();
    try {
      MarkPage(pageNo, false);
      // The last used page is found again by scanning the maps, since the freed page may have been
      // the last.
      lastUsed_ = FindLastUsedPage();
      ShrinkIfPossible();
    } catch (...) {
      SaveHeader();
      throw;
    }
    SaveHeader();
    return 0;
  });
}

int32_t TORBDatabaseFreeSpaceManager::FindFreePage() {
  // An empty or unused file has nothing to reuse.
  if (lastUsed_ == -1 || total_ <= 0) return -1;
  const int64_t lastEam = (total_ - 1) / geo_.S;
  // The EAM page that covers the file's end is searched first, then the others from index 0
  // upward. A page that is found is marked used right away.
  int32_t found = SearchEam(lastEam);
  for (int64_t k = 0; found == -1 && k < lastEam; ++k) found = SearchEam(k);
  if (found != -1) MarkPage(found, true);
  return found;
}

// Takes the first extent in EAM page k whose two-bit entry has its high bit clear (0 or 1, not the
// 3 RefreshExtent writes when all pages are used). It then scans the PFS pages that cover that
// extent.
int32_t TORBDatabaseFreeSpaceManager::SearchEam(int64_t k) {
  TORBPage eam(&pm_, static_cast<int32_t>(geo_.EamPageNo(k)), kSystemSession);
  ReadMap(eam, ptEAM, 30423);
  const uint8_t* d = eam.Data();
  int64_t x = -1;
  for (int64_t i = 0; i < geo_.D && x < 0; ++i) {
    // 0xFF means all four entries are 3, so the byte is skipped whole.
    if (d[i] == 0xFF) continue;
    for (int pair = 0; pair < 4; ++pair)
      if (!((d[i] >> (2 * pair)) & 2)) {
        x = k * geo_.X + i * 4 + pair;
        break;
      }
  }
  if (x < 0) return -1;
  const int64_t firstPfs = (x * geo_.E) / geo_.P;
  int64_t lastPfs = ((x + 1) * geo_.E - 1) / geo_.P;
  // PFS pages past the end of the file are not read; if even the first is missing, there is no
  // page to give.
  if (geo_.PfsPageNo(firstPfs) >= total_) return -1;
  while (lastPfs > firstPfs && geo_.PfsPageNo(lastPfs) >= total_) --lastPfs;
  for (int64_t f = firstPfs; f <= lastPfs; ++f) {
    TORBPage pfs(&pm_, static_cast<int32_t>(geo_.PfsPageNo(f)), kSystemSession);
    ReadMap(pfs, ptPFS, 30423);
    const uint8_t* b = pfs.Data();
    for (int64_t i = 0; i < geo_.D; ++i) {
      if (b[i] == 0xFF) continue;
      int bit = 0;
      while ((b[i] >> bit) & 1) ++bit;
      // The first PFS byte that is not 0xFF decides the result: its lowest clear bit. A page at or
      // past total_ gives -1 without searching further.
      const int64_t n = f * geo_.P + i * 8 + bit;
      return n < total_ ? static_cast<int32_t>(n) : -1;
    }
  }
  return -1;
}

int32_t TORBDatabaseFreeSpaceManager::ExtendFile() {
  const bool empty = lastUsed_ == -1;
  const int64_t prevLastPfs = empty ? -1 : (total_ - 1) / geo_.P;
  const int64_t prevLastEam = empty ? -1 : (total_ - 1) / geo_.S;
  const int64_t candidate = FirstCandidate(empty);
  int64_t n = GrowthStep();
  // If the candidate lies beyond a normal step, the file grows just far enough to hold it.
  // Example: total 100, step 10 and candidate 115 give n = 16 and a new total of 116.
  if (candidate >= total_ + n) n = candidate - total_ + 1;
  while (geo_.IsMapPage(total_ + n - 1)) ++n;  // never end the file on a map page
  // Checked in 64-bit before the total is narrowed to int32.
  if (total_ + n > INT32_MAX) throw EORBException("Database file cannot grow any further", 31060);
  const int32_t before = total_;
  const int64_t lastPfs = (total_ + n - 1) / geo_.P, lastEam = (total_ + n - 1) / geo_.S;
  try {
    pm_.ResizeToPages(static_cast<int32_t>(total_ + n));
    total_ = static_cast<int32_t>(total_ + n);
    // Order matters: the PFS pages exist before SetPfsBit marks the new EAM pages in them, and
    // both kinds exist before RefreshExtent reads them. Only map indexes past the old end are
    // written.
    for (int64_t k = prevLastPfs + 1; k <= lastPfs; ++k) WriteNewMap(geo_.PfsPageNo(k), ptPFS);
    for (int64_t k = prevLastEam + 1; k <= lastEam; ++k) WriteNewMap(geo_.EamPageNo(k), ptEAM);
    for (int64_t k = prevLastEam + 1; k <= lastEam; ++k) SetPfsBit(geo_.EamPageNo(k), true, false);
    for (int64_t k = prevLastPfs + 1; k <= lastPfs; ++k) RefreshExtent(geo_.PfsPageNo(k));
  } catch (...) {
    // The header is saved even on failure; it must not count pages whose map
    // pages were never written, or every later search would trip over them.
    // Whatever did reach the tail is rewritten when the file grows again.
    total_ = before;
    pm_.Header().TotalPageCount = before;
    try {
      // Best effort: a failure here is swallowed so the original error reaches the caller.
      pm_.ResizeToPages(before);
    } catch (...) {
    }
    throw;
  }
  // A strict mark: FirstCandidate returns only a page whose bit is clear or whose PFS page is new,
  // so this does not hit the already-used error.
  MarkPage(static_cast<int32_t>(candidate), true);
  return static_cast<int32_t>(candidate);
}

// Walks up from lastUsed_ + 1, skipping map pages, and reads each PFS page only once.
int64_t TORBDatabaseFreeSpaceManager::FirstCandidate(bool empty) {
  // Past LastUsedPageNo a set bit can only be a page whose allocation failed
  // before the header was written: leave it leaked. Marking it again would
  // fail as already used, on every allocation from then on.
  TORBPage pfs(&pm_, -1, kSystemSession);
  int64_t loadedPfs = -1;
  for (int64_t candidate = static_cast<int64_t>(lastUsed_) + 1;; ++candidate) {
    if (geo_.IsMapPage(candidate)) continue;
    const int64_t pfsNo = geo_.PfsPageOf(candidate);
    // An empty file, or a PFS page still past total_, needs no read because its bits start clear.
    if (empty || pfsNo >= total_) return candidate;  // that PFS page is written afresh
    if (pfsNo != loadedPfs) {
      pfs.PageNo = static_cast<int32_t>(pfsNo);
      ReadMap(pfs, ptPFS, 30424);
      loadedPfs = pfsNo;
    }
    const int64_t bit = candidate % geo_.P;
    if (!((pfs.Data()[bit / 8] >> (bit % 8)) & 1)) return candidate;
  }
}

// Strict mode throws when setting a set bit or clearing a clear one; non-strict mode accepts
// either. The page is written only when the byte changed.
void TORBDatabaseFreeSpaceManager::SetPfsBit(int64_t n, bool used, bool strict) {
  TORBPage pfs(&pm_, static_cast<int32_t>(geo_.PfsPageOf(n)), kSystemSession);
  ReadMap(pfs, ptPFS, 30424);
  const int64_t bit = n % geo_.P;
  uint8_t& byte = pfs.Data()[bit / 8];
  const uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
  if (strict && used && (byte & mask)) throw EORBException::Fmt(30425, "Page: %d already used", n);
  if (strict && !used && !(byte & mask)) throw EORBException::Fmt(30427, "Page: %d already free", n);
  const uint8_t before = byte;
  byte = used ? (byte | mask) : (byte & ~mask);
  if (byte != before) pm_.WritePage(pfs);
}

// Range-checked, then the strict bit change, then the extent's EAM entry is brought in line.
void TORBDatabaseFreeSpaceManager::MarkPage(int32_t pageNo, bool used) {
  if (pageNo < 0 || pageNo >= total_)
    throw EORBException::Fmt(30430, "Page: %d cannot be addressed. TotalPageCount=%d", pageNo, total_);
  SetPfsBit(pageNo, used, true);
  RefreshExtent(pageNo);
}

// The EAM entry is 0 for an extent wholly past the file, 3 when every page seen is used, and 1
// when any page is free. The scan stops once both kinds have been seen.
void TORBDatabaseFreeSpaceManager::RefreshExtent(int64_t pageNo) {
  if (pageNo < 0 || pageNo >= total_)
    throw EORBException::Fmt(30431, "Page: %d cannot be addressed. TotalPageCount=%d", pageNo, total_);
  const int64_t x = pageNo / geo_.E;
  const int64_t first = x * geo_.E, end = std::min<int64_t>((x + 1) * geo_.E, total_);
  bool seenUsed = false, seenFree = false;
  // Pages are classified as IsPageUsed does (a PFS page above LastUsedPageNo
  // counts as all free, unread), but each PFS page is read only once.
  int64_t loadedPfs = -1;
  TORBPage pfs(&pm_, -1, kSystemSession);
  for (int64_t n = first; n < end && !(seenUsed && seenFree); ++n) {
    const int64_t pfsNo = geo_.PfsPageOf(n);
    bool used = false;
    if (pfsNo <= lastUsed_) {
      if (pfsNo != loadedPfs) {
        pfs.PageNo = static_cast<int32_t>(pfsNo);
        ReadMap(pfs, ptPFS, 30430);
        loadedPfs = pfsNo;
      }
      const int64_t bit = n % geo_.P;
      used = (pfs.Data()[bit / 8] >> (bit % 8)) & 1;
    }
    (used ? seenUsed : seenFree) = true;
  }
  const uint8_t value = first >= end ? 0 : (seenUsed && !seenFree ? 3 : 1);
  TORBPage eam(&pm_, static_cast<int32_t>(geo_.EamPageNo(x / geo_.X)), kSystemSession);
  ReadMap(eam, ptEAM, 30428);
  const int64_t e = x % geo_.X;
  uint8_t& byte = eam.Data()[e / 4];
  const int shift = static_cast<int>(2 * (e % 4));
  const uint8_t before = byte;
  // Replaces only this extent's two bits. Example: e = 5 is in byte 1 with shift 2.
  byte = static_cast<uint8_t>((byte & ~(3u << shift)) | (value << shift));
  if (byte != before) pm_.WritePage(eam);
}

bool TORBDatabaseFreeSpaceManager::IsPageUsed(int32_t pageNo) {
  if (pageNo < 0 || pageNo >= total_) return false;
  // A PFS page numbered above the last used page counts as all free and is not read.
  if (geo_.PfsPageOf(pageNo) > lastUsed_) return false;
  TORBPage pfs(&pm_, static_cast<int32_t>(geo_.PfsPageOf(pageNo)), kSystemSession);
  ReadMap(pfs, ptPFS, 30430);
  const int64_t bit = pageNo % geo_.P;
  return (pfs.Data()[bit / 8] >> (bit % 8)) & 1;
}

// Scans PFS pages from the last one back, bytes high to low and bits high to low. The first set
// bit of a data page inside the file wins, and set bits of map pages are skipped.
int32_t TORBDatabaseFreeSpaceManager::FindLastUsedPage() {
  if (lastUsed_ == -1 || total_ <= 0) return -1;
  for (int64_t f = (total_ - 1) / geo_.P; f >= 0; --f) {
    TORBPage pfs(&pm_, static_cast<int32_t>(geo_.PfsPageNo(f)), kSystemSession);
    ReadMap(pfs, ptPFS, 30432);
    const uint8_t* b = pfs.Data();
    for (int64_t i = geo_.D - 1; i >= 0; --i) {
      if (!b[i]) continue;
      for (int bit = 7; bit >= 0; --bit) {
        const int64_t n = f * geo_.P + i * 8 + bit;
        if ((b[i] >> bit) & 1 && n < total_ && !geo_.IsMapPage(n)) return static_cast<int32_t>(n);
      }
    }
  }
  return -1;
}

// Cuts whole growth steps off the unused tail. Example: total 200, lastUsed 150 and step 20 give a
// tail of 49, two steps, and a new total of 160. A tail shorter than one step keeps the file as it
// is.
int64_t TORBDatabaseFreeSpaceManager::ShrinkTarget(const TORBMapGeometry& geo, int64_t total, int64_t lastUsed,
                                                   int64_t growthStep) {
  const int64_t tail = total - lastUsed - 1;
  if (growthStep <= 0 || tail < growthStep) return total;
  int64_t newTotal = total - (tail / growthStep) * growthStep;
  // Never end on a map page: that would cut off its partner map page (or
  // leave a map page where the next growth expects a data page).
  while (newTotal > 0 && newTotal < total && geo.IsMapPage(newTotal - 1)) ++newTotal;
  return newTotal;
}

void TORBDatabaseFreeSpaceManager::ShrinkIfPossible() {
  const int64_t newTotal = ShrinkTarget(geo_, total_, lastUsed_, GrowthStep());
  if (newTotal >= total_) return;
  // Header first: a crash in between leaves a harmless unused tail, never a
  // header that counts pages the file does not have.
  total_ = static_cast<int32_t>(newTotal);
  // SaveHeader writes because total_ now differs from the loaded count.
  SaveHeader();
  // Only after the header is saved is the file itself cut to the new page count.
  pm_.ResizeToPages(total_);
}

}  // namespace orb
