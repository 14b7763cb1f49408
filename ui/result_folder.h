// Where the result files go. Run from a folder of its own that it can write, the program keeps
// its results beside itself, as it always has. Installed (its bin folder has a
// ../share/quillmere beside it), or in a folder it cannot write, it writes to a folder of the
// user's own instead. A folder the user chose overrides both and is remembered.
#pragma once

#include <string>

namespace quillmere {

// True when the program in `program_directory` runs from an install tree.
bool IsInstalledProgram(const std::string& program_directory);

// True when files can be created in `directory` by this process.
bool CanWriteIn(const std::string& directory);

// 0 when `folder` can take result files, creating it (and its parents) if it is missing;
// otherwise why not, as an errno value.
int PrepareFolder(const std::string& folder);

// The folder for result files: `chosen` if not empty; else `program_directory` when it is not
// an install tree and can be written; else `personal`.
std::string ResultFolderFor(const std::string& program_directory, const std::string& chosen,
                            const std::string& personal);

// The user's own result folder: "Quillmere" in the Documents folder (the home folder where
// there is none). Not created here.
std::string PersonalResultFolder();

// The folder the user chose ("" when none), kept in the program's settings.
std::string ChosenResultFolder();
void RememberResultFolder(const std::string& folder);
// Forgets the choice: the default folder again.
void ForgetResultFolder();

// The result folder of this program now.
std::string CurrentResultFolder();

}  // namespace quillmere
