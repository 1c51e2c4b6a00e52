// Rebuilding a database file into a new one (repair, compaction, a new
// password or cipher): every table's definitions, rows, BLOB values and
// autoincrement positions.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "orb/ORBPassword.h"

namespace orb {

struct TORBRebuildOptions {
  TORBPassword Password;  // of the new file
  bool KeepCipher = false;  // the new file takes the source's cipher
  bool KeepKdf = false;     // ... and its key derivation (with fresh salt)
  uint16_t PageSize = 4096;
  // Repair: rows of the source that cannot be read or stored are logged and
  // skipped; otherwise the first one stops the rebuild.
  bool Repair = false;
  // Memory for index keys held while a table's rows are copied; past it
  // they are sorted into runs on a scratch file (tests lower the default).
  static inline size_t DefaultIndexKeyMemory = size_t{12} << 20;
  size_t IndexKeyMemory = DefaultIndexKeyMemory;
};

// Copies `source` into the new file `destination`, which must not exist.
// `progress` gets 0..100 and answers Continue. False: stopped by the user
// ("Terminated by User.") or, outside repair, a row failed; the log says
// what. A failure to write the destination raises. The caller owns the new
// file either way.
bool RebuildDatabase(const std::string& source, const TORBPassword& sourcePassword, const std::string& destination,
                     const TORBRebuildOptions& options, std::string& log, const std::function<bool(int)>& progress);

}  // namespace orb
