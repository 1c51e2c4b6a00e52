// The clipboard's timed clear.
#include "VaultClipboard.h"

namespace passvlt {

void TClipboardGuard::Copy(const TSecret& secret, int seconds) {
  ui_.SetClipboardSecret(secret);
  // Only a digest of the secret is kept, so that ClearIfOurs can later tell whether the clipboard
  // still holds this copy without the guard keeping the text.
  digest_ = SecretDigest(secret.View());
  // The delay is widened to 64 bits before it is multiplied into milliseconds.
  if (seconds > 0) due_ = clock_.NowMs() + int64_t{seconds} * 1000;
  else due_.reset();
}

std::optional<int64_t> TClipboardGuard::MsLeft() const {
  if (!Pending() || !due_) return std::nullopt;
  const int64_t left = *due_ - clock_.NowMs();
  return left > 0 ? left : 0;
}

bool TClipboardGuard::Tick() {
  if (!Pending()) return true;
  if (!due_ || clock_.NowMs() < *due_) return false;
  ClearIfOurs();
  return true;
}

void TClipboardGuard::ClearNow() {
  if (Pending()) ClearIfOurs();
}

void TClipboardGuard::ClearIfOurs() {
  const std::optional<TSecret> now = ui_.ClipboardText();
  // A clipboard that is empty or holds something else is left alone, but the digest and deadline
  // are dropped either way, so Pending becomes false.
  if (now && !now->empty() && SecretDigest(now->View()) == digest_) ui_.ClearClipboard();
  digest_.clear();
  due_.reset();
}

}  // namespace passvlt
