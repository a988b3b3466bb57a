#include "app/display_link.h"

#include <QGuiApplication>
#include <gtest/gtest.h>

#include <optional>

namespace vorblin {
namespace {

// Sets or clears an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<QByteArray> value)
      : name_(name), old_(qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt) {
    set(value);
  }
  ~ScopedEnv() { set(old_); }

 private:
  void set(const std::optional<QByteArray>& value) {
    if (value) qputenv(name_, *value);
    else qunsetenv(name_);
  }
  const char* name_;
  std::optional<QByteArray> old_;
};

TEST(DisplayLink, PixelsGoThroughTheConnectionUnlessTheUserChoseOtherwise) {
  const struct {
    std::optional<QByteArray> keepShm, noMitShm;  // as the user set them
    std::optional<QByteArray> expected;           // QT_XCB_NO_MITSHM afterwards
  } cases[] = {
      {std::nullopt, std::nullopt, "1"},
      {"1", std::nullopt, std::nullopt},  // the user keeps shared memory
      {"0", std::nullopt, "1"},
      {std::nullopt, "0", "0"},  // the user's own choice stands
  };
  for (const auto& c : cases) {
    ScopedEnv keep("VORBLIN_X11_SHM", c.keepShm);
    ScopedEnv qt("QT_XCB_NO_MITSHM", c.noMitShm);
    chooseDisplayTransport();
    const std::optional<QByteArray> now =
        qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM") ? std::optional(qgetenv("QT_XCB_NO_MITSHM")) : std::nullopt;
    EXPECT_EQ(now, c.expected);
  }
}

TEST(DisplayLink, LeavesOtherPlatformsAlone) {
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  ASSERT_NE(app, nullptr);
  if (QGuiApplication::platformName() == QLatin1String("xcb")) GTEST_SKIP() << "an X11 display";
  EXPECT_EQ(widenDisplaySendBuffer(*app), 0);
}

}  // namespace
}  // namespace vorblin
