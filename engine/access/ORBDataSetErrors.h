// Native error numbers of the dataset base and its fields.
#pragma once
#include <cstdint>

namespace orb::dserr {

// Values run consecutively from 31260 to 31285, one per name, so each error kind has a distinct
// number.
constexpr int32_t FieldNotFound = 31260;
constexpr int32_t FieldRequired = 31261;
constexpr int32_t NotEditing = 31262;
constexpr int32_t FieldReadOnly = 31263;
constexpr int32_t InvalidInteger = 31264;
constexpr int32_t InvalidFloat = 31265;
constexpr int32_t InvalidDate = 31266;
constexpr int32_t InvalidTime = 31267;
constexpr int32_t InvalidDateTime = 31268;
constexpr int32_t InvalidBoolean = 31269;
constexpr int32_t InvalidGuid = 31270;
constexpr int32_t OutOfRange = 31271;
constexpr int32_t DataSetClosed = 31272;
constexpr int32_t DataSetOpen = 31273;
constexpr int32_t DataSetReadOnly = 31274;
constexpr int32_t DataSetEmpty = 31275;
constexpr int32_t RecordNotFound = 31276;
constexpr int32_t DuplicateField = 31277;
constexpr int32_t UnsupportedFieldType = 31278;
constexpr int32_t CannotRetrieve = 31279;
constexpr int32_t KeyValueCount = 31280;
constexpr int32_t CannotOpen = 31281;
constexpr int32_t FieldAccess = 31282;
constexpr int32_t WrongDataSet = 31283;
constexpr int32_t NotBlobField = 31284;
// A new error takes the value after 31285 to keep the numbers distinct and consecutive.
constexpr int32_t ReadingRow = 31285;

}  // namespace orb::dserr
