// The orb tool's sql command: a shell over a database file. Statements come
// from -c text, a script, piped input or a terminal; the rows of each SELECT
// are printed as an aligned table or as CSV.
#pragma once
#include <string>

#include "orb/ORBPassword.h"

namespace orbtool {

// Runs `text` when given, else standard input (interactively on a
// terminal). An engine error stops the input and is raised.
void Sql(const std::string& file, const orb::TORBPassword& password, const std::string* text, bool csv);

}  // namespace orbtool
