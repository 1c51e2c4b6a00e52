// Field objects of a dataset: typed access to one column of the current record.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orb/ORBVariant.h"

namespace orb {

class TDataSet;

enum class TFieldType : uint8_t {
  ftUnknown,
  ftString,
  ftWideString,
  ftSmallint,
  ftInteger,
  ftWord,
  ftLargeint,
  ftAutoInc,
  ftFloat,
  ftCurrency,
  ftBCD,
  ftBoolean,
  ftDate,
  ftTime,
  ftDateTime,
  ftMemo,
  ftWideMemo,
  ftBlob,
  ftGuid,
};

enum class TFieldKind : uint8_t { fkData, fkCalculated };

// The engine storage type a field's values are exchanged in.
uint8_t StorageTypeOfField(TFieldType t);

class TField;
using TFieldNotifyEvent = std::function<void(TField&)>;

class TField {
 public:
  virtual ~TField();
  TField(const TField&) = delete;
  TField& operator=(const TField&) = delete;

  TDataSet* DataSet() const { return dataSet_; }
  TFieldType DataType() const { return dataType_; }
  TFieldKind FieldKind() const { return kind_; }
  void SetFieldKind(TFieldKind k);
  const std::string& FieldName() const { return fieldName_; }
  void SetFieldName(std::string name);
  // The label shown to the user; the field name while none is set.
  const std::string& DisplayLabel() const { return displayLabel_.empty() ? fieldName_ : displayLabel_; }
  void SetDisplayLabel(std::string label) { displayLabel_ = std::move(label); }
  int32_t Size() const { return size_; }
  void SetSize(int32_t size);
  bool Required() const { return required_; }
  void SetRequired(bool v) { required_ = v; }
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool v) { readOnly_ = v; }
  bool Visible() const { return visible_; }
  void SetVisible(bool v) { visible_ = v; }
  // 1-based column of a data field in the dataset's field definitions; 0 for
  // calculated fields and while unbound.
  int FieldNo() const { return fieldNo_; }
  uint8_t StorageType() const { return StorageTypeOfField(dataType_); }

  // Reading a NULL value answers "", 0, false; AsVariant answers NULL.
  virtual std::string AsString() const;
  virtual int32_t AsInteger() const;
  virtual int64_t AsLargeInt() const;
  virtual double AsFloat() const;
  double AsCurrency() const { return AsFloat(); }
  // Days since 1899-12-30, the time as a fraction.
  virtual double AsDateTime() const;
  virtual bool AsBoolean() const;
  TORBVariant AsVariant() const;
  TORBVariant Value() const;
  bool IsNull() const;

  virtual void SetAsString(std::string_view v);
  virtual void SetAsInteger(int32_t v) { SetAsLargeInt(v); }
  virtual void SetAsLargeInt(int64_t v);
  virtual void SetAsFloat(double v);
  void SetAsCurrency(double v) { SetAsFloat(v); }
  virtual void SetAsDateTime(double v);
  virtual void SetAsBoolean(bool v);
  // Converted to the field's type; a NULL value clears the field.
  void SetAsVariant(const TORBVariant& v);
  void SetValue(const TORBVariant& v) { SetAsVariant(v); }
  void Clear();
  void Assign(const TField& other);

  // After the field's value changed in the current record.
  TFieldNotifyEvent OnChange;

 protected:
  TField(TDataSet& dataSet, TFieldType type, std::string name, int32_t size = 0);
  // The value in the current record; false for NULL.
  bool GetValue(TORBVariant& out) const;
  // AsString's text without building a value, where the dataset offers it.
  bool GetText(bool wholeBytes, std::string& out, bool& isNull) const;
  // Writes v (already of the field's type) or NULL through the dataset.
  void StoreValue(const TORBVariant* v);
  // Turns v into the field's storage type, raising the field's own
  // conversion messages; text is parsed by ParseText.
  virtual void Convert(TORBVariant& v) const;
  virtual void ParseText(std::string_view text, TORBVariant& out) const;
  // Raises "Cannot access field '%s' as type %s".
  [[noreturn]] void AccessError(const char* typeName) const;

 private:
  friend class TDataSet;
  TDataSet* dataSet_;
  TFieldType dataType_;
  TFieldKind kind_ = TFieldKind::fkData;
  std::string fieldName_;
  std::string displayLabel_;
  int32_t size_ = 0;
  bool required_ = false;
  bool readOnly_ = false;
  bool visible_ = true;
  int fieldNo_ = 0;
  int calcIndex_ = -1;
};

// Text cut to Size characters, never inside a UTF-8 sequence.
class TStringField : public TField {
 public:
  TStringField(TDataSet& ds, std::string name, int32_t size = 20) : TField(ds, TFieldType::ftString, std::move(name), size) {}

 protected:
  TStringField(TDataSet& ds, TFieldType t, std::string name, int32_t size) : TField(ds, t, std::move(name), size) {}
  void Convert(TORBVariant& v) const override;
};

// Stored as UTF-16; Size counts UTF-16 units and a surrogate pair is never split.
class TWideStringField : public TField {
 public:
  TWideStringField(TDataSet& ds, std::string name, int32_t size = 20)
      : TField(ds, TFieldType::ftWideString, std::move(name), size) {}

 protected:
  void Convert(TORBVariant& v) const override;
};

