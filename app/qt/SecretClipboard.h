// A password on the desktop clipboard (Qt GUI only, shared by the window and
// passvlt-cli): marked as secret for clipboard managers, read back without
// leaving a plain copy behind.
#pragma once
#include <QClipboard>
#include <QMimeData>

#include "VaultSecret.h"

namespace passvlt {

inline void PutSecret(QClipboard* clipboard, const TSecret& secret) {
  auto* data = new QMimeData;
  data->setText(QString::fromUtf8(secret.View().data(), static_cast<qsizetype>(secret.size())));
  // Clipboard managers that honour the hint keep no history of it.
  data->setData("x-kde-passwordManagerHint", "secret");
  clipboard->setMimeData(data);
}

inline TSecret ReadClipboard(QClipboard* clipboard) {
  QByteArray bytes = clipboard->text().toUtf8();
  TSecret s(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
  bytes.fill('\0');
  return s;
}

}  // namespace passvlt
