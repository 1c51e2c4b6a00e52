// Pictures are drawn with signed distances (negative inside) in a square
// from -1 to 1, y up; the distance gives each edge pixel its share of the
// shape, which is all the anti-aliasing a 64-pixel picture needs.
#include "VaultPictures.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "VaultSchema.h"
#include "orb/ORBDatabase.h"
#include "orb/ORBExcept.h"
#include "orb/ORBFields.h"
#include "orb/ORBTable.h"

using namespace orb;
namespace fs = std::filesystem;

namespace passvlt {

// ---- PNG -------------------------------------------------------------------

namespace {

// Writes v as four bytes, most significant first, the byte order PNG uses for every length, size
// and CRC.
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// A chunk is its data length, the four-letter type, the data, then a CRC-32 over type and data
// only; start marks where that span begins, just after the length.
void PutChunk(std::vector<uint8_t>& out, const char type[4], const std::vector<uint8_t>& data) {
  PutU32(out, static_cast<uint32_t>(data.size()));
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, out.data() + start, static_cast<uInt>(out.size() - start));
  PutU32(out, static_cast<uint32_t>(crc));
}

}  // namespace

std::vector<uint8_t> EncodePng(int width, int height, int channels, const std::vector<uint8_t>& pixels) {
  // The limit keeps every size below well inside zlib's 32-bit counts.
  if (width <= 0 || height <= 0 || width > 16384 || height > 16384 || (channels != 3 && channels != 4))
    throw EORBException::Fmt(1, "Cannot encode a %dx%d picture with %d channels", width, height, channels);
  // Bytes per line are width times channels, e.g. 64 × 3 = 192 for a 64-pixel RGB picture.
  const size_t stride = static_cast<size_t>(width) * static_cast<size_t>(channels);
  // The pixel buffer must match exactly; a 64×64 RGB picture needs 12288 bytes.
  if (pixels.size() != stride * static_cast<size_t>(height))
    throw EORBException::Fmt(1, "A %dx%d picture needs %d bytes, not %d", width, height,
                             static_cast<int64_t>(stride * static_cast<size_t>(height)),
                             static_cast<int64_t>(pixels.size()));

  // Filter type 0 on every line: these pictures are flat colour, which zlib
  // packs well without prediction.
  std::vector<uint8_t> raw;
  raw.reserve((stride + 1) * static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);
    const auto line = pixels.begin() + static_cast<ptrdiff_t>(stride * static_cast<size_t>(y));
    raw.insert(raw.end(), line, line + static_cast<ptrdiff_t>(stride));
  }
  // compressBound gives the worst-case output size for this input, so compress2 at level 9 has
  // room; packedSize then shrinks to the bytes actually written.
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::vector<uint8_t> packed(packedSize);
  if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK)
    throw EORBException("Cannot compress the picture", 1);
  packed.resize(packedSize);

  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  PutU32(ihdr, static_cast<uint32_t>(width));
  PutU32(ihdr, static_cast<uint32_t>(height));
  // Bit depth 8; colour type 2 (RGB) or 6 (RGBA); deflate, adaptive filters, no interlace.
  ihdr.insert(ihdr.end(), {8, static_cast<uint8_t>(channels == 4 ? 6 : 2), 0, 0, 0});
  PutChunk(png, "IHDR", ihdr);
  PutChunk(png, "IDAT", packed);
  PutChunk(png, "IEND", {});
  return png;
}

// ---- Drawing ---------------------------------------------------------------

