// Encoding of the header region and page headers.
#include "storage/ORBFileFormat.h"

#include "orb/ORBExcept.h"

namespace orb {

// The fields are packed with no gaps: the double at 18 fills up to 26, the counters run from 30 to
// 42, the two flags sit at 42 and 43, the KDF values run from 44 to 52, and 24 reserved bytes fill
// 52..75. That totals kHeaderSize, 76.
void TORBFileHeader::Encode(uint8_t out[kHeaderSize]) const {
  std::memset(out, 0, kHeaderSize);
  std::memcpy(out, Signature, 16);
  PutLE(out + 16, HeaderSize);
  PutLE(out + 18, FileVersion);
  PutLE(out + 26, PageSize);
  PutLE(out + 28, ExtentPageCount);
  PutLE(out + 30, TotalPageCount);
  PutLE(out + 34, LastUsedPageNo);
  PutLE(out + 38, ChangeCounter);
  out[42] = FileState;
  out[43] = Encrypted;
  PutLE(out + 44, KdfMemoryKiB);
  PutLE(out + 48, KdfPasses);
  std::memcpy(out + 52, Reserved, 24);
}

// Mirrors Encode offset for offset. It checks nothing itself; SignatureOk is a separate test.
void TORBFileHeader::Decode(const uint8_t in[kHeaderSize]) {
  std::memcpy(Signature, in, 16);
  HeaderSize = GetLE<uint16_t>(in + 16);
  FileVersion = GetLE<double>(in + 18);
  PageSize = GetLE<uint16_t>(in + 26);
  ExtentPageCount = GetLE<uint16_t>(in + 28);
  TotalPageCount = GetLE<int32_t>(in + 30);
  LastUsedPageNo = GetLE<int32_t>(in + 34);
  ChangeCounter = GetLE<int32_t>(in + 38);
  FileState = in[42];
  Encrypted = in[43];
  KdfMemoryKiB = GetLE<uint32_t>(in + 44);
  KdfPasses = GetLE<uint32_t>(in + 48);
  std::memcpy(Reserved, in + 52, 24);
}

// Layout: block size at 0..1, ids at 2 and 3, 256 check bytes at 4..259, CRC at 260..263 and salt
// at 264..279. Together they fill all 280 bytes.
void TORBPasswordVerifier::Encode(uint8_t out[kVerifierSize]) const {
  std::memset(out, 0, kVerifierSize);
  PutLE(out, BlockSize);
  out[2] = CipherID;
  out[3] = KdfID;
  std::memcpy(out + 4, CheckData, 256);
  PutLE(out + 260, CheckCRC);
  std::memcpy(out + 264, KdfSalt, 16);
}

void TORBPasswordVerifier::Decode(const uint8_t in[kVerifierSize]) {
  BlockSize = GetLE<uint16_t>(in);
  CipherID = in[2];
  KdfID = in[3];
  std::memcpy(CheckData, in + 4, 256);
  CheckCRC = GetLE<uint32_t>(in + 260);
  std::memcpy(KdfSalt, in + 264, 16);
}

// A new header has the "ORBP" signature, -1 for the next page, the table and the field at 26, and
// zero in every other field (version 0, type ptUnknown).
void PageHeader::Init(uint8_t* p) {
  std::memset(p, 0, kPageHeaderSize);
  std::memcpy(p, "ORBP", 4);
  SetNextPageNo(p, -1);
  SetTableID(p, -1);
  PutLE<int32_t>(p + kReserved26, -1);
}

std::string PageTypeName(uint16_t type) {
  static const char* const kNames[] = {"Unknown Page",
                                       "Empty Page",
                                       "EAM Page",
                                       "PFS Page",
                                       "FileSystemDirectory Page",
                                       "ActiveSessionList Page",
                                       "TableList Page",
                                       "TableLocks Page",
                                       "TableMetaData Page",
                                       "TableMostUpdated Page",
                                       "TableRecord Page",
                                       "TableBlob Page",
                                       "TableIndex Page"};
  // The 13 names cover types 0..12 by index, so anything above, including ptAny (255), throws.
  if (type > 12) throw EORBException::Fmt(30382, "Unknown Page Type: (%d)", type);
  return kNames[type];
}

}  // namespace orb
