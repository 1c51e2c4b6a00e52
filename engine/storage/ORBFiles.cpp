// Whole-file copy, replace and remove over TORBEnv (the public face of ReplaceFile).
#include "orb/ORBFiles.h"

#include <fcntl.h>

#include <cerrno>
#include <vector>

#include "orb/ORBExcept.h"
#include "storage/ORBEnv.h"
#include "storage/ORBJournal.h"

namespace orb {

namespace {

// "a/b" gives "a", "/x" gives "/", and a bare "x" gives ".". The result is passed to SyncDir.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// Copies in 64 KiB chunks at matching offsets until a read returns no bytes. O_EXCL makes the copy
// fail when the target already exists, and then the target is left alone.
void ORBCopyFile(const std::string& from, const std::string& to) {
  TORBEnv* env = TORBEnv::Current();
  const auto fail = [&](const char* what, int err) {
    throw EORBException::Fmt(31074, "Cannot copy '%s' to '%s': %s failed. ErrorCode:%d. ErrorMessage: %s", from, to,
                             what, err, OSErrorText(err));
  };
  int in = -1, out = -1;
  int r = env->Open(from, O_RDONLY | O_CLOEXEC, 0, &in);
  if (r) fail("open", r);
  r = env->Open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600, &out);
  if (r) {
    env->Close(in);
    fail("create", r);
  }
  std::vector<char> buf(1 << 16);
  int64_t at = 0;
  for (;;) {
    size_t done = 0;
    // A read error or the end of the file ends the loop; r keeps any error.
    if ((r = env->PRead(in, buf.data(), buf.size(), at, &done)) || done == 0) break;
    if ((r = env->PWrite(out, buf.data(), done, at))) break;
    at += static_cast<int64_t>(done);
  }
  // The data is flushed and both files closed, then the folder is flushed so the new entry
  // survives a power cut. Any failure removes the partial target and throws.
  if (!r) r = env->Sync(out);
  env->Close(in);
  env->Close(out);
  if (!r) r = env->SyncDir(FolderOf(to));
  if (r) {
    env->Unlink(to);
    fail("write", r);
  }
}

// ReplaceFile carries out the whole replacement.
void ORBReplaceFile(const std::string& source, const std::string& target) { ReplaceFile(source, target); }

void ORBRemoveFile(const std::string& path) {
  TORBEnv* env = TORBEnv::Current();
  int r = env->Unlink(path);
  // A missing file counts as removed, and its folder is not synced.
  if (r == ENOENT) return;
  // The folder flush makes the removal survive a power cut.
  if (!r) r = env->SyncDir(FolderOf(path));
  if (r)
    throw EORBException::Fmt(31075, "Cannot remove '%s'. ErrorCode:%d. ErrorMessage: %s", path, r, OSErrorText(r));
}

}  // namespace orb
