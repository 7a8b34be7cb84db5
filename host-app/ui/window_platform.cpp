// The desktop's folder chooser, file manager and login item. Main thread.
#include "window_platform.h"

#include <QAbstractItemView>
#include <QDesktopServices>
#include <QFileDialog>
#include <QUrl>

#include "window_texts.h"

namespace wendloft::host::ui {

WindowPlatform systemWindowPlatform() {
  WindowPlatform platform;
  platform.chooseFolders = [](QWidget* parent) {
    QFileDialog dialog(parent, window::folderChooserMessage());
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    // The desktop's own chooser often allows one folder only; Qt's allows several.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setLabelText(QFileDialog::Accept, "Pin");
    // These are the object names of the views inside Qt's own dialog, so they are found only
    // because the native one is turned off. This must follow setFileMode(), which puts the views
    // back to single selection. If a view is missing, the dialog still works with one folder.
    if (auto* list = dialog.findChild<QAbstractItemView*>("listView")) {
      list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    }
    if (auto* tree = dialog.findChild<QAbstractItemView*>("treeView")) {
      tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
    }
    if (dialog.exec() != QDialog::Accepted) return QStringList();
    return dialog.selectedFiles();
  };
  platform.chooseGrantFolder =
      [](QWidget* parent,
         const FolderAccessPlatform::ChooserRequest& request) -> std::optional<QString> {
    // One folder is enough here, so the desktop's native chooser may be used. The request's
    // message becomes the title and its prompt the accept button.
    QFileDialog dialog(parent, request.message, request.startFolder);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setLabelText(QFileDialog::Accept, request.prompt);
    // Testing for an empty selection as well keeps first() below from being called on an empty
    // list.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
      return std::nullopt;
    }
    return dialog.selectedFiles().first();
  };
  platform.reveal = [](const QString& path) {
    // fromLocalFile() escapes characters such as # that would otherwise be read as part of the
    // URL's syntax.
    QDesktopServices::openUrl(QUrl::fromLocalFile(path));
  };
  platform.loginItem = systemLoginItem();
  return platform;
}

}  // namespace wendloft::host::ui
