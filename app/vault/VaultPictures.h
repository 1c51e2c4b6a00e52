// The pictures of the QVE table: a small PNG encoder, the drawing of each
// row's four pictures, and the making of the picture file the vault imports.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace passvlt {

// Rows a picture file can hold; each row's pictures differ from every other's.
inline constexpr int kMaxPictureRows = 640;
inline constexpr int kPictureSize = 64;
// The password lengths, in the order of a row's pictures (PWI, PW12, PW16, PW24).
inline constexpr int kPictureLengths[4] = {8, 12, 16, 24};

// A PNG of `width` x `height` 8-bit pixels, `channels` 3 (RGB) or 4 (RGBA),
// rows top to bottom. Raises on sizes that do not fit the pixels.
std::vector<uint8_t> EncodePng(int width, int height, int channels, const std::vector<uint8_t>& pixels);

// The RGB pixels of the picture of `row` (0 .. kMaxPictureRows-1) for a
// password of `length` (one of kPictureLengths); kPictureSize square.
std::vector<uint8_t> RenderPicture(int row, int length);
// The same picture as a PNG; the same bytes on every run.
std::vector<uint8_t> DrawPicture(int row, int length);
// What the picture shows, in words ("red star on blue dots").
std::string DescribePicture(int row, int length);

// Creates the unencrypted picture file `path` with its QVE table and `rows`
// rows of pictures (passwords empty, not shown). Raises when the file exists;
// the file appears under its name only once complete.
void WritePictureFile(const std::string& path, int rows = 40);

}  // namespace passvlt
