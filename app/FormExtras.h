#pragma once

#include <QString>

#include <string>

class QWidget;
class TForm1;

namespace console {

// Conveniences around the specified form, none of which moves a control of
// its layout at the default size:
// - "Test XML" stays in the memo's bottom-right corner at every size, over a
//   strip that the memo keeps free of text; the window has a minimum size;
// - Enter in the URL, user name or password box executes, and so does Enter on
//   the focused Execute button; Ctrl+Enter and F5 execute from anywhere;
// - the URL box offers the last ten URLs used (typing, or Down for all), and
//   shows a long URL's start when it is not being edited, whole in its tooltip;
// - "Save reply as..." (Ctrl+S) writes the memo's text as UTF-8;
// - the outline's context menu copies a node's text or path;
// - Find (Ctrl+F, F3, Shift+F3) in the reply text and the outline;
// - "Reset layout" (Ctrl+Shift+L, or the menu of the form's background)
//   brings back the specified size and splitter.
void AddFormExtras(TForm1& form);

// Keeps `url`, the URL of a request just sent, first among the recent URLs
// that the URL box offers (without its user name and password).
void RememberUsedUrl(TForm1& form, const std::string& url);

// The height of the strip at the bottom of `over` (the memo, or a view at
// its place) that the Test XML button covers, to be kept free of text.
int StripUnderTestXml(const TForm1& form, const QWidget& over);

// Writes the reply text as UTF-8, exactly; returns an error text or empty.
QString SaveReplyText(const std::string& text, const QString& path);

}  // namespace console
