// menu_fixture.h - what the menu tests share: the one QApplication of the test
// process on Qt's offscreen platform and screenshots into build/screenshots/.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QWidget>

#include <cstdlib>
#include <string>

namespace menutest {

/// The test process's QApplication, made on first use and never destroyed.
inline QApplication& TestApplication() {
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) return *app;
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int argc = 1;
  static char name[] = "test_ui";
  static char* argv[] = {name, nullptr};
  struct Owner : ::testing::Environment {
    void TearDown() override { delete QCoreApplication::instance(); }
  };
  ::testing::AddGlobalTestEnvironment(new Owner);
  return *new QApplication(argc, argv);
}

/// Saves the widget's picture as build/screenshots/<name>.png; returns whether
/// it was written.
inline bool Screenshot(QWidget* widget, const QString& name) {
  const QString folder = QStringLiteral(QV_BINARY_DIR "/screenshots");
  QDir().mkpath(folder);
  return widget->grab().save(folder + "/" + name + ".png");
}

}  // namespace menutest
