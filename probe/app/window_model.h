// What the window shows, as an object the window's QML reads: the helper's
// registration (its word and the words for the person), the two grants, the
// newest record lines and one note, each redrawn when it changes; and the
// window's actions, each a client operation followed by a refresh.
//
// The model asks the helper through the client only on refresh (status,
// then the 20 newest record lines) and on the person's actions. Uninstall
// moves the app's folder to the trash and ends the app only when the
// uninstall answered success: a failed erase or unregister leaves the app
// in place, with the note saying what failed.
//
// Threads: the main thread only; every client call is synchronous.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "probe/app/client.h"
#include "probe/app/trash.h"

namespace probe {

class Model : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString registration READ registration NOTIFY changed)
  Q_PROPERTY(QString registrationWords READ registrationWords NOTIFY changed)
  Q_PROPERTY(QVariantMap grants READ grants NOTIFY changed)
  Q_PROPERTY(QStringList records READ records NOTIFY changed)
  Q_PROPERTY(QString note READ note NOTIFY changed)

 public:
  // The most record lines a refresh reads and the window shows.
  static constexpr std::int64_t kRecordLines = 20;

  struct Hooks {
    // Where the app's folder goes after an uninstall.
    Recycler* recycler = nullptr;
    // Ends the app.
    std::function<void()> terminate;
  };

  Model(const Client& client, Hooks hooks, QObject* parent = nullptr);

  QString registration() const { return QString::fromStdString(registration_); }
  QString registrationWords() const;
  QVariantMap grants() const;
  QStringList records() const;
  QString note() const { return QString::fromStdString(note_); }

  // The one-line form of a record line.
  static std::string line(const Json& record);
  // The sentence shown beside a grant's switch.
  Q_INVOKABLE QString what(const QString& grant) const;

  Q_INVOKABLE void refresh();
  // "Add to macOS", "Open Login Items", a grant's switch, "Uninstall…".
  Q_INVOKABLE void addToMacOS();
  Q_INVOKABLE void openLoginItems();
  Q_INVOKABLE void setGrant(const QString& grant, bool on);
  Q_INVOKABLE void uninstall();

 Q_SIGNALS:
  void changed();

 private:
  const Client& client_;
  Hooks hooks_;
  std::string registration_ = "unknown";
  std::map<std::string, bool> grants_;
  std::vector<Json> records_;  // newest first
  std::string note_;
};

}  // namespace probe
