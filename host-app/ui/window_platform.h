// What the window asks of the desktop: the folder chooser for pinning and for grants, showing
// a folder in the file manager, and the login item. Tests replace the choosers and the reveal
// so no dialog or file manager opens. Main thread.
#pragma once

#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "login_item.h"
#include "permission_grants.h"

class QWidget;

namespace wendloft::host::ui {

struct WindowPlatform {
  // The folders chosen (several allowed), in the chooser's order; empty when cancelled.
  std::function<QStringList(QWidget* parent)> chooseFolders;
  // The grant workflow's single-folder chooser.
  std::function<std::optional<QString>(QWidget* parent,
                                       const FolderAccessPlatform::ChooserRequest&)>
      chooseGrantFolder;
  std::function<void(const QString& path)> reveal;
  std::unique_ptr<LoginItem> loginItem;
};

// QFileDialog, QDesktopServices and this system's login item.
WindowPlatform systemWindowPlatform();

}  // namespace wendloft::host::ui