namespace {

struct TRgb {
  double r, g, b;
};

struct TPoint {
  double x, y;
};

constexpr int kShapeCount = 16;
constexpr int kColourCount = 10;
constexpr int kPatternCount = 4;
constexpr int kTintCount = 4;
// Every shape meets every colour once in this many pictures (40 rows).
constexpr int kPairCount = kShapeCount * kColourCount;
// 640 rows × 4 pictures = 2560 pictures, against 160 pairs × 4 patterns × 4 tints = 2560 looks.
static_assert(kPairCount * kPatternCount * kTintCount >= kMaxPictureRows * 4,
              "rows past the shape-colour pairs must still differ in background");

const char* const kShapeNames[kShapeCount] = {"circle", "square",  "triangle", "star",   "diamond",   "cross",
                                              "ring",   "hexagon", "heart",    "arrow",  "moon",      "lightning",
                                              "flower", "hourglass", "house",  "saltire"};

struct TColour {
  const char* name;
  TRgb rgb;
};
// Strong colours, far from each other and from the pale grounds; the dark
// outline keeps even yellow on pale yellow readable.
const TColour kColours[kColourCount] = {
    {"red", {220, 30, 30}},    {"orange", {255, 135, 0}},   {"yellow", {255, 215, 0}}, {"green", {30, 160, 45}},
    {"teal", {0, 170, 170}},   {"blue", {30, 80, 230}},     {"purple", {135, 50, 205}}, {"pink", {255, 95, 185}},
    {"brown", {135, 80, 30}},  {"black", {40, 40, 40}}};

const TColour kTints[kTintCount] = {
    {"white", {255, 255, 255}}, {"blue", {200, 222, 255}}, {"yellow", {255, 240, 185}}, {"green", {205, 240, 205}}};
const char* const kPatternNames[kPatternCount] = {"plain", "stripes", "diagonals", "dots"};

const TRgb kOutline = {25, 25, 25};

struct TLook {
  int shape, colour, pattern, tint;
};

// Picture k = row * 4 + length slot. Shape and colour run through all 160
// pairs, neighbours differing in both. No two of them share shape and
// background, or colour and background; each later round of 160 turns the
// background one step further, so later rows still differ from earlier ones.
TLook LookOf(int row, int length) {
  // The slot is the length's index in kPictureLengths; a length not listed leaves -1 and raises
  // below.
  int slot = -1;
  for (int i = 0; i < 4; ++i)
    if (kPictureLengths[i] == length) slot = i;
  if (row < 0 || row >= kMaxPictureRows || slot < 0)
    throw EORBException::Fmt(1, "There is no picture for row %d and length %d", row, length);
  // Row 1, length 12: slot 1, k 5, pair 5, round 0, shape 5 (cross), colour 5 (blue), look (5 + 5
  // + 0) % 16 = 10, pattern 2 (diagonals), tint 2 (yellow): a blue cross on yellow diagonals.
  const int k = row * 4 + slot;
  const int pair = k % kPairCount;
  const int round = k / kPairCount;
  const int shape = pair % kShapeCount;
  // 7 is prime to 10: one shape meets every colour across its ten turns.
  const int colour = (7 * (pair / kShapeCount) + shape) % kColourCount;
  // The 16 backgrounds are indexed by shape + colour + round; at k 160 the pair is 0 again, but
  // round 1 moves the background from plain white to white stripes.
  const int look = (shape + colour + round) % (kPatternCount * kTintCount);
  return {shape, colour, look % kPatternCount, look / kPatternCount};
}

double Length(double x, double y) { return std::sqrt(x * x + y * y); }

double Circle(TPoint p, TPoint c, double r) { return Length(p.x - c.x, p.y - c.y) - r; }

// Signed distance to an origin-centred box of half-sizes hx, hy: outside, the length of the
// overshoot; inside, the least negative gap to an edge. At the centre of the 0.64 square it is
// -0.64.
double Box(TPoint p, double hx, double hy) {
  const double dx = std::abs(p.x) - hx, dy = std::abs(p.y) - hy;
  return Length(std::max(dx, 0.0), std::max(dy, 0.0)) + std::min(std::max(dx, dy), 0.0);
}

// Distance to the nearest edge, negative inside (even-odd rule).
double Polygon(TPoint p, const std::vector<TPoint>& v) {
  // Needs at least two points; j starts at the last index, so the last point joins the first and
  // the outline is closed.
  double best = 1e9;
  bool inside = false;
  for (size_t i = 0, j = v.size() - 1; i < v.size(); j = i++) {
    const double ex = v[j].x - v[i].x, ey = v[j].y - v[i].y;
    const double wx = p.x - v[i].x, wy = p.y - v[i].y;
    // t is where p projects onto the edge, clamped to the segment, so best becomes the distance to
    // the edge's nearest point.
    const double t = std::clamp((wx * ex + wy * ey) / (ex * ex + ey * ey), 0.0, 1.0);
    best = std::min(best, Length(wx - ex * t, wy - ey * t));
    // Ray-crossing test: it counts edges that straddle p's height and cross it to the right of p;
    // an odd count means inside.
    if ((v[i].y > p.y) != (v[j].y > p.y) && p.x < (v[j].x - v[i].x) * (p.y - v[i].y) / (v[j].y - v[i].y) + v[i].x)
      inside = !inside;
  }
  return inside ? -best : best;
}

std::vector<TPoint> Regular(int corners, double radius, double innerRadius, double startDegrees) {
  std::vector<TPoint> v;
  // A positive innerRadius doubles the points and alternates outer and inner radii. With 5 corners
  // this gives the star's 10 points, the first at startDegrees (90 is straight up).
  const int n = innerRadius > 0 ? corners * 2 : corners;
  for (int i = 0; i < n; ++i) {
    const double r = (innerRadius > 0 && i % 2 == 1) ? innerRadius : radius;
    const double a = (startDegrees + 360.0 * i / n) * M_PI / 180.0;
    v.push_back({r * std::cos(a), r * std::sin(a)});
  }
  return v;
}

// The classic heart curve as a polygon: two circles and a triangle would
// leave the outline's inner edge showing where they overlap.
std::vector<TPoint> Heart() {
  std::vector<TPoint> v;
  for (int i = 0; i < 96; ++i) {
    const double t = 2 * M_PI * i / 96, s = std::sin(t);
    const double y = 13 * std::cos(t) - 5 * std::cos(2 * t) - 2 * std::cos(3 * t) - std::cos(4 * t);
    // The curve spans x -16..16 and y -17..12: centred and scaled to the square.
    v.push_back({16 * s * s * s * 0.052, (y + 2.5) * 0.056});
  }
  return v;
}

struct TShapes {
  std::vector<TPoint> triangle = {{0, 0.78}, {-0.82, -0.62}, {0.82, -0.62}};
  std::vector<TPoint> star = Regular(5, 0.86, 0.36, 90);
  std::vector<TPoint> diamond = {{0, 0.85}, {0.6, 0}, {0, -0.85}, {-0.6, 0}};
  std::vector<TPoint> hexagon = Regular(6, 0.78, 0, 90);
  std::vector<TPoint> heart = Heart();
  std::vector<TPoint> arrow = {{-0.8, 0.22}, {0.02, 0.22}, {0.02, 0.62}, {0.82, 0},
                               {0.02, -0.62}, {0.02, -0.22}, {-0.8, -0.22}};
  std::vector<TPoint> lightning = {{0.3, 0.9}, {-0.64, -0.1}, {-0.06, -0.1},
                                   {-0.3, -0.9}, {0.64, 0.14}, {0.06, 0.14}};
  std::vector<TPoint> hourglass = {{-0.62, 0.78}, {0.62, 0.78}, {0.1, 0}, {0.62, -0.78}, {-0.62, -0.78}, {-0.1, 0}};
  std::vector<TPoint> house = {{0, 0.82}, {0.8, 0.08}, {0.52, 0.08}, {0.52, -0.72},
                               {-0.52, -0.72}, {-0.52, 0.08}, {-0.8, 0.08}};
};

double ShapeDistance(int shape, TPoint p) {
  // The shapes are built on the first call only; a function-local static is initialised once, even
  // across threads.
  static const TShapes s;
  switch (shape) {
    case 0: return Circle(p, {0, 0}, 0.74);
    case 1: return Box(p, 0.64, 0.64);
    case 2: return Polygon(p, s.triangle);
    case 3: return Polygon(p, s.star);
    case 4: return Polygon(p, s.diamond);
    // The minimum of two distances is their union: a bar 1.56 wide and one 1.56 tall make the
    // cross.
    case 5: return std::min(Box(p, 0.78, 0.26), Box(p, 0.26, 0.78));
    // A band of half-width 0.2 around radius 0.56, so the ring spans radii 0.36 to 0.76.
    case 6: return std::abs(Length(p.x, p.y) - 0.56) - 0.2;
    case 7: return Polygon(p, s.hexagon);
    case 8: return Polygon(p, s.heart);
    case 9: return Polygon(p, s.arrow);
    // Taking the max with the negated second circle cuts that circle out of the first, leaving a
    // crescent.
    case 10: return std::max(Circle(p, {0, 0}, 0.76), -Circle(p, {0.36, 0.22}, 0.6));
    case 11: return Polygon(p, s.lightning);
    // A 0.3 centre disc and six 0.3 petals at radius 0.48, 60 degrees apart starting from the top,
    // joined by min.
    case 12: {
      double d = Circle(p, {0, 0}, 0.3);
      for (int i = 0; i < 6; ++i) {
        const double a = i * M_PI / 3 + M_PI / 2;
        d = std::min(d, Circle(p, {0.48 * std::cos(a), 0.48 * std::sin(a)}, 0.3));
      }
      return d;
    }
    case 13: return Polygon(p, s.hourglass);
    case 14: return Polygon(p, s.house);
    default: {
      // Turns p by 45 degrees so the upright cross becomes the diagonal one; shape 15 and any
      // other index land here.
      const TPoint q = {(p.x + p.y) * M_SQRT1_2, (p.y - p.x) * M_SQRT1_2};
      return std::min(Box(q, 0.9, 0.22), Box(q, 0.22, 0.9));
    }
  }
}

TRgb Mix(TRgb a, TRgb b, double t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

// The share of a pixel inside the shape: 0.5 on the edge, 1 half a pixel inside, 0 half a pixel
// outside, linear in between.
double Cover(double distance, double pixel) { return std::clamp(0.5 - distance / pixel, 0.0, 1.0); }

TRgb Background(const TLook& look, int x, int y) {
  const TRgb tint = kTints[look.tint].rgb;
  const TRgb ink = Mix(tint, {0, 0, 0}, 0.2);
  switch (look.pattern) {
    // Horizontal stripes are 4 pixels high; the diagonals are 5-pixel bands along x + y, both
    // darkened a fifth toward black.
    case 1: return (y / 4) % 2 ? ink : tint;
    case 2: return ((x + y) / 5) % 2 ? ink : tint;
    case 3: {
      // Dots use an 8-pixel grid with a disc of radius 2.2 centred in each cell, its edge softened
      // by Cover.
      const double dx = (x % 8) - 3.5, dy = (y % 8) - 3.5;
      return Mix(tint, ink, Cover(Length(dx, dy) - 2.2, 1.0));
    }
    default: return tint;
  }
}

}  // namespace

std::vector<uint8_t> RenderPicture(int row, int length) {
  const TLook look = LookOf(row, length);
  const TRgb fill = kColours[look.colour].rgb;
  // One pixel is 2/64 = 0.03125 units of the square; the outline is 2.2 pixels thick.
  const double pixel = 2.0 / kPictureSize;
  const double outline = 2.2 * pixel;
  std::vector<uint8_t> rgb;
  rgb.reserve(kPictureSize * kPictureSize * 3);
  for (int y = 0; y < kPictureSize; ++y)
    for (int x = 0; x < kPictureSize; ++x) {
      // Pixel centres are mapped into the square; y is flipped because image rows run top to
      // bottom while the square's y runs up.
      const TPoint p = {(x + 0.5) * pixel - 1.0, 1.0 - (y + 0.5) * pixel};
      const double d = ShapeDistance(look.shape, p);
      // Within 2.2 pixels inside the edge the colour is the outline; deeper in, it is the fill.
      const TRgb shape = Mix(kOutline, fill, Cover(d + outline, pixel));
      // The shape's colour then covers the background by the shape's own edge coverage.
      const TRgb c = Mix(Background(look, x, y), shape, Cover(d, pixel));
      for (double v : {c.r, c.g, c.b}) rgb.push_back(static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)));
    }
  return rgb;
}

