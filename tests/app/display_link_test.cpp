#include "app/display_link.h"

#include <gtest/gtest.h>
#include <QGuiApplication>
#include <QTest>
#include <QWidget>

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
  // Views are repainted by Qt there: no presenter, even for a shown window.
  QWidget window;
  window.resize(50, 40);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_EQ(WindowPresenter::of(&window), nullptr);
}

// What a view may put straight into the window: never pixels that a control
// stacked above it, or above one of its ancestors, shows, nor any outside
// its ancestors.
TEST(DisplayLink, UncoveredAreaLeavesOutWhatCoversTheWidget) {
  QWidget window;
  window.resize(300, 200);
  auto* panel = new QWidget(&window);  // the view's parent
  panel->setGeometry(10, 10, 200, 100);
  auto* below = new QWidget(panel);  // stacked beneath the view
  below->setGeometry(0, 0, 200, 100);
  auto* view = new QWidget(panel);
  view->setGeometry(20, 20, 200, 50);  // 20 pixels beyond the panel's right edge
  auto* above = new QWidget(panel);
  above->setGeometry(30, 30, 10, 10);
  auto* hidden = new QWidget(panel);
  hidden->setGeometry(60, 20, 10, 10);
  hidden->hide();
  auto* overPanel = new QWidget(&window);  // the panel's sibling, above it
  overPanel->setGeometry(110, 70, 20, 20);
  auto* popup = new QWidget(panel, Qt::Tool);  // a window of its own
  popup->setGeometry(100, 30, 10, 10);

  QRegion expected(0, 0, 180, 50);
  expected -= QRect(10, 10, 10, 10);  // `above`, in the view's coordinates
  expected -= QRect(80, 40, 20, 10);  // `overPanel`, from (100, 60) in the panel's
  EXPECT_EQ(uncoveredArea(view), expected);

  above->hide();
  overPanel->lower();  // now beneath the panel
  EXPECT_EQ(uncoveredArea(view), QRegion(0, 0, 180, 50));
}

}  // namespace
}  // namespace vorblin
