// The app's one window: QML over the model, and the password dialog that
// asks the person for an administrator's name and password inside the
// window.
//
// `PasswordBox` is the window's `Person`: askPassword opens the window's
// dialog and waits in a nested event loop (the window keeps drawing) until
// the person confirms or cancels; nothing else of the app runs meanwhile,
// since every client call is synchronous on the main thread.
//
// `ProbeWindow` loads the window's QML with the model as "probe" and the
// box as "passwordBox"; the window refreshes the model when it is first
// shown, and its height follows its content.
//
// Threads: the main thread (Qt's GUI thread) only.
#pragma once

#include <QObject>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QString>

#include <optional>
#include <string_view>

#include "probe/app/client.h"
#include "probe/app/window_model.h"

namespace probe {

class PasswordBox : public QObject, public Person {
  Q_OBJECT
  Q_PROPERTY(QString prompt READ prompt NOTIFY asked)
  Q_PROPERTY(QString again READ again NOTIFY asked)
  Q_PROPERTY(QString user READ user NOTIFY asked)

 public:
  explicit PasswordBox(QObject* parent = nullptr) : QObject(parent) {}

  std::optional<Credentials> askPassword(std::string_view prompt, std::string_view again) override;

  QString prompt() const { return prompt_; }
  QString again() const { return again_; }
  // The name the dialog starts with: the account running the app.
  QString user() const;
  // Whether the dialog is waiting for the person.
  bool asking() const { return asking_; }

  // The dialog's answer; only the first answer of each question counts.
  Q_INVOKABLE void answer(bool accepted, const QString& user, const QString& password);

 Q_SIGNALS:
  void asked();
  void answered();

 private:
  QString prompt_, again_;
  bool asking_ = false;
  bool accepted_ = false;
  std::string user_, password_;
};

class ProbeWindow {
 public:
  ProbeWindow(Model& model, PasswordBox& box);

  // The loaded window; null when the QML did not load.
  QQuickWindow* window() const;

 private:
  QQmlApplicationEngine engine_;
};

}  // namespace probe
