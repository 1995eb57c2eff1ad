#pragma once

#include <string>
#include <utility>
#include <vector>


// The values typed into the parameter grid, kept per function in the
// settings: switching functions, or starting again, brings them back. Never a
// password (a row whose name holds "password") and never a session token
// (a "token.value" row, or a value that is the current token): a token row
// keeps the token of the moment.
namespace console {

using GridRows = std::vector<std::pair<std::string, std::string>>;

// The rows of `function` as kept; a row left out of the settings is absent.
GridRows LoadGridValues(const std::string& function);
void SaveGridValues(const std::string& function, const GridRows& rows, const std::string& sessionToken);

class TValueListEditor;

// Keeps the grid's values for `function`, the function whose rows it shows
// (none: nothing kept); `sessionToken` is never among them.
void RememberGridValues(const TValueListEditor& grid, const std::string& function, const std::string& sessionToken);
// Fills the grid, just built for `function`, with its kept values: each row
// takes the value kept for the same name (the n-th row of a name the n-th
// value kept for it).
void RestoreGridValues(TValueListEditor& grid, const std::string& function, const std::string& sessionToken);

}  // namespace console
