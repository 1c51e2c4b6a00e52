// The tables every vault file holds (LC, adminlc, QVE), their sizes, and the
// making of a new vault file.
#pragma once
#include <string>

#include "orb/ORBTable.h"

namespace passvlt {

inline constexpr const char* kVaultFileName = "DOZivevD.orb";
inline constexpr const char* kStoreFolderName = "VLTstore";
inline constexpr const char* kPictureFileName = "QVImg.ORB";

// Sizes of the text fields a user fills; longer values are refused.
inline constexpr int kPasswordSize = 65;
inline constexpr int kLocationSize = 175;
inline constexpr int kQuestionSize = 125;
inline constexpr int kKnownMachinesSize = 36;

// Field and index definitions of each table, set on a closed component.
void DefineLC(orb::TORBTable& t);
void DefineAdmin(orb::TORBTable& t);
void DefineQVE(orb::TORBTable& t);

// The first values of a new vault's adminlc row.
struct TAdminRow {
  std::string ProgramPassword, DataPassword, Question, Answer, Location, KnownMachines;
  int DaysReset = 30;
  int Today = 0;
};

// Creates the vault file `path` encrypted with `password`, with LC and
// adminlc and the one adminlc row (QVE is imported from the picture file
// at start-up). Raises when the file exists.
void CreateVaultFile(const std::string& path, const std::string& password, const TAdminRow& row,
                     const orb::TORBKdfSetting& kdf);

}  // namespace passvlt
