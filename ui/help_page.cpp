#include "ui/help_page.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include "runtime/files.h"

namespace quillmere {
namespace {

constexpr char kBuiltInPage[] = ":/quillmere/help/index.html";

}  // namespace

QUrl HelpPageUrl() {
  const QDir program(QFile::decodeName(RunDirectory().c_str()));
  const QString installed =
      QDir::cleanPath(program.filePath(QStringLiteral("../share/quillmere/help/index.html")));
  if (QFile::exists(installed)) return QUrl::fromLocalFile(installed);

  QFile built_in(QString::fromLatin1(kBuiltInPage));
  if (!built_in.open(QIODevice::ReadOnly)) return {};
  const QByteArray page = built_in.readAll();
  const QDir cache(QStandardPaths::writableLocation(QStandardPaths::CacheLocation));
  const QString copy = cache.filePath(QStringLiteral("help/index.html"));
  QFile existing(copy);
  if (existing.open(QIODevice::ReadOnly) && existing.readAll() == page) {
    return QUrl::fromLocalFile(copy);
  }
  existing.close();
  QFile out(copy);
  if (!QDir().mkpath(cache.filePath(QStringLiteral("help"))) ||
      !out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(page) != page.size() ||
      !out.flush()) {
    return {};
  }
  return QUrl::fromLocalFile(copy);
}

}  // namespace quillmere
