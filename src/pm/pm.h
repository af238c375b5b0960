#pragma once
// The package manager: script packages are git repositories whose "v" + X.Y.Z tags name
// their versions. `install` and `update` keep "package.json" in the working folder and
// fetch the packages it names into the modules folder, one folder per package version.
#include <istream>
#include <string>
#include <vector>

namespace zarn {

// `zarn install [REPO [VERSION]]` (also REPO@VERSION): one package, or every dependency of
// the descriptor when no argument is given. Returns the process exit status.
int PmInstall(const std::vector<std::string>& args);
// `zarn update`: moves every range dependency (^ ~ *) to its newest matching tag.
int PmUpdate(const std::vector<std::string>& args);

// Where the descriptor-creation prompts read their answers (standard input by default).
void SetPmInput(std::istream* in);

}  // namespace zarn
