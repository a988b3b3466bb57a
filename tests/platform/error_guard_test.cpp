// The error guard: what escapes a handler is shown in the error box with the
// full-stop rule, the rest of the handler is dropped, the program goes on.
#include <gtest/gtest.h>

#include <stdexcept>

#include "analysis/extended.h"
#include "platform/error_guard.h"
#include "support/recorded_dialogs.h"

namespace vorblin {
namespace {

TEST(ErrorBoxText, AppendsAFullStopOnlyAfterCharactersThatSortAfterIt) {
  struct Case {
    QString message, shown;
  } cases[] = {
      {"'abc' is not a valid integer value", "'abc' is not a valid integer value."},
      {"Floating point division by zero", "Floating point division by zero."},
      {"Cannot create file /x/7.bmp", "Cannot create file /x/7.bmp."},
      {QString::fromUtf8("Chyba při přípravě hlavičky!"), QString::fromUtf8("Chyba při přípravě hlavičky!")},
      {"Stream write error.", "Stream write error."},
      {"ends in a dash -", "ends in a dash -"},     // '-' sorts before '.'
      {"ends in a slash /", "ends in a slash /."},  // '/' sorts after '.'
      {"ends in a digit 7", "ends in a digit 7."},
      {QString::fromUtf8("včelstvo č"), QString::fromUtf8("včelstvo č.")},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(errorBoxText(c.message), c.shown) << c.message.toStdString();
}

TEST(ErrorGuard, ShowsWhatEscapesAHandlerAndDropsItsRest) {
  test_support::RecordedDialogs dialogs;
  ErrorGuard guard(dialogs);
  int reached = 0;

  EXPECT_TRUE(guard.run([&] { ++reached; }));
  EXPECT_TRUE(dialogs.errorBoxes.isEmpty());

  EXPECT_FALSE(guard.run([&] {
    throw Error("'abc' is not a valid integer value");
    ++reached;
  }));
  EXPECT_FALSE(guard.run([&] { throw std::runtime_error("Stream write error"); }));
  EXPECT_FALSE(guard.run([&] { throw 42; }));

  // The program goes on: the next handler runs normally.
  EXPECT_TRUE(guard.run([&] { ++reached; }));
  EXPECT_EQ(reached, 2);
  EXPECT_EQ(dialogs.errorBoxes,
            (QStringList{"'abc' is not a valid integer value.", "Stream write error.", "Unknown error."}));
}

TEST(ErrorGuard, AnErrorInsideTheBoxItselfDoesNotEscape) {
  test_support::RecordedDialogs dialogs;
  ErrorGuard guard(dialogs);
  dialogs.whileOpen = [] { throw Error("nested"); };
  EXPECT_FALSE(guard.run([] { throw Error("first"); }));
  EXPECT_EQ(dialogs.errorBoxes, QStringList{"first."});
}

}  // namespace
}  // namespace vorblin
