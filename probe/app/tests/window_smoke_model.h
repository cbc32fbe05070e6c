// A model object for the window smoke test: one property read from QML, so
// the test also shows that moc runs in this build.
#pragma once

#include <QObject>
#include <QString>

namespace probe {

class SmokeModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString words READ words NOTIFY wordsChanged)
 public:
  QString words() const { return QStringLiteral("Not added to macOS yet."); }
 signals:
  void wordsChanged();
};

}  // namespace probe
