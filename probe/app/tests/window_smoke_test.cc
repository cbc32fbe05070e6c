// The window's toolkit in this build: a QML window with Qt Quick Controls and
// a model object from C++ (moc), shown on the offscreen platform, rendered
// and saved as a PNG.
#include <QGuiApplication>
#include <QImage>
#include <QObject>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QString>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "probe/app/tests/window_smoke_model.h"

// Under AddressSanitizer this needs no suppressions or options: Qt's
// libraries are not instrumented, and what they keep for the process is
// still reachable at exit. Should a later window need some, the hooks
// __lsan_default_suppressions and __asan_default_options in the test program
// carry them, so no environment has to be set around the test.

namespace probe {
namespace {

constexpr char kWindow[] = R"(
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ApplicationWindow {
  objectName: "window"
  width: 560
  height: 200
  visible: true
  color: "#ffffff"
  ColumnLayout {
    anchors.fill: parent
    anchors.margins: 20
    spacing: 14
    Label { objectName: "words"; text: model.words }
    Switch { objectName: "see"; text: "See"; enabled: false }
    Rectangle { objectName: "mark"; width: 40; height: 20; color: "#ff0000" }
  }
}
)";

TEST(WindowSmokeTest, AQmlWindowRendersOffscreenToAPng) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // No GPU here: the scene graph draws in software.
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  static int argc = 1;
  static char name[] = "window_smoke_test";
  static char* argv[] = {name, nullptr};
  QGuiApplication app(argc, argv);

  SmokeModel words;
  QQmlApplicationEngine engine;
  engine.rootContext()->setContextProperty("model", &words);
  engine.loadData(kWindow);
  ASSERT_EQ(engine.rootObjects().size(), 1);
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().front());
  ASSERT_NE(window, nullptr);

  auto* label = window->findChild<QObject*>("words");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->property("text").toString(), "Not added to macOS yet.");
  auto* sw = window->findChild<QObject*>("see");
  ASSERT_NE(sw, nullptr);
  EXPECT_FALSE(sw->property("checked").toBool());
  EXPECT_FALSE(sw->property("enabled").toBool());

  QImage shot = window->grabWindow();
  ASSERT_FALSE(shot.isNull());
  EXPECT_EQ(shot.width(), 560);
  EXPECT_EQ(shot.height(), 200);
  // The red mark, where the layout put it, is on the picture.
  auto* mark = qobject_cast<QQuickItem*>(window->findChild<QObject*>("mark"));
  ASSERT_NE(mark, nullptr);
  QPointF centre = mark->mapToScene(QPointF(mark->width() / 2, mark->height() / 2));
  EXPECT_EQ(shot.pixelColor(centre.toPoint()), QColor("#ff0000"));

  std::filesystem::path dir = SCREENSHOT_DIR;
  std::filesystem::create_directories(dir);
  std::filesystem::path png = dir / "window_smoke.png";
  ASSERT_TRUE(shot.save(QString::fromStdString(png.string()), "PNG"));
  QImage back(QString::fromStdString(png.string()));
  EXPECT_EQ(back.size(), shot.size());
}

}  // namespace
}  // namespace probe
