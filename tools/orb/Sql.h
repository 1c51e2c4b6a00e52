// The orb tool's sql command: statements run against a database file, the
// last SELECT's rows printed as an aligned table or as CSV.
#pragma once
#include <string>

#include "orb/ORBPassword.h"

namespace orbtool {

// Runs the text; "N rows affected" goes to stderr when statements changed
// rows or none of them was a SELECT.
void Sql(const std::string& file, const orb::TORBPassword& password, const std::string& text, bool csv);

}  // namespace orbtool
