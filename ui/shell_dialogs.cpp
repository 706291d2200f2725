#include "ui/shell_dialogs.h"

#include <unistd.h>

#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QUrl>

#include "ui/ui_texts.h"

#if defined(RAVO_HAVE_QTDBUS)
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#endif

std::vector<std::string> ChooseFilesToOpen(QWidget* owner, const std::string& title) {
  const QStringList files = QFileDialog::getOpenFileNames(owner, QString::fromStdString(title), QString(),
                                                          QString::fromUtf8(ui_text::kAllFilesFilter));
  std::vector<std::string> out;
  out.reserve(files.size());
  for (const QString& f : files) out.push_back(QFileInfo(f).absoluteFilePath().toStdString());
  return out;
}

void RevealInExplorer(const std::string& path) {
  // Root starts no program of the user's choosing (file manager, xdg-open).
  if (::geteuid() == 0) return;
  const QFileInfo info(QString::fromStdString(path));
  if (path.empty() || !info.exists()) return;
  const QUrl file = QUrl::fromLocalFile(info.absoluteFilePath());
#if defined(RAVO_HAVE_QTDBUS)
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  call << QStringList{file.toString()} << QString();
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    // Asynchronous: a file manager that is slow to start must not freeze
    // the window.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
    const QUrl folder = QUrl::fromLocalFile(info.absolutePath());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [folder](QDBusPendingCallWatcher* w) {
      if (w->isError()) QDesktopServices::openUrl(folder);
      w->deleteLater();
    });
    return;
  }
#endif
  QDesktopServices::openUrl(QUrl::fromLocalFile(info.absolutePath()));
}
