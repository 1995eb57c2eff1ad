#pragma once

#include <string>
#include <string_view>
#include <optional>
#include <utility>
#include <vector>

#include "common/NameValueList.h"

// The console's Qt-free logic: templates, placeholder scan and filling, the
// request frame, reply data and the session token check. Shared by the
// window and by qor-call, so both fill a template the same way.
namespace core {

inline constexpr const char* kTemplatesFileName = "xml.blank.schema.txt";
inline constexpr const char* kTokenNotSet = "Not Set";

// Whether a grid row's name is the session token's: "token.value" in any
// case, as the grid's pre-fill reads it.
bool IsTokenRow(std::string_view name);

// A grid value with the references to an environment's values filled in:
// "$NAME" and "$env{NAME}" for each NAME the environment has (letters,
// digits, "_", "." and "-", the longest name that fits); any other "$" text
// stays as typed. Nothing else of an environment reaches a grid value.
std::string ExpandEnvironmentReferences(std::string_view value,
                                        const std::vector<std::pair<std::string, std::string>>& environment);

// Reads the templates file as raw bytes. A missing or unreadable file gives
// an empty list, silently.
qor::NameValueList LoadTemplates(const std::string& path);

// The grid lines of a template as one text: one "name=value" line per "<#",
// each ended by CR LF, the value pre-filled with the session token for a
// "token.value" placeholder (any case). The grid takes it as a whole text, so a
// token holding a line break continues on a further line.
std::string ScanPlaceholders(std::string_view templ, std::string_view sessionToken);

// Values are written so that they cannot cut the request short: CR and LF
// become character references, since a line break ends the frame's parameter.
std::string EncodeLineBreaks(std::string_view value);

// The same for a whole XML argument typed by hand (qor-call --xml), where a
// reference is only understood in character data: a line break there becomes
// a reference, one inside a tag, declaration, comment or processing
// instruction becomes the single space XML reads it as anyway (CR LF counts
// as one), and one inside CDATA closes the section around its reference.
std::string EncodeArgumentLineBreaks(std::string_view xml);

std::string FillLogin(std::string_view templ, std::string_view userName,
                      std::string_view password);
std::string FillLogout(std::string_view templ, std::string_view sessionToken);
// Rows in grid order: key, value. Each row replaces "<#key>" in one pass.
std::string FillGrid(std::string_view templ,
                     const std::vector<std::pair<std::string, std::string>>& rows);

// The token after a reply (or a "Test XML") with memo text `memo`.
std::string CheckSessionToken(std::string_view memo, const std::string& currentToken);
// The token that memo text sets; nothing when it keeps the current one.
std::optional<std::string> TokenSetBy(std::string_view memo);

// What the operator has given for a request: the two edits of the
// credentials panel, the session token, and the grid rows (key, value) in
// grid order.
struct ArgumentInputs {
  std::string userName, password;
  std::string sessionToken;
  std::vector<std::pair<std::string, std::string>> gridRows;
};

// The argument for the function at catalogue `position` from its template:
// Login takes the user name and password, Logout the session token, every
// other function the grid rows.
std::string FillArgument(std::string_view templ, int position, const ArgumentInputs& inputs);

// The values a filled template got, read back from the argument it became:
// the placeholder names in template order with their values, line breaks
// decoded. Login's user name and password come back unescaped. Nothing when
// the argument does not fit the template.
std::optional<std::vector<std::pair<std::string, std::string>>> ExtractValues(std::string_view templ,
                                                                              std::string_view argument,
                                                                              bool unescape);

// The argument that sends a kept request again: `argument` as it went out,
// with the current session token wherever it carried one (its "token.value"
// placeholders; Logout's token) and, for Login, `password` (a kept argument
// has it masked). An argument that does not fit the template goes as it is.
std::string ArgumentToSendAgain(std::string_view templ, int position, std::string_view argument,
                                const std::string& sessionToken, const std::string& password);

// The argument a freshly started console would send for `function`, filled
// from NAME=VALUE assignments: "username"/"password" for Login, "token" for
// Logout and for the "token.value" pre-fill, and grid keys for every other
// function (rows not assigned keep their pre-fill). Empty when the function
// has no template.
std::string ComposeArgument(const qor::NameValueList& templates, std::string_view function,
                            const std::vector<std::pair<std::string, std::string>>& assignments);

// Whether a grid value, filled into its template as it stands, would be read
// as something other than its text: it holds a "<", or a "&" that begins no
// character or entity reference ("&amp;", "&#38;", "&#x26;" read as text).
bool SentAsMarkup(std::string_view value);

// The NAME=VALUE names a call of `function` may give (qor-call, scenarios):
// username and password for Login, token for Logout, and for every other
// function its template's placeholder names, each once, then token.
std::vector<std::string> ParameterNames(const qor::NameValueList& templates, const std::string& function);

}  // namespace core
