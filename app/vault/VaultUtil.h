// Small helpers the vault's handlers and front ends share: file tests and
// dates as text.
#pragma once
#include <string>

#include "orb/ORBFields.h"

namespace passvlt {

bool IsFile(const std::string& path);
// Both name the same existing file (after links and "..").
bool SameFile(const std::string& a, const std::string& b);
// Equal ignoring ASCII letter case (field names).
bool SameText(const std::string& a, const std::string& b);
// x in single quotes with inner quotes doubled (a filter text's literal).
std::string Quoted(const std::string& x);
// A date field as YYYY-MM-DD; "" for NULL.
std::string IsoDate(const orb::TField& f);

}  // namespace passvlt
