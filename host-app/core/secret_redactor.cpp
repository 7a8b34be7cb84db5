// Secret redaction of log lines and setup links. Pure; any thread.
#include "secret_redactor.h"

#include <QUrl>

#include "setup_link.h"

namespace wendloft::host::HostSecretRedactor {
namespace {

// The item name is lowered before the comparison, so a name added here has to be written in lower
// case; "relayToken" matches through "relaytoken".
bool isSecretName(const QString& name) {
  const QString lower = name.toLower();
  return lower == "token" || lower == "relaytoken" || lower == "hosttoken" ||
         lower == "pairingnonce";
}

struct SplitURL {
  QString beforeQuery;  // scheme, authority and path, as given
  QString query;        // encoded, without "?"
  QString fragment;     // with its "#", or empty
};

std::optional<SplitURL> splitURL(const QString& text) {
  if (!QUrl(text, QUrl::StrictMode).isValid()) return std::nullopt;
  // The fragment is cut off first, so a "?" inside it never counts as the start of the query:
  // "p?a=1#f?x" splits into "p", "a=1" and "#f?x".
  const qsizetype hash = text.indexOf('#');
  const QString withoutFragment = hash < 0 ? text : text.left(hash);
  const qsizetype mark = withoutFragment.indexOf('?');
  if (mark < 0) return std::nullopt;
  return SplitURL{withoutFragment.left(mark), withoutFragment.mid(mark + 1),
                  hash < 0 ? QString() : text.mid(hash)};
}

}  // namespace

// For "a+b/c" the four forms are "a+b/c", "a%2Bb/c", "a+b/c" again and "a%2Bb%2Fc", so three
// remain once duplicates are gone.
QStringList encodedVariants(const QString& secret) {
  // The agent form-encodes the links it prints; that form is masked as well.
  QStringList variants{secret, query::encodeItem(secret), query::encodeQueryAllowed(secret),
                       query::encodeForm(secret)};
  variants.removeDuplicates();
  return variants;
}

QString redact(QString text, const QStringList& secrets) {
  for (const QString& secret : secrets) {
    // Replacing an empty text would insert the marker all through the line.
    if (secret.isEmpty()) continue;
    for (const QString& variant : encodedVariants(secret)) {
      if (!variant.isEmpty()) text.replace(variant, kMarker);
    }
  }
  return text;
}

QString redactEndpoint(const QString& text) {
  const std::optional<SplitURL> url = splitURL(text);
  if (!url) return text;
  std::vector<query::Item> items = query::parse(url->query);
  if (items.empty()) return text;
  for (query::Item& item : items) {
    // An item without "=" gains a value here: "token" comes out as "token=redacted".
    if (isSecretName(item.name)) item.value = kMarker;
  }
  return url->beforeQuery + '?' + query::build(items) + url->fragment;
}

std::optional<QString> redactSetupURL(const QString& link) {
  const std::optional<SplitURL> url = splitURL(link);
  if (!url) return std::nullopt;
  std::vector<query::Item> items = query::parse(url->query);
  if (items.empty()) return std::nullopt;
  for (query::Item& item : items) {
    if (isSecretName(item.name)) {
      item.value = kMarker;
    } else if (item.name.toLower() == "endpoint" && item.value) {
      // parse has already decoded this value, so the inner URL's own query can be split; build
      // escapes the result again.
      item.value = redactEndpoint(*item.value);
    }
  }
  return url->beforeQuery + '?' + query::build(items) + url->fragment;
}

}  // namespace wendloft::host::HostSecretRedactor
