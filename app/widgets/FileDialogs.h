#pragma once

#include <QString>

class QFileDialog;
class QWidget;

// The console's file dialogs. Qt's own dialog, with icons and types told
// from names only: to show a file's icon it would otherwise open the file to
// read its first bytes, and opening and closing a history's -shm or -wal
// drops every POSIX lock this process holds on it (SQLite's among them),
// after which another program's run may remove them under the console's
// feet and what the console writes next is lost.
namespace console {

QString AskOpenFileName(QWidget* parent, const QString& caption, const QString& start = {},
                        const QString& filter = {});
QString AskSaveFileName(QWidget* parent, const QString& caption, const QString& start = {},
                        const QString& filter = {});
QString AskExistingDirectory(QWidget* parent, const QString& caption, const QString& start = {});
// For a dialog of the console's own making.
void UseNameOnlyIcons(QFileDialog& dialog);

}  // namespace console
