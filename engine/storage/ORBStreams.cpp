// Memory, file and temporary streams.
#include "storage/ORBStreams.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "orb/ORBExcept.h"
#include "storage/ORBEnv.h"
#include "storage/ORBMemory.h"

namespace orb {

// ---- base -------------------------------------------------------------------

void TORBStream::WriteExactly(const void* buffer, int64_t count, int32_t code) {
  // Position is taken before the transfer so the message reports where the failed write began. A
  // count of 0 passes without calling Write, and a negative count always raises because done stays
  // 0.
  const int64_t pos = Position();
  const int64_t done = count > 0 ? Write(buffer, count) : 0;
  if (done != count)
    throw EORBException::Fmt(code, "Cannot write to stream. Position = %d, Stream size = %d, Block size = %d, Bytes Write = %d",
                             pos, GetSize(), count, done);
}

void TORBStream::ReadExactly(void* buffer, int64_t count, int32_t code) {
  const int64_t pos = Position();
  const int64_t done = count > 0 ? Read(buffer, count) : 0;
  if (done != count)
    throw EORBException::Fmt(code, "Cannot read from stream. Position = %d, Stream size = %d, Block size = %d, Bytes Read = %d",
                             pos, GetSize(), count, done);
}

void TORBStream::SetPositionChecked(int64_t position, int32_t code) {
  const int64_t before = Position();
  // Negative targets are refused before Seek is called; otherwise a Seek that ends anywhere but
  // the target counts as a failure.
  if (position < 0 || Seek(position, soBeginning) != position)
    throw EORBException::Fmt(code, "Cannot set stream position to %d. Position = %d, Size = %d", position, before,
                             GetSize());
}

int64_t TORBStream::CopyFrom(TORBStream& source, int64_t count) {
  // The buffer is count bytes, clamped to between 1 byte and 1 MiB, so a 300-byte copy allocates
  // 300 bytes and a 10 MB copy reuses one 1 MiB buffer.
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(count, 1), 1 << 20)));
  int64_t done = 0;
  int lastPercent = -1;
  while (done < count) {
    const int64_t n = source.Read(buf.data(), std::min<int64_t>(count - done, static_cast<int64_t>(buf.size())));
    // A source that runs dry or a destination that writes short ends the copy, and the return
    // value shows how far it got.
    if (n <= 0) break;
    if (Write(buf.data(), n) != n) break;
    done += n;
    // Percent is integral, so OnProgress fires once per whole-percent step. Copying 3,000,000
    // bytes in 1 MiB chunks reports 34, 69, then 100.
    const int percent = static_cast<int>(done * 100 / count);
    if (OnProgress && percent != lastPercent) OnProgress(lastPercent = percent);
  }
  return done;
}

// ---- memory -----------------------------------------------------------------

TORBMemoryStream::~TORBMemoryStream() { TORBMemoryManager::Instance().FreeMem(data_); }

void TORBMemoryStream::Clear() {
  TORBMemoryManager::Instance().FreeMem(data_);
  data_ = nullptr;
  size_ = capacity_ = position_ = 0;
}

void TORBMemoryStream::Reserve(int64_t needed) {
  if (needed <= capacity_) return;
  // Capacity doubles past the request, which spreads the cost of growing writes: needing 100 bytes
  // from empty reserves 200.
  const int64_t capacity = needed * 2;
  data_ = static_cast<uint8_t*>(TORBMemoryManager::Instance().ReallocMem(data_, static_cast<size_t>(capacity)));
  capacity_ = capacity;
}

