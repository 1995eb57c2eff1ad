#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/NameValueList.h"

class QTreeView;

namespace console {

// The grid functions whose templates have a placeholder named `name`, in
// catalogue order: function, placeholder. With an empty name, every
// placeholder of every grid function (token.value left out: the session
// token fills it).
std::vector<std::pair<std::string, std::string>> ValueTargets(const qor::NameValueList& templates,
                                                              const std::string& name);

class OutlineModel;

// What "Use as value of…" asks of the form: switch to `function` and fill
// its grid row `key` with `value`; false when the function or the row is
// not there.
using UseValue = std::function<bool(const std::string& function, const std::string& key, const std::string& value)>;

// The outline's "Copy XPath" and "Use as value of…" (a value of one reply
// into the next request), on `tree` showing `model`; the targets offered
// are those of `templates` as they stand when the menu opens.
void AddOutlineValueActions(QTreeView* tree, OutlineModel* model, const qor::NameValueList* templates, UseValue use);

}  // namespace console
