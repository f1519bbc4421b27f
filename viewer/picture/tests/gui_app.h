// One QGuiApplication for every test of the program (Qt allows one per process).
#pragma once

#include <QGuiApplication>

inline void EnsureGuiApplication() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "viewer_picture_tests";
  static char* argv[] = {name, nullptr};
  new QGuiApplication(argc, argv);
}
