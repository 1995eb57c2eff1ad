/*
 * Shows a modal file dialog and returns the chosen path, or an empty string when it is cancelled.
 * The three Ask functions with public names differ only in the modes they hand to the shared Ask,
 * which sets up the icons before it runs the dialog.
 */
#include "app/widgets/FileDialogs.h"

#include <QAbstractFileIconProvider>
#include <QFileDialog>
#include <QFileInfo>

namespace console {

void UseNameOnlyIcons(QFileDialog& dialog);

namespace {

// Icons and types from the name alone; never a look inside the file.
class NameOnlyIcons final : public QAbstractFileIconProvider {
 public:
  QIcon icon(IconType type) const override { return QAbstractFileIconProvider::icon(type); }
  // Telling a folder from a file takes only the file system's record of the entry, so the file
  // itself stays unopened.
  QIcon icon(const QFileInfo& info) const override {
    return QAbstractFileIconProvider::icon(info.isDir() ? QAbstractFileIconProvider::Folder
                                                        : QAbstractFileIconProvider::File);
  }
  QString type(const QFileInfo& info) const override {
    if (info.isDir()) return "Folder";
    // The suffix is what follows the last dot: "a.tar.gz" gives "gz file", and "README" gives
    // "File".
    return info.suffix().isEmpty() ? QString("File") : info.suffix() + " file";
  }
};

NameOnlyIcons& Icons() {
  // One static provider serves all dialogs, because a dialog does not take ownership of it and it
  // must outlive them.
  static NameOnlyIcons icons;
  return icons;
}

QString Ask(QWidget* parent, const QString& caption, const QString& start, const QString& filter,
            QFileDialog::AcceptMode accept, QFileDialog::FileMode mode) {
  QFileDialog dialog(parent, caption, start, filter);
  UseNameOnlyIcons(dialog);
  dialog.setAcceptMode(accept);
  dialog.setFileMode(mode);
  if (mode == QFileDialog::Directory) dialog.setOption(QFileDialog::ShowDirsOnly);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().constFirst();
}

}  // namespace

void UseNameOnlyIcons(QFileDialog& dialog) {
  // This goes before the provider is set: a native dialog draws its own icons and would not use
  // it.
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setIconProvider(&Icons());
}

QString AskOpenFileName(QWidget* parent, const QString& caption, const QString& start, const QString& filter) {
  return Ask(parent, caption, start, filter, QFileDialog::AcceptOpen, QFileDialog::ExistingFile);
}

QString AskSaveFileName(QWidget* parent, const QString& caption, const QString& start, const QString& filter) {
  // AnyFile also accepts a name that does not exist yet, which saving needs.
  return Ask(parent, caption, start, filter, QFileDialog::AcceptSave, QFileDialog::AnyFile);
}

QString AskExistingDirectory(QWidget* parent, const QString& caption, const QString& start) {
  return Ask(parent, caption, start, {}, QFileDialog::AcceptOpen, QFileDialog::Directory);
}

}  // namespace console
