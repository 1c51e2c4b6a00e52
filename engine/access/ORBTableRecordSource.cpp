// Field values of a table cursor's record for expressions.
#include "access/ORBTableRecordSource.h"

#include <cstring>

#include "orb/ORBText.h"
#include "tables/ORBTableRules.h"
#include "tables/ORBTypes.h"

namespace orb {

// Copies the name into a std::string for the lookup and returns whatever index IndexOfName gives,
// including its result for an unknown name.
int32_t TORBTableRecordSource::FindField(std::string_view name) const {
  return table_.Fields().IndexOfName(std::string(name));
}

// Like FieldType and FieldSize, this indexes the field list directly, so field must be a valid
// field number.
std::string TORBTableRecordSource::FieldName(int32_t field) const {
  return table_.Fields()[static_cast<size_t>(field)].Name;
}

uint8_t TORBTableRecordSource::FieldType(int32_t field) const {
  return table_.Fields()[static_cast<size_t>(field)].BaseFieldType;
}

int32_t TORBTableRecordSource::FieldSize(int32_t field) const {
  return table_.Fields()[static_cast<size_t>(field)].Size;
}

// Values stored inline are decoded straight from the cursor's current record buffer. Only
// BLOB-storage fields go through the table's separate blob read.
void TORBTableRecordSource::ReadField(int32_t field, TORBVariant& value) const {
  const auto f = static_cast<size_t>(field);
  const TORBFieldDef& def = table_.Fields()[f];
  if (!IsBlobStorage(def.BaseFieldType)) {
    ReadFieldValue(table_.Fields(), f, cursor_.Record.data(), value);
    return;
  }
  // The null flag is in the record itself, so a null BLOB or memo is answered without fetching any
  // blob bytes.
  if (FieldIsNull(cursor_.Record.data(), f)) {
    // Wide memos also report null as stMemo, the same type their text gets from BlobBytesToValue.
    value.SetNull(def.BaseFieldType == stBlob ? stBlob : stMemo);
    return;
  }
  BlobBytesToValue(def.BaseFieldType, table_.GetBlobValue(cursor_, f), value);
}

void BlobBytesToValue(uint8_t baseType, const std::vector<uint8_t>& bytes, TORBVariant& value) {
  if (baseType == stBlob) {
    value.SetBytes(bytes.data(), bytes.size(), stBlob);
  } else if (baseType == stWideMemo) {
    // Wide memo bytes are taken as UTF-16 code units. For example, 5 bytes become 2 units and the
    // last byte is not copied.
    std::u16string w(bytes.size() / 2, u'\0');
    std::memcpy(w.data(), bytes.data(), w.size() * 2);
    value.SetString(Utf16ToUtf8(w), stMemo);
  } else {
    value.SetString(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), stMemo);
  }
}

}  // namespace orb
