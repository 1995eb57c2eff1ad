#pragma once

#include <QString>

#include <chrono>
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
// - "Compare reply with file..." (Ctrl+Shift+D, or the background's menu);
// - "Compare: run on two environments..." (the menu's Run), the Compare
//   window's run of a scenario file on two environments;
// - "Reset layout" (Ctrl+Shift+L, or the menu of the form's background)
//   brings back the specified size and splitter.
void AddFormExtras(TForm1& form);

// Keeps `url`, the URL of a request just sent, first among the recent URLs
// that the URL box offers (without its user name and password).
void RememberUsedUrl(TForm1& form, const std::string& url);

// The height of the strip at the bottom of `over` (the memo, or a view at
// its place) that the Test XML button covers, to be kept free of text.
int StripUnderTestXml(const TForm1& form, const QWidget& over);

// The name both Save dialogs propose for a reply: its function and the
// local time its request started, "FindPatient-2026-12-16_20-39-15.xml".
QString ProposedReplyName(const std::string& function, std::chrono::system_clock::time_point started);
// The Save dialog of a reply, proposing `name`; the path chosen, or empty.
QString AskReplyPath(QWidget* parent, const QString& name);

// Opens the comparison of the reply on show with the file at `path`.
void CompareReplyWithFile(TForm1& form, const QString& path);

// Writes the reply text as UTF-8, exactly; returns an error text or empty.
QString SaveReplyText(const std::string& text, const QString& path);

}  // namespace console