int64_t TORBMemoryStream::Read(void* buffer, int64_t count) {
  if (count <= 0 || position_ >= size_) return 0;
  const int64_t n = std::min(count, size_ - position_);
  std::memcpy(buffer, data_ + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int64_t TORBMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  const int64_t end = position_ + count;
  Reserve(end);
  // After a Seek beyond the end, the gap between the old size and the write position is
  // zero-filled so it reads back as zeros.
  if (position_ > size_) std::memset(data_ + size_, 0, static_cast<size_t>(position_ - size_));
  std::memcpy(data_ + position_, buffer, static_cast<size_t>(count));
  position_ = end;
  size_ = std::max(size_, end);
  return count;
}

int64_t TORBMemoryStream::Seek(int64_t offset, int origin) {
  // Any origin other than soBeginning or soCurrent counts from the end. A negative result leaves
  // the position unchanged and returns it. Seeking past the end is allowed.
  const int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? position_ : size_;
  if (base + offset >= 0) position_ = base + offset;
  return position_;
}

void TORBMemoryStream::SetSize(int64_t size) {
  if (size < 0) return;
  Reserve(size);
  if (size > size_) std::memset(data_ + size_, 0, static_cast<size_t>(size - size_));
  size_ = size;
  position_ = std::min(position_, size_);
}

// ---- file -------------------------------------------------------------------

TORBFileStream::TORBFileStream(const std::string& name, int mode, bool temporary, TORBEnv* env)
    : env_(env ? env : TORBEnv::Current()), name_(name), temporary_(temporary) {
  // fmCreate truncates an existing file. Other modes look only at the low two bits: fmOpenRead
  // means read-only and anything else means read-write.
  int r;
  if (mode == fmCreate) {
    r = env_->Open(name, O_RDWR | O_CREAT | O_TRUNC, 0644, &fd_);
    if (r) {
      // fd_ is reset so the descriptor is not treated as open. Because the constructor throws, the
      // destructor never runs for this object.
      fd_ = -1;
      throw EORBException::Fmt(10104, "Cannot create file. FileName = %s", name);
    }
  } else {
    r = env_->Open(name, (mode & 3) == fmOpenRead ? O_RDONLY : O_RDWR, 0, &fd_);
    if (r) {
      fd_ = -1;
      throw EORBException::Fmt(10105, "Cannot open file. FileName = %s, Mode = %d", name, mode);
    }
  }
}

TORBFileStream::~TORBFileStream() {
  if (fd_ >= 0) env_->Close(fd_);
  if (temporary_) env_->Unlink(name_);
}

int64_t TORBFileStream::Read(void* buffer, int64_t count) {
  if (count <= 0) return 0;
  size_t done = 0;
  // Reads are positional, so the stream keeps its own position_ and never uses the descriptor's
  // offset. The position advances only by the bytes actually read.
  env_->PRead(fd_, buffer, static_cast<size_t>(count), position_, &done);
  position_ += static_cast<int64_t>(done);
  return static_cast<int64_t>(done);
}

int64_t TORBFileStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  if (env_->PWrite(fd_, buffer, static_cast<size_t>(count), position_)) return 0;
  position_ += count;
  return count;
}

int64_t TORBFileStream::Seek(int64_t offset, int origin) {
  // soEnd asks the environment for the file size on every call.
  const int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? position_ : GetSize();
  if (base + offset >= 0) position_ = base + offset;
  return position_;
}

int64_t TORBFileStream::GetSize() {
  int64_t size = 0;
  return env_->FileSize(fd_, &size) == 0 ? size : 0;
}

void TORBFileStream::SetSize(int64_t size) {
  if (size >= 0) env_->Truncate(fd_, size);
}

// ---- scratch files ----------------------------------------------------------

void TORBScratchFile::Create() {
  Close();
  if (sodium_init() < 0) throw EORBException::Fmt(10104, "Cannot create file. FileName = %s", "ORB");
  const char* dir = getenv("TMPDIR");
  // TMPDIR is used when it is set and non-empty. mkstemp fills in the trailing XXXXXX in place, so
  // tmpl then holds the real name.
  std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/ORBXXXXXX";
  fd_ = mkstemp(tmpl.data());
  if (fd_ < 0) throw EORBException::Fmt(10104, "Cannot create file. FileName = %s", tmpl);
  ::unlink(tmpl.c_str());
  // A fresh key and nonce are drawn on every Create. By this point the name is already unlinked,
  // so the file lives only through fd_.
  randombytes_buf(key_, sizeof key_);
  randombytes_buf(nonce_, sizeof nonce_);
  size_ = 0;
}

void TORBScratchFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
  sodium_memzero(key_, sizeof key_);
}

