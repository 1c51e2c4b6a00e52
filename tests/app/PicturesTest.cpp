// The QVE pictures: PNG encoding, drawing, the picture file and qvimg.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "TestSupport.h"
#include "VaultPictures.h"
#include "VaultSchema.h"
#include "orb/ORBDatabase.h"
#include "orb/ORBExcept.h"
#include "orb/ORBFields.h"
#include "orb/ORBTable.h"

using namespace passvlt;
using namespace orb;
namespace fs = std::filesystem;

namespace {

// Result of DecodePng: the header's size, 3 channels for colour type 2 or 4 for colour type 6, and
// the unfiltered pixels stored line after line with the filter bytes removed.
struct TDecoded {
  uint32_t width = 0, height = 0;
  int channels = 0;
  std::vector<uint8_t> pixels;
};

// Reads a big-endian 32-bit value starting at `at`, the byte order PNG uses for lengths, sizes and
// CRCs; the caller must make sure four bytes are there.
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// Predictor for PNG filter type 4: returns whichever of left (a), up (b) or upper-left (c) is
// nearest to a + b - c, preferring a and then b on ties. Example: a=10, b=20, c=15 gives p=15 and
// distances 5, 5 and 0, so c is returned.
int Paeth(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Reads an 8-bit RGB/RGBA PNG as a strict reader would: every chunk's CRC,
// IHDR first, IEND last, the IDAT stream inflating to exactly the lines the
// header promises. Answers what is wrong, or "" with `out` filled.
std::string DecodePng(const std::vector<uint8_t>& png, TDecoded& out) {
  // Anything shorter than these eight bytes, or different from them, is refused before any chunk
  // is read.
  static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (png.size() < 8 || !std::equal(signature, signature + 8, png.begin())) return "bad signature";
  std::vector<uint8_t> idat;
  bool sawHeader = false, sawEnd = false;
  int colourType = 0;
  // Each chunk is a 4-byte length, a 4-byte type, its data and a 4-byte CRC, which is 12 bytes of
  // framing; `at` steps from one chunk to the next.
  for (size_t at = 8; at < png.size();) {
    if (sawEnd) return "bytes after IEND";
    if (png.size() - at < 12) return "truncated chunk";
    const uint32_t length = U32(png, at);
    // Checked against the bytes left after the framing rather than as at + 12 + length, so the sum
    // cannot overflow before the comparison.
    if (length > png.size() - at - 12) return "chunk longer than the file";
    const std::string type(png.begin() + static_cast<ptrdiff_t>(at + 4), png.begin() + static_cast<ptrdiff_t>(at + 8));
    const uint8_t* data = png.data() + at + 8;
    // The CRC covers the type and the data but not the length, so it starts at at + 4 and runs for
    // length + 4 bytes; crc32(0, Z_NULL, 0) is zlib's starting value.
    if (crc32(crc32(0, Z_NULL, 0), png.data() + at + 4, length + 4) != U32(png, at + 8 + length))
      return "bad CRC in " + type;
    // IHDR must come first. Chunk types other than the three handled below still have their CRC
    // checked, and are then skipped.
    if (!sawHeader && type != "IHDR") return "first chunk is " + type;
    if (type == "IHDR") {
      if (sawHeader || length != 13) return "bad IHDR";
      sawHeader = true;
      // Width and height are the first eight data bytes. data[8] is the bit depth and data[9] the
      // colour type; compression, filter and interlace in data[10..12] must all be zero.
      out.width = U32(png, at + 8);
      out.height = U32(png, at + 12);
      colourType = data[9];
      if (data[8] != 8 || (colourType != 2 && colourType != 6) || data[10] || data[11] || data[12])
        return "unexpected IHDR settings";
      out.channels = colourType == 6 ? 4 : 3;
    } else if (type == "IDAT") {
      // Image data may be split over several IDAT chunks, so they are joined into one zlib stream
      // before inflating.
      idat.insert(idat.end(), data, data + length);
    } else if (type == "IEND") {
      if (length != 0) return "IEND with data";
      sawEnd = true;
    }
    at += 12 + length;
  }
  if (!sawEnd) return "no IEND";
  if (out.width == 0 || out.height == 0) return "empty picture";
  // Bytes per line without the filter byte. Example: width 3 in RGBA gives a stride of 12, so a
  // 3x2 picture must inflate to (12 + 1) * 2 = 26 bytes.
  const size_t stride = out.width * static_cast<size_t>(out.channels);
  const size_t expected = (stride + 1) * out.height;
  // One byte of room: an IDAT stream that inflates to more shows up as too long.
  std::vector<uint8_t> raw(expected + 1);
  uLongf rawSize = raw.size();
  // zlib's uncompress fails when the output would not fit in rawSize, and on success sets rawSize
  // to the number of bytes actually written.
  if (uncompress(raw.data(), &rawSize, idat.data(), idat.size()) != Z_OK) return "IDAT does not inflate";
  if (rawSize != expected) return "IDAT inflates to " + std::to_string(rawSize) + " bytes, not " + std::to_string(expected);
  out.pixels.assign(stride * out.height, 0);
  const int bpp = out.channels;
  // Filters are undone in place in out.pixels, line by line, so line[x - bpp] and `up` already
  // hold reconstructed bytes, which is what the predictors need.
  for (size_t y = 0; y < out.height; ++y) {
    const uint8_t filter = raw[y * (stride + 1)];
    const uint8_t* in = &raw[y * (stride + 1) + 1];
    uint8_t* line = &out.pixels[y * stride];
    const uint8_t* up = y ? line - stride : nullptr;
    if (filter > 4) return "bad filter " + std::to_string(filter);
    for (size_t x = 0; x < stride; ++x) {
      // a is the byte one pixel to the left, b the byte above and c the one above-left; each is 0
      // past the left or top edge. The cast to uint8_t wraps the sum modulo 256, and filter 3 uses
      // the floor of the average.
      const int a = x >= static_cast<size_t>(bpp) ? line[x - bpp] : 0, b = up ? up[x] : 0;
      const int c = up && x >= static_cast<size_t>(bpp) ? up[x - bpp] : 0;
      const int predictor = filter == 0 ? 0 : filter == 1 ? a : filter == 2 ? b : filter == 3 ? (a + b) / 2 : Paeth(a, b, c);
      line[x] = static_cast<uint8_t>(in[x] + predictor);
    }
  }
  return "";
}

// Pixels whose colours differ plainly (summed channel difference over 60).
int PlainlyDifferentPixels(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // Steps through RGB triples only, so it is meant for 3-channel buffers; b must be at least as
  // long as a, and a trailing partial triple is ignored.
  int n = 0;
  for (size_t i = 0; i + 2 < a.size(); i += 3)
    n += std::abs(a[i] - b[i]) + std::abs(a[i + 1] - b[i + 1]) + std::abs(a[i + 2] - b[i + 2]) > 60;
  return n;
}

// Rows form the outer loop and lengths the inner one: for rows {0, 1} the result holds every
// length of row 0, then every length of row 1, in kPictureLengths order.
std::vector<std::vector<uint8_t>> RenderRows(const std::vector<int>& rows) {
  std::vector<std::vector<uint8_t>> pictures;
  for (int row : rows)
    for (int length : kPictureLengths) pictures.push_back(RenderPicture(row, length));
  return pictures;
}

// Blob fields of the QVE table; ExpectRows pairs them by index with kPictureLengths.
const char* const kPictureFields[4] = {"PWI", "PW12", "PW16", "PW24"};

}  // namespace

// The cases cover a single pixel, a single row, a single column and a square picture, in both
// channel counts.
TEST(Png, EncodesWhatAStrictReaderDecodesBack) {
  struct Case {
    int width, height, channels;
  };
  for (const Case& c : {Case{1, 1, 3}, Case{3, 2, 4}, Case{300, 1, 3}, Case{1, 200, 4}, Case{64, 64, 3}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" + std::to_string(c.channels));
    std::vector<uint8_t> pixels(static_cast<size_t>(c.width * c.height * c.channels));
    uint32_t seed = 12345;
    // Each byte takes bits 16 to 23 of the next linear congruential state. The fixed seed makes
    // every run produce the same pixels.
    for (uint8_t& p : pixels) p = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
    TDecoded d;
    ASSERT_EQ(DecodePng(EncodePng(c.width, c.height, c.channels, pixels), d), "");
    EXPECT_EQ(d.width, static_cast<uint32_t>(c.width));
    EXPECT_EQ(d.height, static_cast<uint32_t>(c.height));
    EXPECT_EQ(d.channels, c.channels);
    EXPECT_EQ(d.pixels, pixels);
  }
}

// Zero width, negative height, 2 channels, an RGB buffer one byte short, and an RGBA buffer of 12
// bytes where 16 are needed. The last case is refused even though 20000 x 1 x 3 is exactly its
// 60000 bytes.
TEST(Png, RefusesSizesThatDoNotFitThePixels) {
  struct Case {
    int width, height, channels;
    size_t bytes;
  };
  for (const Case& c : {Case{0, 1, 3, 0}, Case{1, -1, 3, 3}, Case{2, 2, 2, 8}, Case{2, 2, 3, 11}, Case{2, 2, 4, 12},
                        Case{20000, 1, 3, 60000}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" + std::to_string(c.channels));
    EXPECT_THROW(EncodePng(c.width, c.height, c.channels, std::vector<uint8_t>(c.bytes)), EORBException);
  }
}

// Each picture must decode to kPictureSize square with RenderPicture's pixels, and drawing it
// again must give identical bytes.
TEST(Pictures, EveryPictureOfFortyRowsIsAValidPngOfItsPixels) {
  for (int row = 0; row < 40; ++row)
    for (int length : kPictureLengths) {
      SCOPED_TRACE("row " + std::to_string(row) + " length " + std::to_string(length));
      const std::vector<uint8_t> png = DrawPicture(row, length);
      TDecoded d;
      ASSERT_EQ(DecodePng(png, d), "");
      EXPECT_EQ(d.width, static_cast<uint32_t>(kPictureSize));
      EXPECT_EQ(d.height, static_cast<uint32_t>(kPictureSize));
      EXPECT_EQ(d.pixels, RenderPicture(row, length));
      EXPECT_EQ(DrawPicture(row, length), png);
    }
}

// Told apart at a glance: any two of the first 160 pictures differ plainly
// in at least a fifth of their pixels (no two share shape and background,
// or colour and background).
TEST(Pictures, FortyRowsArePlainlyDifferentPairwise) {
  std::vector<int> rows(40);
  for (int i = 0; i < 40; ++i) rows[static_cast<size_t>(i)] = i;
  const auto pictures = RenderRows(rows);
  // The bar is a fifth of a picture's pixel count, rounded down by the integer division.
  const int fifth = kPictureSize * kPictureSize / 5;
  std::set<std::string> descriptions;
  for (int row : rows)
    for (int length : kPictureLengths) descriptions.insert(DescribePicture(row, length));
  // Equal sizes mean no two of the rendered pictures share a description.
  EXPECT_EQ(descriptions.size(), pictures.size());
  // Every unordered pair is compared; ASSERT stops at the first pair that falls short.
  for (size_t i = 0; i < pictures.size(); ++i)
    for (size_t j = i + 1; j < pictures.size(); ++j)
      ASSERT_GE(PlainlyDifferentPixels(pictures[i], pictures[j]), fifth) << "pictures " << i << " and " << j;
}

// Past the first 40 rows shapes and colours come round again; the background
// must still tell them apart, up to the last row a file can hold.
TEST(Pictures, RowsOfEveryRoundDifferFromEachOther) {
  std::vector<int> rows;
  // Takes the first two rows of each block of 40, plus the very last row. The bar here is a tenth
  // of the pixels, half of the first-40 test's.
  for (int row = 0; row < kMaxPictureRows; row += 40) rows.insert(rows.end(), {row, row + 1});
  rows.push_back(kMaxPictureRows - 1);
  const auto pictures = RenderRows(rows);
  for (size_t i = 0; i < pictures.size(); ++i)
    for (size_t j = i + 1; j < pictures.size(); ++j)
      ASSERT_GE(PlainlyDifferentPixels(pictures[i], pictures[j]), kPictureSize * kPictureSize / 10)
          << "pictures " << i << " and " << j;
}

TEST(Pictures, RefusesRowsAndLengthsItHasNoPictureFor) {
  struct Case {
    int row, length;
  };
  // A row below zero, a row one past the last, and three lengths the drawing has no picture for;
  // both drawing and describing must refuse each of them.
  for (const Case& c : {Case{-1, 8}, Case{kMaxPictureRows, 8}, Case{0, 10}, Case{0, 0}, Case{3, 32}}) {
    SCOPED_TRACE(std::to_string(c.row) + "/" + std::to_string(c.length));
    EXPECT_THROW(DrawPicture(c.row, c.length), EORBException);
    EXPECT_THROW(DescribePicture(c.row, c.length), EORBException);
  }
}

// Each test gets a fresh TempDir. serial is static, so the names from NextName stay distinct
// across all the tests in the process.
class PictureFile : public ::testing::Test {
 protected:
  std::string File() const { return dir.file(kPictureFileName); }
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Each row's four pictures and its empty passwords, as the file was written.
  static void ExpectRows(TORBTable& t, int rows) {
    ASSERT_EQ(t.RecordCount(), rows);
    t.First();
    for (int row = 0; row < rows; ++row, t.Next()) {
      SCOPED_TRACE("row " + std::to_string(row));
      ASSERT_FALSE(t.Eof());
      for (int i = 0; i < 4; ++i) {
        // The cast gives null if the field is not a blob, so a wrong field type fails the
        // assertion instead of being dereferenced.
        auto* blob = dynamic_cast<TBlobField*>(&t.FieldByName(kPictureFields[i]));
        ASSERT_NE(blob, nullptr);
        EXPECT_EQ(blob->AsBytes(), DrawPicture(row, kPictureLengths[i])) << kPictureFields[i];
      }
      for (const char* name : {"TPW1", "TPW2", "TPW3", "TPW4"}) EXPECT_EQ(t.FieldByName(name).AsString(), "") << name;
      for (const char* name : {"SPW1", "SPW2", "SPW3", "SPW4"}) {
        EXPECT_FALSE(t.FieldByName(name).IsNull()) << name;
        EXPECT_FALSE(t.FieldByName(name).AsBoolean()) << name;
      }
    }
  }
  std::string NextName() { return "pictures" + std::to_string(serial++); }
  static inline int serial = 0;
  orbtest::TempDir dir;
};

TEST_F(PictureFile, OpensWithoutPasswordAndHoldsTheQVETableAndEveryPicture) {
  WritePictureFile(File());
  EXPECT_EQ(Listing(), std::vector<std::string>{kPictureFileName});
  TORBDatabase db;
  db.SetDatabaseName(NextName());
  db.SetDatabaseFileName(File());
  // No password is set, so the open succeeding shows the file is unencrypted.
  db.SilentMode = true;
  db.Open();
  EXPECT_TRUE(db.TableExists("QVE"));
  TORBTable t;
  t.SetDatabaseName(db.DatabaseName());
  t.SetTableName("QVE");
  t.Open();
  TORBTable expected;
  // The reference table defines QVE's fields; count, order, names, types and sizes must all match
  // the written file.
  DefineQVE(expected);
  ASSERT_EQ(t.FieldDefs().Count(), expected.FieldDefs().Count());
  for (int i = 0; i < expected.FieldDefs().Count(); ++i) {
    EXPECT_EQ(t.FieldDefs()[i].Name, expected.FieldDefs()[i].Name);
    EXPECT_EQ(t.FieldDefs()[i].DataType, expected.FieldDefs()[i].DataType) << expected.FieldDefs()[i].Name;
    EXPECT_EQ(t.FieldDefs()[i].Size, expected.FieldDefs()[i].Size) << expected.FieldDefs()[i].Name;
  }
  ExpectRows(t, 40);
}

// What start-up does with the file: its table imported into an encrypted vault.
TEST_F(PictureFile, ImportsIntoAnEncryptedVaultWithItsPictures) {
  // Seven rows instead of the default, to show the row count passes through the import.
  WritePictureFile(File(), 7);
  TORBDatabase pictures, vault;
  pictures.SetDatabaseName(NextName());
  pictures.SetDatabaseFileName(File());
  pictures.SilentMode = true;
  vault.SetDatabaseName(NextName());
  vault.SetDatabaseFileName(dir.file("vault.orb"));
  // The vault is new and password-protected, while the source file is opened without any password.
  vault.Password = "secret";
  vault.SilentMode = true;
  vault.CreateDatabase();
  TORBTable source, target;
  source.SetDatabaseName(pictures.DatabaseName());
  source.SetTableName("QVE");
  target.SetDatabaseName(vault.DatabaseName());
  target.SetTableName("QVE");
  source.Open();
  std::string log;
  // On failure ImportTable returns false and leaves its reasons in `log`, which is printed with
  // the failed expectation.
  EXPECT_TRUE(target.ImportTable(source, log)) << log;
  target.Open();
  ExpectRows(target, 7);
}

TEST_F(PictureFile, NeverReplacesAFileAndLeavesNothingBehindWhenRefused) {
  // An existing file under the target name must keep its content.
  orbtest::WriteFile(File(), {'k', 'e', 'e', 'p'});
  EXPECT_NE(orbtest::MessageOf([&] { WritePictureFile(File()); }).find("already exists"), std::string::npos);
  EXPECT_EQ(orbtest::ReadFile(File()), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
  // A link pointing nowhere is a name taken too.
  fs::create_symlink(dir.file("nowhere"), dir.file("link.orb"));
  EXPECT_THROW(WritePictureFile(dir.file("link.orb")), EORBException);
  EXPECT_FALSE(fs::exists(dir.file("nowhere")));
  // Zero, negative and above-maximum row counts. The Listing check below proves that rows.orb was
  // never created.
  for (int rows : {0, -1, kMaxPictureRows + 1}) EXPECT_THROW(WritePictureFile(dir.file("rows.orb"), rows), EORBException);
  // The parent folder does not exist.
  EXPECT_THROW(WritePictureFile(dir.file("missing/QVImg.ORB")), EORBException);
  EXPECT_EQ(Listing(), (std::vector<std::string>{kPictureFileName, "link.orb"}));
}

TEST_F(PictureFile, ToolWritesTheFileAndTheSamePngsOnEveryRun) {
  const auto run = [&](const std::string& name, const std::string& pngs) {
    return orbtest::RunProgram(PASSVLT_QVIMG_PATH, {dir.file(name), "--rows", "3", "--png-dir", dir.file(pngs)});
  };
  // Two separate runs into different files and folders; their PNGs must match each other and
  // DrawPicture byte for byte.
  const orbtest::RunResult first = run("a.orb", "a"), second = run("b.orb", "b");
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(second.status, 0) << second.err;
  for (int row = 0; row < 3; ++row)
    for (int length : kPictureLengths) {
      char name[32];
      // Zero-padded names, for example row 2 at length 8 is row002-len08.png.
      std::snprintf(name, sizeof name, "row%03d-len%02d.png", row, length);
      SCOPED_TRACE(name);
      const std::vector<uint8_t> png = orbtest::ReadFile(dir.file("a/") + name);
      EXPECT_EQ(png, orbtest::ReadFile(dir.file("b/") + name));
      EXPECT_EQ(png, DrawPicture(row, length));
    }
  TDecoded sheet;
  // The sheet is only required to be a valid PNG.
  EXPECT_EQ(DecodePng(orbtest::ReadFile(dir.file("a/sheet.png")), sheet), "");
  TORBDatabase db;
  db.SetDatabaseName(NextName());
  db.SetDatabaseFileName(dir.file("a.orb"));
  db.SilentMode = true;
  TORBTable t;
  t.SetDatabaseName(db.DatabaseName());
  t.SetTableName("QVE");
  t.Open();
  ExpectRows(t, 3);

  // Rerunning onto the existing a.orb must fail with status 1 without creating the PNG folder c.
  const orbtest::RunResult again = run("a.orb", "c");
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
  EXPECT_FALSE(fs::exists(dir.file("c")));
  // Usage errors exit with 2: no arguments, zero rows, non-numeric rows and an unknown option;
  // d.orb must never be created.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {dir.file("d.orb"), "--rows", "0"}, {dir.file("d.orb"), "--rows", "x"}, {dir.file("d.orb"), "--bogus"}}) {
    EXPECT_EQ(orbtest::RunProgram(PASSVLT_QVIMG_PATH, args).status, 2);
  }
  EXPECT_FALSE(fs::exists(dir.file("d.orb")));
}