// The integer kinds differ in type and value range.
class TIntegerField : public TField {
 public:
  TIntegerField(TDataSet& ds, std::string name) : TField(ds, TFieldType::ftInteger, std::move(name)) {}

 protected:
  TIntegerField(TDataSet& ds, TFieldType t, std::string name) : TField(ds, t, std::move(name)) {}
  void Convert(TORBVariant& v) const override;
  void ParseText(std::string_view text, TORBVariant& out) const override;
};

class TSmallintField : public TIntegerField {
 public:
  TSmallintField(TDataSet& ds, std::string name) : TIntegerField(ds, TFieldType::ftSmallint, std::move(name)) {}
};

class TWordField : public TIntegerField {
 public:
  TWordField(TDataSet& ds, std::string name) : TIntegerField(ds, TFieldType::ftWord, std::move(name)) {}
};

class TLargeintField : public TIntegerField {
 public:
  TLargeintField(TDataSet& ds, std::string name) : TIntegerField(ds, TFieldType::ftLargeint, std::move(name)) {}
};

// Filled in by the store; read-only to the user by default.
class TAutoIncField : public TIntegerField {
 public:
  TAutoIncField(TDataSet& ds, std::string name) : TIntegerField(ds, TFieldType::ftAutoInc, std::move(name)) {
    SetReadOnly(true);
  }
};

class TFloatField : public TField {
 public:
  TFloatField(TDataSet& ds, std::string name) : TField(ds, TFieldType::ftFloat, std::move(name)) {}

 protected:
  TFloatField(TDataSet& ds, TFieldType t, std::string name) : TField(ds, t, std::move(name)) {}
  void Convert(TORBVariant& v) const override;
  void ParseText(std::string_view text, TORBVariant& out) const override;
};

class TCurrencyField : public TFloatField {
 public:
  TCurrencyField(TDataSet& ds, std::string name) : TFloatField(ds, TFieldType::ftCurrency, std::move(name)) {}
};

// A fixed-point number: values are rounded to Size decimals (4 by default).
class TBCDField : public TFloatField {
 public:
  TBCDField(TDataSet& ds, std::string name, int32_t decimals = 4) : TFloatField(ds, TFieldType::ftBCD, std::move(name)) {
    SetSize(decimals);
  }
  std::string AsString() const override;

 protected:
  void Convert(TORBVariant& v) const override;
};

// Accepts "True"/"False" (any case) and "1"/"0" as text.
class TBooleanField : public TField {
 public:
  TBooleanField(TDataSet& ds, std::string name) : TField(ds, TFieldType::ftBoolean, std::move(name)) {}

 protected:
  void Convert(TORBVariant& v) const override;
  void ParseText(std::string_view text, TORBVariant& out) const override;
};

// Text in ISO form or the short date/time formats of orb/ORBText.h.
class TDateTimeField : public TField {
 public:
  TDateTimeField(TDataSet& ds, std::string name) : TField(ds, TFieldType::ftDateTime, std::move(name)) {}

 protected:
  TDateTimeField(TDataSet& ds, TFieldType t, std::string name) : TField(ds, t, std::move(name)) {}
  void Convert(TORBVariant& v) const override;
  void ParseText(std::string_view text, TORBVariant& out) const override;
};

class TDateField : public TDateTimeField {
 public:
  TDateField(TDataSet& ds, std::string name) : TDateTimeField(ds, TFieldType::ftDate, std::move(name)) {}
};

class TTimeField : public TDateTimeField {
 public:
  TTimeField(TDataSet& ds, std::string name) : TDateTimeField(ds, TFieldType::ftTime, std::move(name)) {}
};

// Bytes of any length; AsString gives and takes them unchanged.
class TBlobField : public TField {
 public:
  TBlobField(TDataSet& ds, std::string name) : TField(ds, TFieldType::ftBlob, std::move(name)) {}
  std::string AsString() const override;
  std::vector<uint8_t> AsBytes() const;
  void SetAsBytes(const std::vector<uint8_t>& bytes);

 protected:
  TBlobField(TDataSet& ds, TFieldType t, std::string name) : TField(ds, t, std::move(name)) {}
  void Convert(TORBVariant& v) const override;
};

// The BLOB's text.
class TMemoField : public TBlobField {
 public:
  TMemoField(TDataSet& ds, std::string name) : TBlobField(ds, TFieldType::ftMemo, std::move(name)) {}
};

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in hex digits; Size 38.
class TGuidField : public TStringField {
 public:
  TGuidField(TDataSet& ds, std::string name) : TStringField(ds, TFieldType::ftGuid, std::move(name), 38) {}

 protected:
  void Convert(TORBVariant& v) const override;
};

// A field object of the right class for a type; raises for ftUnknown.
std::unique_ptr<TField> CreateFieldOfType(TDataSet& ds, TFieldType type, std::string name, int32_t size);

enum class TBlobStreamMode : uint8_t { bmRead, bmWrite, bmReadWrite };

// A stream over a BLOB field's value in the current record. Writes go through
// to the field at once, so nothing is lost when the stream goes away.
class TBlobStream {
 public:
  virtual ~TBlobStream() = default;
  virtual size_t Read(void* buffer, size_t count) = 0;
  virtual size_t Write(const void* buffer, size_t count) = 0;
  virtual uint64_t Seek(uint64_t position) = 0;
  virtual uint64_t Position() const = 0;
  virtual uint64_t Size() const = 0;
  virtual void SetSize(uint64_t size) = 0;
};

}  // namespace orb