// first must be block-aligned and count a multiple of kBlock. The cipher counter is taken from
// first / kBlock, and the hole scan steps by kBlock.
int TORBScratchFile::ReadBlocks(uint8_t* out, int64_t first, size_t count) {
  size_t got = 0;
  if (int e = TORBEnv::Default()->PRead(fd_, out, count, first, &got)) return e;
  // Bytes past the end of the file come back as zeros and are then treated like holes.
  std::memset(out + got, 0, count - got);
  // Runs of written blocks are deciphered together; a block of zeros is a
  // hole (a written block is all zeros with odds of 2^-512).
  static const uint8_t zeros[kBlock] = {};
  // Deciphering a zero block would turn a hole into keystream, so zero blocks are skipped. Each
  // maximal run of non-zero blocks is deciphered in one call.
  for (size_t at = 0; at < count;) {
    if (std::memcmp(out + at, zeros, kBlock) == 0) {
      at += kBlock;
      continue;
    }
    size_t end = at + kBlock;
    while (end < count && std::memcmp(out + end, zeros, kBlock) != 0) end += kBlock;
    // The counter is the absolute block index in the file. For first = 128 and at = 64 the run
    // starts at block 3, the same counter WriteBlocks used for those bytes.
    crypto_stream_xchacha20_xor_ic(out + at, out + at, end - at, nonce_, static_cast<uint64_t>(first) / kBlock + at / kBlock,
                                   key_);
    at = end;
  }
  return 0;
}

int TORBScratchFile::WriteBlocks(uint8_t* plain, int64_t first, size_t count) {
  // plain is overwritten with ciphertext, so callers pass a scratch copy such as TPlainBlocks.
  crypto_stream_xchacha20_xor_ic(plain, plain, count, nonce_, static_cast<uint64_t>(first) / kBlock, key_);
  return TORBEnv::Default()->PWrite(fd_, plain, count, first);
}

namespace {
// A block-aligned copy of plain bytes, wiped when dropped.
struct TPlainBlocks {
  std::vector<uint8_t> Bytes;
  explicit TPlainBlocks(size_t n) : Bytes(n) {}
  ~TPlainBlocks() { sodium_memzero(Bytes.data(), Bytes.size()); }
};
}  // namespace

int TORBScratchFile::Write(const void* buffer, size_t count, int64_t pos) {
  if (count == 0) return 0;
  const int64_t end = pos + static_cast<int64_t>(count);
  // With kBlock = 64, pos = 100 and count = 50 give end = 150, first = 64 and last = 192, so two
  // blocks (128 bytes) are rebuilt.
  const int64_t first = pos / kBlock * kBlock, last = (end + kBlock - 1) / kBlock * kBlock;
  TPlainBlocks blocks(static_cast<size_t>(last - first));
  uint8_t* b = blocks.Bytes.data();
  // Partly covered end blocks keep their other bytes.
  if (first != pos && first < size_)
    if (int e = ReadBlocks(b, first, kBlock)) return e;
  // The last block needs its own read only when it is partly covered and lies below size_. A
  // single block that was already read as the first block is not read twice. In the example above,
  // block 128 is read when size_ > 128.
  if (last != end && last - static_cast<int64_t>(kBlock) < size_ && (last - first > static_cast<int64_t>(kBlock) || first == pos))
    if (int e = ReadBlocks(b + (last - first - kBlock), last - kBlock, kBlock)) return e;
  std::memcpy(b + (pos - first), buffer, count);
  if (int e = WriteBlocks(b, first, blocks.Bytes.size())) return e;
  size_ = std::max(size_, end);
  return 0;
}

int TORBScratchFile::Read(void* buffer, size_t count, int64_t pos, size_t* done) {
  *done = 0;
  // At or past the end, done stays 0. The count is clipped to size_, so the zero padding after
  // size_ in the last block is never returned.
  if (pos >= size_ || count == 0) return 0;
  count = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(count), size_ - pos));
  const int64_t end = pos + static_cast<int64_t>(count);
  const int64_t first = pos / kBlock * kBlock, last = (end + kBlock - 1) / kBlock * kBlock;
  TPlainBlocks blocks(static_cast<size_t>(last - first));
  if (int e = ReadBlocks(blocks.Bytes.data(), first, blocks.Bytes.size())) return e;
  std::memcpy(buffer, blocks.Bytes.data() + (pos - first), count);
  *done = count;
  return 0;
}

