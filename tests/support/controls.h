#pragma once
// Finding the window's controls by their object names, as the window tests
// at every level do.

#include <gtest/gtest.h>
#include <QObject>
#include <QString>

namespace vorblin::test_support {

// The child of `root` named `name`; a test failure (and null) when there is none.
template <class T>
T* findControl(const QObject& root, const char* name) {
  T* found = root.findChild<T*>(QString::fromLatin1(name));
  EXPECT_NE(found, nullptr) << name;
  return found;
}

}  // namespace vorblin::test_support
