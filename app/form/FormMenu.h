#pragma once

class QToolButton;
class TForm1;

namespace console {

// The console's menu: File, Edit, View, Run, Tools and Help, holding every
// action of the form with its shortcut, so that nothing is found only by
// accident. A menu bar would push the form's controls down from their
// places, so the menus open from a small button in the strip right of the
// query box (or F10). Help has the keyboard shortcuts and the versions of
// the libraries. Built each time it opens, from the actions the form has then.
QToolButton* AddFormMenu(TForm1& form);

}  // namespace console
