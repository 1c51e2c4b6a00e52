// The ledger's one-time codes: the current record's key URI, its code and
// the clipboard copy of it.
#include "KeyLedger.h"
#include "VaultTotp.h"

namespace passvlt {

// Gives nullopt when there is no current record or the description holds no key URI. Otherwise it
// returns either a code with its seconds left, or the EOtpError text in Error. The description and
// the URI copies are wiped either way.
std::optional<TKeyLedger::TOneTimeCode> TKeyLedger::OneTimeCodeAt(int64_t unixSeconds) {
  if (!PWT.Active() || PWT.IsEmpty()) return std::nullopt;
  std::string description = PWT.FieldByName("Description").AsString();
  std::optional<std::string> uri = FindOtpUri(description);
  WipeString(description);
  if (!uri) return std::nullopt;
  TOneTimeCode code;
  try {
    const TOtpKey key = ParseOtpUri(*uri);
    code.Code = TotpCode(key, unixSeconds);
    code.SecondsLeft = TotpSecondsLeft(key, unixSeconds);
  } catch (const EOtpError& e) {
    code.Error = e.what();
  }
  WipeString(*uri);
  return code;
}

std::optional<TKeyLedger::TOneTimeCode> TKeyLedger::CurrentOneTimeCode() {
  // Milliseconds become whole seconds by integer division, for example 12999 becomes 12.
  return OneTimeCodeAt(platform_.UnixTimeMs() / 1000);
}

bool TKeyLedger::CopyOneTimeCode() {
  std::optional<TOneTimeCode> code = CurrentOneTimeCode();
  // The message tells a record with no URI apart from a URI that failed to give a code.
  if (!code || code->Code.empty()) {
    ui_.ShowMessage(code ? "No one-time code: " + code->Error : "This record has no one-time code.");
    return false;
  }
  Clipboard.Copy(TSecret(code->Code), ClipboardSeconds);
  // The clipboard receives its own secret copy, so the plain code can be wiped right away.
  WipeString(code->Code);
  return true;
}

}  // namespace passvlt
