#pragma once

#include <string>
#include <utility>
#include <vector>

class TForm1;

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

// Keeps the grid's values for the function whose rows it shows.
void RememberGridValues(const TForm1& form);
// Fills the grid, just built for the selected function, with its kept
// values: each row takes the value kept for the same name (the n-th row of a
// name the n-th value kept for it).
void RestoreGridValues(TForm1& form);

}  // namespace console
