/*
 * Decides which directory receives result files and keeps the user's choice in QSettings.
 * CurrentResultFolder gathers the inputs afresh on each call, so a remembered or forgotten choice
 * takes effect at the next one. ResultFolderFor only picks a path; creating and checking it is
 * left to PrepareFolder.
 */
#include "ui/result_folder.h"

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <QString>
#include <cerrno>
#include <filesystem>

#include "runtime/files.h"

namespace quillmere {
namespace {

constexpr char kFolderKey[] = "results/folder";

QString FromPath(const std::string& path) { return QFile::decodeName(path.c_str()); }
std::string ToPath(const QString& path) { return QFile::encodeName(path).toStdString(); }

}  // namespace

bool IsInstalledProgram(const std::string& program_directory) {
  std::error_code error;
  // For /usr/bin this tests /usr/bin/../share/quillmere. With the error_code overload a missing
  // path gives false instead of throwing.
  return std::filesystem::is_directory(
      std::filesystem::path(program_directory) / ".." / "share" / "quillmere", error);
}

bool CanWriteIn(const std::string& directory) {
  // Creating an entry in a directory needs search permission (X_OK) as well as write permission.
  return access(directory.c_str(), W_OK | X_OK) == 0;
}

int PrepareFolder(const std::string& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  // An existing directory leaves the error clear, so test the code, not the bool that
  // create_directories returns.
  if (error) return error.value();
  if (!std::filesystem::is_directory(folder, error)) return error ? error.value() : ENOTDIR;
  return access(folder.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}

std::string ResultFolderFor(const std::string& program_directory, const std::string& chosen,
                            const std::string& personal) {
  // Returned without a write check, unlike the program's directory below.
  if (!chosen.empty()) return chosen;
  if (!IsInstalledProgram(program_directory) && CanWriteIn(program_directory)) {
    return program_directory;
  }
  return personal;
}

std::string PersonalResultFolder() {
  QString base = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (base.isEmpty()) base = QDir::homePath();
  return ToPath(QDir(base).filePath(QStringLiteral("Quillmere")));
}

std::string ChosenResultFolder() {
  // A missing key yields an invalid QVariant, which converts to "".
  return ToPath(QSettings().value(QString::fromLatin1(kFolderKey)).toString());
}

void RememberResultFolder(const std::string& folder) {
  QSettings settings;
  settings.setValue(QString::fromLatin1(kFolderKey), FromPath(folder));
  settings.sync();
}

void ForgetResultFolder() {
  QSettings settings;
  settings.remove(QString::fromLatin1(kFolderKey));
  settings.sync();
}

std::string CurrentResultFolder() {
  return ResultFolderFor(RunDirectory(), ChosenResultFolder(), PersonalResultFolder());
}

}  // namespace quillmere
