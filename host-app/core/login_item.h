// LoginItem: whether the system opens Wendloft Host when the user logs in. On Linux an XDG
// autostart entry ($XDG_CONFIG_HOME/autostart/wendloft-host.desktop); on macOS the login item
// service for the main app (login_item_mac.mm). Main thread.
#pragma once

#include <QString>
#include <memory>
#include <optional>

namespace wendloft::host {

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  // Registers (or unregisters) the app without reading the current registration first.
  // Nothing on success, else the failure's description.
  virtual std::optional<QString> setEnabled(bool enabled) = 0;
};

// The XDG autostart entry starting `executable`; the folder is $XDG_CONFIG_HOME/autostart
// unless `autostartFolder` names another.
class XdgAutostartLoginItem : public LoginItem {
 public:
  static constexpr char kFileName[] = "wendloft-host.desktop";
  explicit XdgAutostartLoginItem(QString executable, QString autostartFolder = {});
  std::optional<QString> setEnabled(bool enabled) override;
  QString entryPath() const;

 private:
  QString executable_;
  QString folder_;
};

// This system's login item for the running executable.
std::unique_ptr<LoginItem> systemLoginItem();

}  // namespace wendloft::host
