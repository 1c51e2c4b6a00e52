// qvimg FILE [--rows N] [--png-dir DIR]: writes the picture file the vault
// imports; with --png-dir also each picture, a sheet of them all and their
// descriptions, for a person to look at.
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "VaultPictures.h"
#include "orb/ORBExcept.h"

using namespace passvlt;
namespace fs = std::filesystem;

namespace {

// Prints the usage line and returns exit status 2, the same status main returns for a bad --rows
// value.
int Usage() {
  std::fprintf(stderr, "usage: qvimg FILE [--rows N] [--png-dir DIR]\n");
  return 2;
}

void Save(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A failed write only shows up at the flush; the exception reaches main's catch, which turns it
  // into exit status 1.
  if (!out.flush()) throw orb::EORBException("Cannot write " + path.string(), 1);
}

// One row of pictures per line of the sheet, a light gap between them.
std::vector<uint8_t> Sheet(int rows) {
  // Each cell is one picture plus the gap to its left or top, and one extra gap closes the right
  // and bottom edges, so with rows = 2 the height is 2 * cell + 4.
  constexpr int gap = 4, cell = kPictureSize + gap;
  const int width = 4 * cell + gap, height = rows * cell + gap;
  // Three bytes per pixel, all preset to 160, which is the light gap colour.
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * static_cast<size_t>(height) * 3, 160);
  for (int row = 0; row < rows; ++row)
    for (int i = 0; i < 4; ++i) {
      // Column i uses the i-th picture length, so kPictureLengths needs at least four entries and
      // each picture must hold kPictureSize * kPictureSize RGB pixels.
      const std::vector<uint8_t> picture = RenderPicture(row, kPictureLengths[i]);
      for (int y = 0; y < kPictureSize; ++y) {
        // For example, row 0, column 1, y 0 starts at pixel (gap + cell, gap).
        const size_t to = (static_cast<size_t>(gap + row * cell + y) * width + gap + i * cell) * 3;
        std::copy_n(picture.begin() + y * kPictureSize * 3, kPictureSize * 3, rgb.begin() + static_cast<ptrdiff_t>(to));
      }
    }
  return EncodePng(width, height, 3, rgb);
}

}  // namespace

int main(int argc, char** argv) {
  std::string file, pngDir;
  int rows = 40;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rows" && i + 1 < argc) {
      char* end = nullptr;
      const long n = std::strtol(argv[++i], &end, 10);
      // The *end check rejects trailing text; an empty value parses as 0 and fails n < 1.
      if (*end != '\0' || n < 1 || n > kMaxPictureRows) {
        std::fprintf(stderr, "qvimg: --rows takes 1 to %d\n", kMaxPictureRows);
        return 2;
      }
      rows = static_cast<int>(n);
    } else if (arg == "--png-dir" && i + 1 < argc) {
      pngDir = argv[++i];
    } else if (file.empty() && !arg.empty() && arg[0] != '-') {
      file = arg;
    } else {
      return Usage();
    }
  }
  if (file.empty()) return Usage();
  try {
    WritePictureFile(file, rows);
    if (!pngDir.empty()) {
      fs::create_directories(pngDir);
      std::ofstream list(fs::path(pngDir) / "pictures.txt", std::ios::trunc);
      for (int row = 0; row < rows; ++row)
        for (int length : kPictureLengths) {
          char name[32];
          // For example, row 7 and length 12 give "row007-len12.png".
          std::snprintf(name, sizeof name, "row%03d-len%02d.png", row, length);
          Save(fs::path(pngDir) / name, DrawPicture(row, length));
          list << name << '\t' << DescribePicture(row, length) << '\n';
        }
      Save(fs::path(pngDir) / "sheet.png", Sheet(rows));
      // Write errors on the list are checked only here, after every picture has been saved.
      if (!list.flush()) throw orb::EORBException("Cannot write the list of pictures in " + pngDir, 1);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qvimg: %s\n", e.what());
    return 1;
  }
  std::printf("%s: %d rows of pictures\n", file.c_str(), rows);
  return 0;
}
