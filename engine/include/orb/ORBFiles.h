// Whole-file operations through the engine's OS layer: the vault's copies,
// replacements and removals meet the same faults in tests as the engine's writes.
#pragma once
#include <string>

namespace orb {

// Writes a complete, flushed copy of `from` as the new file `to` (refused
// when `to` exists); the folder is flushed so the copy survives a power loss.
void ORBCopyFile(const std::string& from, const std::string& to);
// Puts the finished file `source` in place of `target` with one rename:
// flushed first, any journal of the target dropped, the folder flushed after.
void ORBReplaceFile(const std::string& source, const std::string& target);
// Removes a file if it is there, durably (its folder flushed).
void ORBRemoveFile(const std::string& path);

}  // namespace orb
