#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/NameValueList.h"

class TForm1;

namespace console {

// The grid functions whose templates have a placeholder named `name`, in
// catalogue order: function, placeholder. With an empty name, every
// placeholder of every grid function (token.value left out: the session
// token fills it).
std::vector<std::pair<std::string, std::string>> ValueTargets(const qor::NameValueList& templates,
                                                              const std::string& name);

// Switches the form to `function` and fills its grid row `key` with
// `value`; false when the function or the row is not there.
bool UseAsValueOf(TForm1& form, const std::string& function, const std::string& key, const std::string& value);

// The outline's "Copy XPath" and "Use as value of…" (a value of one reply
// into the next request).
void AddOutlineValueActions(TForm1& form);

}  // namespace console
