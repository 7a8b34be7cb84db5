// The pinned folders card. Main thread.
#include "folder_list_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QShowEvent>
#include <QToolButton>

#include "symbols.h"
#include "window_texts.h"

namespace wendloft::host::ui {

// Shows the pinned folders with what the last access check found for them, and turns clicks into
// changes of the preferences or requests to the controller. The card keeps no copy of either. A
// click that changes the list goes through setWorkspaces(); the preferences' changed signal then
// asks for a new check, and the controller's preflightChanged leads to refresh(), which rebuilds
// the rows. A change of the list therefore does not redraw the card by itself. The constructor
// ends with a refresh() so the card is filled before the first signal.
WorkspaceListView::WorkspaceListView(HostPreferences& preferences, HostAgentController& controller,
                                     WindowPlatform& platform, QWidget* parent)
    : SectionCard("Pinned folders", parent),
      preferences_(preferences),
      controller_(controller),
      platform_(platform),
      summary_(new SymbolNote({}, {}, window::Tint::secondary, 11)),
      empty_(secondaryLabel("Optional. The iPad can browse safe folders on this Mac and open a "
                            "workspace after connecting.",
                            11)),
      rows_(new QVBoxLayout),
      pin_(new QPushButton(symbolIcon("plus"), "Pin folder…")),
      check_(new QPushButton(symbolIcon("checkmark.shield"), "Check access")),
      clear_(new QPushButton("Clear all")) {
  summary_->setObjectName("preflightSummary");
  empty_->setObjectName("noFolders");
  pin_->setObjectName("pinFolder");
  check_->setObjectName("checkAccess");
  clear_->setObjectName("clearAll");
  clear_->setFlat(true);
  // Starting from the button's own palette keeps its other colours; only the text turns red.
  QPalette destructive = clear_->palette();
  destructive.setColor(QPalette::ButtonText, tintColor(window::Tint::red, palette()));
  clear_->setPalette(destructive);
  rows_->setSpacing(6);
  content()->addWidget(summary_);
  content()->addWidget(empty_);
  content()->addLayout(rows_);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(6);
  for (QPushButton* button : {pin_, check_, clear_}) button->setFont(windowFont(11));
  buttons->addWidget(pin_);
  buttons->addWidget(check_);
  buttons->addStretch();
  content()->addLayout(buttons);
  auto* clearRow = new QHBoxLayout;
  clearRow->addStretch();
  clearRow->addWidget(clear_);
  content()->addLayout(clearRow);

  connect(pin_, &QPushButton::clicked, this, [this] {
    const QStringList picked = platform_.chooseFolders(window());
    if (picked.isEmpty()) return;
    // With A pinned, picking A and B gives A, B, which differs and is stored. Picking A alone
    // gives A again, so nothing is stored and the check is asked for directly.
    const QStringList pinned = window::withPickedFolders(preferences_.workspaces(), picked);
    // A changed list is checked by the watch below; an unchanged one is checked here.
    if (pinned != preferences_.workspaces()) {
      preferences_.setWorkspaces(pinned);
    } else {
      controller_.refreshPermissionPreflight(preferences_);
    }
  });
  connect(check_, &QPushButton::clicked, this,
          [this] { controller_.refreshPermissionPreflight(preferences_); });
  connect(clear_, &QPushButton::clicked, this, [this] { preferences_.setWorkspaces({}); });
  // Pinning, removing or clearing from anywhere is checked again at once.
  connect(&preferences_, &HostPreferences::changed, this, [this](const QString& key) {
    if (key == keys::kWorkspaces) controller_.refreshPermissionPreflight(preferences_);
  });
  connect(&controller_, &HostAgentController::preflightChanged, this, &WorkspaceListView::refresh);
  refresh();
}

// Spontaneous show events come from the window system, such as restoring a minimised window, and
// do not start a check; showing the window from the program does.
void WorkspaceListView::showEvent(QShowEvent* event) {
  SectionCard::showEvent(event);
  // What the system allows may have changed while the window was away.
  if (!event->spontaneous()) controller_.refreshPermissionPreflight(preferences_);
}

// Throws all rows away and builds new ones, so no row has to be matched to an older state.
// takeAt(0) returns null once the layout is empty, which ends the loop.
void WorkspaceListView::refresh() {
  while (QLayoutItem* item = rows_->takeAt(0)) {
    // The row may hold the button whose click got here: it goes once the click is done.
    if (QWidget* widget = item->widget()) {
      // deleteLater() acts only when control returns to the event loop, so without hiding, the old
      // row would stay visible among the new ones until then.
      widget->hide();
      widget->deleteLater();
    }
    // A layout item taken out belongs to the caller, and deleting it does not delete the widget it
    // held.
    delete item;
  }
  const QStringList& pinned = preferences_.workspaces();
  const auto summary = window::preflightSummary(controller_.permissionPreflightItems());
  summary_->setVisible(summary.has_value());
  if (summary) summary_->show(*summary);
  empty_->setVisible(pinned.isEmpty());
  for (const QString& path : pinned) rows_->addWidget(row(path));
  check_->setEnabled(window::checkAccessEnabled(pinned));
  clear_->setVisible(window::showsClearAll(pinned));
}

// Builds one row without a parent; adding it to rows_ in refresh() gives it one. The click
// handlers capture the path by value, since they run long after this call has returned.
QWidget* WorkspaceListView::row(const QString& path) {
  auto* box = new QFrame;
  // The style sheet set by HostWindow finds the row's background by this name.
  box->setObjectName("folderRow");
  box->setProperty("path", path);
  auto* layout = new QHBoxLayout(box);
  layout->setContentsMargins(8, 8, 8, 8);
  layout->setSpacing(4);
  auto* icon = new QLabel;
  icon->setPixmap(symbolIcon("folder.fill").pixmap(18, 18));
  layout->addWidget(icon);
  auto* names = new QVBoxLayout;
  names->setSpacing(1);
  auto* name = new QLabel(window::folderName(path));
  name->setObjectName("folderName");
  name->setFont(windowFont(12));
  // Ignoring the label's width hint keeps a long folder name from widening the narrow card.
  name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  auto* full = new LabeledValue({});
  full->setValue(path);
  full->setObjectName("folderPath");
  names->addWidget(name);
  names->addWidget(full);
  layout->addLayout(names, 1);

  QPushButton* grant = nullptr;
  // Without an item for exactly this path, as for a folder not checked yet, the row has neither
  // badge nor grant button.
  if (const HostPermissionPreflightItem* item =
          window::preflightItemFor(controller_.permissionPreflightItems(), path)) {
    const window::Decorated badge = window::statusBadge(item->status);
    auto* label = new QLabel;
    label->setObjectName("statusBadge");
    label->setPixmap(symbolIcon(badge.symbol, tintColor(badge.tint, palette())).pixmap(16, 16));
    label->setToolTip(item->message);
    // The badge is only a picture, so its text is given to screen readers here.
    label->setAccessibleName(badge.text);
    label->setProperty("symbol", badge.symbol);
    // The tint is kept as its position in the enum, for example 3 for green and 6 for red, so
    // reordering Tint changes this value.
    label->setProperty("tint", int(badge.tint));
    layout->addWidget(label);
    if (window::offersGrant(*item)) {
      grant = new QPushButton("Grant Access");
      grant->setObjectName("grantAccess");
      grant->setFont(windowFont(10));
      grant->setToolTip("Create a persistent Mac preflight grant for this folder.");
      connect(grant, &QPushButton::clicked, this,
              [this, path] { controller_.grantFolderAccess(path, preferences_); });
    }
  }
  auto* reveal = new QToolButton;
  reveal->setObjectName("revealFolder");
  reveal->setIcon(symbolIcon("arrow.up.right.square"));
  reveal->setToolTip("Reveal in Finder");
  reveal->setAutoRaise(true);
  connect(reveal, &QToolButton::clicked, this, [this, path] { platform_.reveal(path); });
  layout->addWidget(reveal);
  auto* remove = new QToolButton;
  remove->setObjectName("removeFolder");
  remove->setIcon(symbolIcon("minus.circle"));
  remove->setToolTip("Remove");
  remove->setAutoRaise(true);
  // The list is read again at the click, so changes made since the row was built are kept. Storing
  // it can lead to refresh() while this button's click is still being handled.
  connect(remove, &QToolButton::clicked, this, [this, path] {
    preferences_.setWorkspaces(window::withoutFolder(preferences_.workspaces(), path));
  });
  layout->addWidget(remove);
  // The sidebar is narrow: the grant button goes under the names rather than squeezing them.
  if (grant != nullptr) {
    auto* grantRow = new QHBoxLayout;
    grantRow->addWidget(grant);
    grantRow->addStretch();
    names->addLayout(grantRow);
  }
  return box;
}

}  // namespace wendloft::host::ui
