// How the dataset components map field types to the engine's and back.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "orb/ORBFields.h"
#include "tables/ORBMetaData.h"

namespace orb {

// The dataset's field type of an engine field.
TFieldType FieldTypeOf(const TORBFieldDef& f);
// The declared engine type of a dataset field type (0: none).
uint8_t DeclaredOf(TFieldType t);
// Field names in a list separated by ';' or ',', trimmed, empty ones dropped.
std::vector<std::string> SplitFieldNames(const std::string& names);
// The prefix and a random number below 1,000,000, drawn again while `taken`
// says the name is in use. `draw` replaces the random source in tests.
std::string FreeName(const std::string& prefix, const std::function<bool(const std::string&)>& taken,
                     const std::function<uint32_t()>& draw = {});

}  // namespace orb