std::vector<uint8_t> DrawPicture(int row, int length) {
  return EncodePng(kPictureSize, kPictureSize, 3, RenderPicture(row, length));
}

std::string DescribePicture(int row, int length) {
  const TLook look = LookOf(row, length);
  std::string text = std::string(kColours[look.colour].name) + " " + kShapeNames[look.shape] + " on ";
  if (look.pattern == 0) return text + "plain " + kTints[look.tint].name;
  return text + kTints[look.tint].name + " " + kPatternNames[look.pattern];
}

// ---- The picture file ------------------------------------------------------

namespace {

// Flushes a file or folder to disk; when it cannot be opened, the sync is skipped without error.
void SyncPath(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void FillPictureFile(const std::string& path, int rows) {
  static std::atomic<int> serial{0};
  TORBDatabase db;
  // The counter gives each call its own database name within this process.
  db.SetDatabaseName("NewPictures" + std::to_string(++serial));
  db.SetDatabaseFileName(path);
  db.SilentMode = true;
  db.CreateDatabase();
  TORBTable t;
  t.SetDatabaseName(db.DatabaseName());
  t.SetTableName("QVE");
  DefineQVE(t);
  t.CreateTable();
  t.Open();
  static const char* const kPictureFields[4] = {"PWI", "PW12", "PW16", "PW24"};
  for (int row = 0; row < rows; ++row) {
    t.Append();
    for (int i = 0; i < 4; ++i) {
      // The four blob fields take the pictures in the order of kPictureLengths: 8, 12, 16, 24.
      auto* blob = dynamic_cast<TBlobField*>(&t.FieldByName(kPictureFields[i]));
      if (!blob) throw EORBException(std::string("The field ") + kPictureFields[i] + " of QVE is not a BLOB", 1);
      blob->SetAsBytes(DrawPicture(row, kPictureLengths[i]));
    }
    // The four SPW flags of each new row are set to false.
    for (const char* name : {"SPW1", "SPW2", "SPW3", "SPW4"}) t.FieldByName(name).SetAsBoolean(false);
    t.Post();
  }
  t.Close();
  db.Close();
}

}  // namespace

void WritePictureFile(const std::string& path, int rows) {
  if (rows < 1 || rows > kMaxPictureRows)
    throw EORBException::Fmt(1, "A picture file holds 1 to %d rows, not %d", kMaxPictureRows, rows);
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link at path counts as existing.
  if (fs::exists(fs::symlink_status(path, ec))) throw EORBException("A picture file already exists at " + path, 1);
  // Made under a private name beside the target, so that the rename stays on
  // one file system and a crash leaves nothing under the real name.
  static std::atomic<int> serial{0};
  // The process id plus a per-process counter keep part names apart across processes and across
  // calls.
  const std::string part = path + "." + std::to_string(::getpid()) + "-" + std::to_string(++serial) + ".part";
  // Removes the part file and its journal; the error code absorbs failures, so missing files are
  // fine.
  const auto discard = [&] {
    fs::remove(part, ec);
    fs::remove(part + "-journal", ec);
  };
  try {
    FillPictureFile(part, rows);
    // The data reaches disk before the name appears, so a crash cannot leave a named but
    // incomplete file.
    SyncPath(part, O_RDONLY);
    // Neither call replaces: a file that appeared meanwhile is kept. link()
    // serves file systems that cannot rename without replacing.
    int err = ::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
    // These errors mean a no-replace rename is unsupported here; link then fails with EEXIST when
    // path exists, as RENAME_NOREPLACE would.
    if (err == EINVAL || err == ENOSYS || err == ENOTSUP) err = ::link(part.c_str(), path.c_str()) == 0 ? 0 : errno;
    if (err != 0) {
      throw EORBException("Cannot create the picture file " + path + ": " +
                              (err == EEXIST ? std::string("it already exists") : std::strerror(err)),
                          1);
    }
  } catch (...) {
    discard();
    throw;
  }
  // After link, the part name still exists and is removed here; after a rename, the removal finds
  // nothing.
  discard();
  const fs::path folder = fs::path(path).parent_path();
  // Syncing the folder makes the new directory entry durable; an empty parent means the current
  // folder.
  SyncPath(folder.empty() ? "." : folder.string(), O_RDONLY | O_DIRECTORY);
}

}  // namespace passvlt
