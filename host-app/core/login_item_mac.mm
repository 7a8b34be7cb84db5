// The macOS login item: the main app registered with the login item service. Main thread.
#include <ServiceManagement/ServiceManagement.h>

#include "login_item.h"

namespace wendloft::host {
namespace {

class MainAppLoginItem : public LoginItem {
 public:
  std::optional<QString> setEnabled(bool enabled) override {
    NSError* error = nil;
    SMAppService* service = [SMAppService mainAppService];
    const BOOL done = enabled ? [service registerAndReturnError:&error]
                              : [service unregisterAndReturnError:&error];
    if (done) return std::nullopt;
    return QString::fromNSString(error.localizedDescription ?: @"unknown error");
  }
};

}  // namespace

std::unique_ptr<LoginItem> systemLoginItem() { return std::make_unique<MainAppLoginItem>(); }

}  // namespace wendloft::host