int TORBScratchFile::SetSize(int64_t size) {
  if (size < 0) return 0;
  // Shrinking into the middle of a block zeroes the cut-off tail and re-enciphers the block.
  // Cutting size_ = 200 to 70 rewrites block 64..127 with bytes 70..127 zero, so growing back to
  // 200 later reads zeros there.
  if (size < size_ && size % kBlock != 0) {
    // The kept part of the last block stays; the rest must read as zeros if
    // the file grows again.
    const int64_t first = size / kBlock * kBlock;
    TPlainBlocks block(kBlock);
    if (int e = ReadBlocks(block.Bytes.data(), first, kBlock)) return e;
    std::memset(block.Bytes.data() + (size - first), 0, static_cast<size_t>(first + kBlock - size));
    if (int e = WriteBlocks(block.Bytes.data(), first, kBlock)) return e;
  }
  // The file keeps whole blocks: a size of 70 means 128 bytes on disk, while size_ keeps the
  // logical 70.
  const int64_t physical = (size + kBlock - 1) / kBlock * kBlock;
  if (int e = TORBEnv::Default()->Truncate(fd_, physical)) return e;
  size_ = size;
  return 0;
}

// ---- temporary --------------------------------------------------------------

TORBTemporaryStream::TORBTemporaryStream(bool memoryOnly) : memoryOnly_(memoryOnly) {}

TORBTemporaryStream::~TORBTemporaryStream() = default;

void TORBTemporaryStream::MoveToFile() {
  file_.Create();
  // The whole memory content goes to offset 0 of the new file. On failure the file is closed, so
  // the stream stays in memory mode with its content intact.
  if (memory_.GetSize() > 0 && file_.Write(memory_.Data(), static_cast<size_t>(memory_.GetSize()), 0)) {
    file_.Close();
    throw EORBException("Error writing to stream", 10125);
  }
  // The file position continues where the memory stream stood, and the buffer is released. From
  // here on every call goes to file_.
  position_ = memory_.Position();
  memory_.Clear();
}

int64_t TORBTemporaryStream::Read(void* buffer, int64_t count) {
  // While no file is open, memory_ holds the position and position_ is unused.
  if (!file_.IsOpen()) return memory_.Read(buffer, count);
  if (count <= 0) return 0;
  size_t done = 0;
  file_.Read(buffer, static_cast<size_t>(count), position_, &done);
  position_ += static_cast<int64_t>(done);
  return static_cast<int64_t>(done);
}

int64_t TORBTemporaryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  if (!file_.IsOpen()) {
    // The limit is checked against where this write ends, not the current size. At position
    // 1,048,000 a 1,000-byte write ends at 1,049,000, which is past 1,048,576, so the content
    // moves to the file first. A memoryOnly stream never moves.
    if (memoryOnly_ || memory_.Position() + count <= kMemoryLimit) return memory_.Write(buffer, count);
    MoveToFile();
  }
  if (file_.Write(buffer, static_cast<size_t>(count), position_)) return 0;
  position_ += count;
  return count;
}

int64_t TORBTemporaryStream::Seek(int64_t offset, int origin) {
  if (!file_.IsOpen()) return memory_.Seek(offset, origin);
  const int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? position_ : GetSize();
  if (base + offset >= 0) position_ = base + offset;
  return position_;
}

int64_t TORBTemporaryStream::GetSize() {
  if (!file_.IsOpen()) return memory_.GetSize();
  return file_.Size();
}

void TORBTemporaryStream::SetSize(int64_t size) {
  if (!file_.IsOpen()) {
    // A SetSize above kMemoryLimit alone is enough to move the content to the file. Negative sizes
    // are ignored in both modes.
    if (memoryOnly_ || size <= kMemoryLimit) return memory_.SetSize(size);
    MoveToFile();
  }
  if (size < 0) return;
  file_.SetSize(size);
  position_ = std::min(position_, size);
}

}  // namespace orb
