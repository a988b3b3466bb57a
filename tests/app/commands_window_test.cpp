// The user commands worked through the real main window: its buttons, menu
// items, scroll bar and rate box, then the window's state, its images, the
// device's calls and the files written. The command logic on its own (name
// rules, conversions, the BMP writer) is tested headless in tests/commands.
#include <gtest/gtest.h>
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/application.h"
#include "app/main_window.h"
#include "capture/capture.h"
#include "display/scales.h"
#include "platform/qt_dialogs.h"
#include "support/bmp_check.h"
#include "support/controls.h"
#include "support/events.h"
#include "support/export_names.h"
#include "support/fake_wave_in.h"
#include "support/offered_rates.h"
#include "support/recorded_dialogs.h"

namespace vorblin {
namespace {

using test_support::FakeWaveIn;
using test_support::RecordedDialogs;
using Op = FakeWaveIn::Op;

constexpr Colour kGrey = 0x808080;
// Grid columns inside the image, from the 250 Hz lines.
const std::vector<int>& kGrid44100 = test_support::offeredRate(44100).gridColumns;
const std::vector<int>& kGrid8000 = test_support::offeredRate(8000).gridColumns;

// The spectrogram as a clear draws it after the first tick: a white frame
// around a black image, grey grid columns inside the frame.
QImage clearedWithGrid(const std::vector<int>& grid) {
  QImage image(259, 229, QImage::Format_RGB32);
  image.fill(Qt::black);
  for (int x : grid)
    for (int y = 0; y < 229; ++y) image.setPixel(x, y, toQRgb(kGrey));
  for (int x = 0; x < 259; ++x) image.setPixel(x, 0, qRgb(255, 255, 255)), image.setPixel(x, 228, qRgb(255, 255, 255));
  for (int y = 0; y < 229; ++y) image.setPixel(0, y, qRgb(255, 255, 255)), image.setPixel(258, y, qRgb(255, 255, 255));
  return image;
}

// Restores the default locale when it goes.
class DefaultLocale {
 public:
  explicit DefaultLocale(const QLocale& locale) { QLocale::setDefault(locale); }
  ~DefaultLocale() { QLocale::setDefault(saved_); }

 private:
  QLocale saved_;
};

class CommandsWindow : public ::testing::Test {
 protected:
  FakeWaveIn device;
  RecordedDialogs dialogs;
  std::unique_ptr<TForm1> form;

  void SetUp() override { open(); }

  void open() {
    form.reset();
    form = std::make_unique<TForm1>(device, dialogs);
  }
  TForm1& w() { return *form; }
  template <class T = QWidget>
  T* control(const char* name) {
    return test_support::findControl<T>(*form, name);
  }
  QPushButton* button(const char* name) { return control<QPushButton>(name); }
  QAction* menuItem(const char* name) { return control<QAction>(name); }
  QComboBox* rateBox() { return control<QComboBox>("cmBoxRate"); }
  int count(Op op) const { return int(device.callsOf(op).size()); }
  std::uint32_t lastRate(Op op) const {
    const auto calls = device.callsOf(op);
    return calls.empty() ? 0 : calls.back().format.nSamplesPerSec;
  }
  QImage image() { return w().spectrogram().image().copy(); }

  // Ticks `rows` times, each with a different spectrum, as blocks arriving
  // between the ticks would leave it.
  void tick(int rows = 1) {
    for (int r = 0; r < rows; ++r) {
      ++ticks_;
      for (int k = 0; k < int(w().analysis().Magnitude.size()); ++k)
        w().analysis().Magnitude[k] = float((k * 37 + ticks_ * 101) % 700);
      w().Timer1Timer();
    }
  }
  void expectCaptions(const char* caption) {
    EXPECT_EQ(button("Button1")->text(), caption);
    EXPECT_EQ(menuItem("mnuPause")->text(), caption);
  }
  void stamp(std::optional<QString> answer) {
    dialogs.inputAnswers.push_back(std::move(answer));
    button("Button5")->click();
  }
  // Opens the rate box's list and clicks its entry `text`, as a user does,
  // after the event loop has run as it does between two inputs.
  void chooseFromList(const char* text) {
    QCoreApplication::sendPostedEvents();
    QComboBox* box = rateBox();
    form->show();
    box->showPopup();
    QAbstractItemView* list = box->view();
    ASSERT_TRUE(list->isVisible());
    const QPoint at = list->visualRect(box->model()->index(box->findText(text), 0)).center();
    QMouseEvent press(QEvent::MouseButtonPress, at, list->viewport()->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, at, list->viewport()->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(list->viewport(), &press);
    QApplication::sendEvent(list->viewport(), &release);
    ASSERT_EQ(box->currentText(), text);
  }

 private:
  int ticks_ = 0;
};

TEST_F(CommandsWindow, ResetWhileStoppedBlanksTheImageAndResumingWithTheMenuStartsAtRowZero) {
  tick(5);
  stamp(QStringLiteral("7"));
  button("Button1")->click();
  EXPECT_TRUE(w().paused());
  expectCaptions("&Start");
  const std::size_t deviceCalls = device.calls.size();

  // Reset enables the timer, which is enabled already: its period runs on.
  ASSERT_TRUE(test_support::waitUntil([&] { return w().timer().remainingTime() < 20; }, 5000));
  const int remaining = w().timer().remainingTime();
  button("Button2")->click();
  EXPECT_LE(w().timer().remainingTime(), remaining);
  EXPECT_EQ(w().timer().interval(), 23u);
  EXPECT_TRUE(w().timer().ticking());

  // Black inside the white frame of the cursor pen, the grid, no cursor line,
  // no label; the state around it untouched.
  EXPECT_EQ(image(), clearedWithGrid(kGrid44100));
  EXPECT_EQ(w().writeRow(), 0);
  EXPECT_TRUE(w().paused());
  expectCaptions("&Start");
  EXPECT_EQ(w().colonyLabel(), "7");
  EXPECT_EQ(device.calls.size(), deviceCalls);
  EXPECT_TRUE(w().capture().isOpen());

  // Nothing is painted while stopped.
  const QImage blank = image();
  tick(3);
  EXPECT_EQ(image(), blank);
  EXPECT_EQ(w().writeRow(), 0);

  // Resumed from the menu: the next tick paints row 0, the cursor goes to row 1.
  menuItem("mnuPause")->trigger();
  EXPECT_FALSE(w().paused());
  expectCaptions("&Stop");
  tick();
  EXPECT_EQ(w().writeRow(), 1);
  EXPECT_NE(image().copy(1, 0, 257, 1), blank.copy(1, 0, 257, 1));
  for (int x = 0; x < 259; ++x) ASSERT_EQ(w().spectrogram().pixel(x, 1), kWhite) << x;
  EXPECT_EQ(image().copy(1, 2, 257, 226), blank.copy(1, 2, 257, 226));
  EXPECT_TRUE(dialogs.errorBoxes.isEmpty());
}

TEST_F(CommandsWindow, SensitivityFollowsTheScrollBarAndItsLabelTheLocale) {
  const struct {
    const char* locale;
    const char* low;   // position 1
    const char* step;  // one arrow step up
    const char* page;  // one page up from there
    const char* high;  // position 200
  } locales[] = {{"cs_CZ", "0,1", "0,2", "1,2", "20,0"}, {"en_US", "0.1", "0.2", "1.2", "20.0"}};
  for (const auto& l : locales) {
    SCOPED_TRACE(l.locale);
    DefaultLocale locale{QLocale(QString::fromLatin1(l.locale))};
    open();
    auto* scroll = control<QScrollBar>("scrBarAmp");
    auto* amp = control<QLabel>("lbAmp");
    // The designed caption until the first change, whatever the locale.
    EXPECT_EQ(amp->text(), "0,5");
    EXPECT_EQ(w().sensitivity(), 0.5f);

    const struct {
      QAbstractSlider::SliderAction action;
      float sensitivity;
      const char* caption;
    } moves[] = {{QAbstractSlider::SliderToMinimum, 0.1f, l.low},
                 {QAbstractSlider::SliderSingleStepAdd, 0.2f, l.step},
                 {QAbstractSlider::SliderPageStepAdd, 1.2f, l.page},
                 {QAbstractSlider::SliderToMaximum, 20.0f, l.high}};
    for (const auto& m : moves) {
      scroll->triggerAction(m.action);
      EXPECT_EQ(w().sensitivity(), m.sensitivity) << m.caption;
      EXPECT_EQ(amp->text(), m.caption);
      EXPECT_EQ(amp->geometry().right(), 418) << m.caption;  // right-aligned
    }
    // The tick scales by the number, not by the label's text: 256 x 20 is
    // beyond the top level.
    w().analysis().Magnitude[0] = 256.0f;
    w().Timer1Timer();
    EXPECT_EQ(w().spectrogram().pixel(1, 0), w().colourTable()[255]);
  }
  EXPECT_TRUE(dialogs.errorBoxes.isEmpty());
}

TEST_F(CommandsWindow, Choosing8000FromTheListRestartsEverythingButTheUsersSettings) {
  tick(4);
  button("Button1")->click();
  stamp(QStringLiteral("7"));
  control<QScrollBar>("scrBarAmp")->setValue(30);
  dialogs.saveAnswers.push_back(std::nullopt);
  button("Button3")->click();  // the dialog now proposes "7"
  const int closes = count(Op::Close);

  chooseFromList("8000");

  // The device closed once and reopened at 8000 Hz with the first block queued.
  EXPECT_EQ(count(Op::Close), closes + 1);
  EXPECT_EQ(lastRate(Op::Open), 8000u);
  EXPECT_EQ(device.queued(), (std::vector<const WaveHeader*>{w().capture().header(BlockId::A)}));
  EXPECT_TRUE(device.running());
  EXPECT_EQ(w().sampleRate(), 8000u);
  EXPECT_EQ(w().timer().interval(), 128u);

  // Cleared (the label with it), the grid and the scales for 8000 Hz.
  EXPECT_EQ(w().writeRow(), 0);
  EXPECT_EQ(image(), clearedWithGrid(kGrid8000));
  Surface frequencies(kFrequencyScaleWidth, kFrequencyScaleHeight), times(kTimeScaleWidth, 229);
  DrawFrequencyScale(frequencies, 8000);
  DrawTimeScale(times, 8000);
  EXPECT_EQ(w().frequencyScale().image(), frequencies.image());
  EXPECT_EQ(w().timeScale().image(), times.image());

  // The user's settings stay, and a stopped spectrogram stays stopped.
  EXPECT_TRUE(w().paused());
  expectCaptions("&Start");
  EXPECT_EQ(w().sensitivity(), 3.0f);
  EXPECT_EQ(w().colonyLabel(), "7");
  dialogs.saveAnswers.push_back(std::nullopt);
  menuItem("mnuExport")->trigger();
  EXPECT_EQ(dialogs.saves.back().fileName, "7");
  tick(2);
  EXPECT_EQ(image(), clearedWithGrid(kGrid8000));
  EXPECT_TRUE(dialogs.errorBoxes.isEmpty());
  EXPECT_TRUE(dialogs.messageBoxes.empty());
}

// Every choice from the list runs the rate change exactly once: a choice of
// the rate the box already shows (its text stays), and a choice that changes
// the text (the text's change and the choice are one change).
TEST_F(CommandsWindow, EveryChoiceFromTheListRunsTheRateChangeOnce) {
  const struct {
    const char* typed;  // typed into the box before the choice; nullptr: nothing
    const char* chosen;
    std::uint32_t rate;
  } choices[] = {{nullptr, "44100", 44100},   // as at start: typed text, no entry selected
                 {nullptr, "44100", 44100},   // the entry already selected
                 {nullptr, "8000", 8000},     // the text changes
                 {"4410", "44100", 44100},    // from a typed partial rate
                 {"22050", "22050", 22050}};  // typed in full, then chosen
  for (const auto& c : choices) {
    SCOPED_TRACE(std::string(c.typed ? c.typed : "-") + " then " + c.chosen);
    if (c.typed) rateBox()->setEditText(QString::fromLatin1(c.typed));
    tick(3);
    stamp(QStringLiteral("7"));
    const int closes = count(Op::Close), opens = count(Op::Open);
    chooseFromList(c.chosen);
    EXPECT_EQ(count(Op::Close), closes + 1);
    EXPECT_EQ(count(Op::Open), opens + 1);
    EXPECT_EQ(lastRate(Op::Open), c.rate);
    EXPECT_EQ(w().sampleRate(), c.rate);
    EXPECT_EQ(device.queued(), (std::vector<const WaveHeader*>{w().capture().header(BlockId::A)}));
    // Cleared, the label with it.
    EXPECT_EQ(w().writeRow(), 0);
    EXPECT_EQ(image().copy(0, 200, 259, 28), image().copy(0, 100, 259, 28));
  }
  // The arrow key chooses the next entry of the list: one change too.
  QCoreApplication::sendPostedEvents();
  const int closes = count(Op::Close);
  QTest::keyClick(rateBox(), Qt::Key_Down);
  EXPECT_EQ(rateBox()->currentText(), "16000");
  EXPECT_EQ(count(Op::Close), closes + 1);
  EXPECT_EQ(lastRate(Op::Open), 16000u);
  EXPECT_TRUE(dialogs.errorBoxes.isEmpty());
}

// The rate changes while the device holds the second block: the reopened
// capture starts again with the first one.
TEST_F(CommandsWindow, RateChangeWhileTheSecondBlockIsQueuedQueuesTheFirst) {
  ASSERT_TRUE(device.completeFront(Sample(1000)));
  w().capture().deliverNotices();
  ASSERT_EQ(device.queued(), (std::vector<const WaveHeader*>{w().capture().header(BlockId::B)}));
  ASSERT_TRUE(w().analysis().FillingB);

  rateBox()->setEditText("8000");
  EXPECT_EQ(lastRate(Op::Open), 8000u);
  EXPECT_FALSE(w().analysis().FillingB);
  EXPECT_EQ(device.queued(), (std::vector<const WaveHeader*>{w().capture().header(BlockId::A)}));
  EXPECT_TRUE(device.running());
  EXPECT_TRUE(dialogs.errorBoxes.isEmpty());
}

// A rate change whose reopen fails: the boxes of the failed open in their
// order, and then no spectrogram row at all while no capture records, also
// not from the last spectrum (which would be drawn on the new rate's scale);
// the oscillogram and the spectrum stand still. A later rate that the device
// accepts records and paints again.
TEST_F(CommandsWindow, AFailedReopenAtARateChangePaintsNoRowsUntilACaptureRecords) {
  tick(2);
  ASSERT_EQ(w().writeRow(), 2);
  device.acceptsFormat = [](const PcmWaveFormat& f) { return f.nSamplesPerSec != 22050; };
  device.failWith(Op::Open, kMMSysErrError);
  rateBox()->setEditText("22050");
  EXPECT_EQ(dialogs.messageTexts(), (QStringList{kFormatRefused, kOpenFailed, kPrepareFailed, kPrepareFailed}));
  ASSERT_TRUE(w().capture().handle().isNone());
  EXPECT_EQ(w().writeRow(), 0);
  w().Timer1Timer();
  const QImage spectrogram = image();
  const QImage scope = w().scopePanel().image().copy();
  const QImage spectrum = w().spectrumPanel().image().copy();
  for (int i = 0; i < 20; ++i) w().Timer1Timer();
  EXPECT_EQ(w().writeRow(), 0) << "rows were painted without a block";
  EXPECT_EQ(image(), spectrogram);
  EXPECT_EQ(w().scopePanel().image(), scope);
  EXPECT_EQ(w().spectrumPanel().image(), spectrum);

  device.failWith(Op::Open, 0);
  dialogs.messageBoxes.clear();
  rateBox()->setEditText("16000");
  EXPECT_TRUE(dialogs.messageBoxes.empty());
  ASSERT_FALSE(w().capture().handle().isNone());
  ASSERT_TRUE(device.completeFront(Sample{500}));
  w().capture().deliverNotices();
  w().Timer1Timer();
  EXPECT_EQ(w().writeRow(), 1);
}

TEST_F(CommandsWindow, RateTextThatIsNotANumberLeavesTheCaptureClosedUntilAValidRate) {
  tick(3);
  const QImage before = image();
  const QImage scale = w().frequencyScale().image().copy();
  const int closes = count(Op::Close);
  const int opens = count(Op::Open);

  rateBox()->setEditText("abc");
  EXPECT_EQ(dialogs.errorBoxes, QStringList{"'abc' is not a valid integer value."});
  EXPECT_FALSE(w().capture().isOpen());
  EXPECT_FALSE(device.running());
  EXPECT_EQ(count(Op::Close), closes + 1);
  EXPECT_EQ(count(Op::Open), opens);
  EXPECT_EQ(w().sampleRate(), 44100u);
  EXPECT_EQ(w().timer().interval(), 23u);
  EXPECT_EQ(image(), before);
  EXPECT_EQ(w().frequencyScale().image(), scale);
  EXPECT_EQ(w().writeRow(), 3);
  // The capture is closed: the tick paints no row from the last magnitudes.
  tick();
  EXPECT_EQ(w().writeRow(), 3);
  EXPECT_EQ(image(), before);

  // A negative number wraps to a huge rate: the device refuses it and the
  // interval rounds to 0, which stops the ticks.
  device.acceptsFormat = [](const PcmWaveFormat& f) { return f.nSamplesPerSec <= 192000; };
  rateBox()->setEditText("-8000");
  EXPECT_EQ(w().sampleRate(), 4294959296u);
  EXPECT_EQ(w().timer().interval(), 0u);
  EXPECT_FALSE(w().timer().ticking());
  ASSERT_FALSE(dialogs.messageBoxes.empty());
  EXPECT_EQ(dialogs.messageBoxes.front().text, kFormatRefused);
  EXPECT_EQ(dialogs.errorBoxes.size(), 1);

  // A valid rate recovers.
  dialogs.messageBoxes.clear();
  rateBox()->setEditText("22050");
  EXPECT_TRUE(w().capture().isOpen());
  EXPECT_TRUE(device.running());
  EXPECT_EQ(lastRate(Op::Open), 22050u);
  EXPECT_EQ(w().sampleRate(), 22050u);
  EXPECT_EQ(w().timer().interval(), 46u);
  EXPECT_TRUE(w().timer().ticking());
  EXPECT_TRUE(dialogs.messageBoxes.empty());
  EXPECT_EQ(dialogs.errorBoxes.size(), 1);
}

TEST_F(CommandsWindow, EveryKeystrokeInTheRateBoxIsARateChange) {
  // The device takes only usual rates, so the partial numbers are refused.
  device.acceptsFormat = [](const PcmWaveFormat& f) { return f.nSamplesPerSec >= 6000; };
  QLineEdit* edit = rateBox()->lineEdit();
  edit->selectAll();
  const struct {
    Qt::Key key;
    std::uint32_t rate;
    std::uint32_t interval;
    bool refused;
  } keys[] = {{Qt::Key_8, 8, 128000, true},
              {Qt::Key_0, 80, 12800, true},
              {Qt::Key_0, 800, 1280, true},
              {Qt::Key_0, 8000, 128, false},
              {Qt::Key_Backspace, 800, 1280, true}};
  for (const auto& k : keys) {
    const int closes = count(Op::Close);
    dialogs.messageBoxes.clear();
    QTest::keyClick(edit, k.key);
    SCOPED_TRACE(edit->text().toStdString());
    EXPECT_EQ(QString::number(k.rate), edit->text());
    EXPECT_EQ(count(Op::Close), closes + 1);
    EXPECT_EQ(lastRate(Op::QueryFormat), k.rate);
    EXPECT_EQ(w().sampleRate(), k.rate);
    EXPECT_EQ(w().timer().interval(), k.interval);
    EXPECT_EQ(w().writeRow(), 0);
    // A refused rate brings up the capture's boxes; the sequence goes on.
    EXPECT_EQ(!dialogs.messageBoxes.empty() && dialogs.messageBoxes.front().text == kFormatRefused, k.refused);
    EXPECT_EQ(w().colourTable()[255], 0x2020FFu);
  }
  EXPECT_TRUE(dialogs.errorBoxes.isEmpty());

  // Deleting everything leaves an empty text, which is not a number.
  edit->selectAll();
  QTest::keyClick(edit, Qt::Key_Backspace);
  EXPECT_EQ(dialogs.errorBoxes, QStringList{"'' is not a valid integer value."});
  EXPECT_FALSE(w().capture().isOpen());
  EXPECT_EQ(w().sampleRate(), 800u);
}

TEST_F(CommandsWindow, ColonyLabelIsStampedAsConfirmedOrAsOneWhenCancelled) {
  const Colour fill = 0x345678;
  const struct {
    std::optional<QString> answer;
    const char* label;
    bool ink;  // white text in the cell
  } cases[] = {{QStringLiteral("1234567"), "1234567", true},
               {std::nullopt, "1", true},
               {QString(), "", false}};  // only the blanks: a black strip
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (int y = 210; y < 229; ++y)
      for (int x = 150; x < 259; ++x) w().spectrogram().setPixel(x, y, fill);
    stamp(c.answer);
    EXPECT_EQ(w().colonyLabel(), QString::fromUtf8(c.label));
    // The box starts from "1" every time.
    EXPECT_EQ(dialogs.prompts.back().defaultText, "1");
    EXPECT_EQ(dialogs.prompts.back().caption, QString::fromUtf8("Zadej číslo včelstva"));

    // The cell, rows 215 to 227 from column 159 to the right edge, holds only
    // white text on black: nothing of the fill or of a longer earlier label.
    int white = 0, rightmostWhite = -1;
    for (int y = 215; y <= 227; ++y)
      for (int x = 159; x < 259; ++x) {
        const Colour p = w().spectrogram().pixel(x, y);
        ASSERT_TRUE(p == kBlack || p == kWhite) << x << "," << y;
        if (p == kWhite) ++white, rightmostWhite = std::max(rightmostWhite, x);
      }
    EXPECT_EQ(white > 0, c.ink);
    EXPECT_LT(rightmostWhite, 159 + w().spectrogram().textWidth(QString::fromUtf8(c.label)) + 1);
    // Around the cell the image is as it was.
    for (int x = 150; x < 259; ++x) {
      EXPECT_EQ(w().spectrogram().pixel(x, 214), fill) << x;
      EXPECT_EQ(w().spectrogram().pixel(x, 228), fill) << x;
    }
    EXPECT_EQ(w().spectrogram().pixel(158, 220), fill);
  }
  EXPECT_TRUE(dialogs.errorBoxes.isEmpty());
}

// Alt and the underlined letter: the buttons "&Stop", "&Export " and "&Konec"
// share their letters with the menu items "&Stop", "&Export" and "&Konec".
// Every press runs the command once.
TEST_F(CommandsWindow, EachPressOfAnAccessKeyRunsItsCommandOnce) {
  form->show();
  QApplication::setActiveWindow(form.get());
  ASSERT_EQ(QApplication::activeWindow(), form.get());
  auto press = [this](Qt::Key key) {
    QWidget* focus = QApplication::focusWidget() ? QApplication::focusWidget() : form.get();
    QTest::keyClick(focus, key, Qt::AltModifier);
    // A button pressed by its key stays down and clicks 100 ms later.
    ASSERT_TRUE(test_support::runEventsUntil(
        [this] {
          for (const QPushButton* b : form->findChildren<QPushButton*>())
            if (b->isDown()) return false;
          return true;
        },
        5000));
  };
  for (int n = 1; n <= 2; ++n) {
    press(Qt::Key_S);
    EXPECT_EQ(w().paused(), n % 2 == 1) << "press " << n;
    press(Qt::Key_E);
    EXPECT_EQ(dialogs.saves.size(), std::size_t(n)) << "press " << n;
  }
  // Reset has its key alone. The timer ticks while the key is handled, so
  // look where the ticks cannot have reached since.
  tick(150);
  press(Qt::Key_R);
  EXPECT_EQ(image().copy(0, 120, 259, 60), clearedWithGrid(kGrid44100).copy(0, 120, 259, 60));
  press(Qt::Key_K);
  EXPECT_FALSE(w().isVisible());
  EXPECT_FALSE(w().capture().isOpen());
  EXPECT_TRUE(dialogs.errorBoxes.isEmpty());
}

// Export into a temporary folder.
class ExportWindow : public CommandsWindow {
 protected:
  QTemporaryDir dir;

  QString path(const char* name) const { return dir.filePath(QString::fromUtf8(name)); }
  QStringList filesIn(const char* sub = "") const {
    QStringList names = QDir(path(sub)).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    return names;
  }
  static QByteArray contents(const QString& file) {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  static void write(const QString& file, const QByteArray& bytes) {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }

  void SetUp() override {
    CommandsWindow::SetUp();
    ASSERT_TRUE(dir.isValid());
    tick(20);
    stamp(QStringLiteral("7"));
  }
};

TEST_F(ExportWindow, NamesFromTheDialogAndTheFilesWritten) {
  ASSERT_TRUE(QDir(dir.path()).mkdir("x.bmp"));
  // Ticks go on while the dialog is open: the file holds the image as it is
  // when the dialog closes.
  dialogs.whileOpen = [this] { tick(); };
  // The first through the button, which proposes the label; the others
  // through the menu.
  QString proposal = w().colonyLabel();
  bool first = true;
  for (const test_support::ExportName& c : test_support::exportNames()) {
    SCOPED_TRACE(c.chosen);
    dialogs.saveAnswers.push_back(path(c.chosen));
    if (std::exchange(first, false)) button("Button3")->click();
    else menuItem("mnuExport")->trigger();
    EXPECT_EQ(dialogs.saves.back().fileName, proposal);
    EXPECT_EQ(dialogs.saves.back().filterName, "Bitmap file");
    EXPECT_EQ(dialogs.saves.back().pattern, "*.bmp");
    EXPECT_EQ(test_support::readBmp24(path(c.written), 259, 229), w().spectrogram().image());
    // The menu proposes the path the dialog returned, without an added ".bmp".
    proposal = path(c.chosen);
  }
  EXPECT_EQ(filesIn(), test_support::exportNamesFolder());
  EXPECT_EQ(filesIn("x.bmp"), test_support::exportNamesSubfolder());
  EXPECT_EQ(w().writeRow(), 20 + int(test_support::exportNames().size()));  // one row per dialog
  EXPECT_TRUE(dialogs.errorBoxes.isEmpty());
  EXPECT_TRUE(dialogs.messageBoxes.empty());
}

TEST_F(ExportWindow, CancelledFromEitherTriggerWritesAndReplacesNothing) {
  write(path("7.bmp"), "old");
  dialogs.saveAnswers = {std::nullopt, std::nullopt, QString()};
  button("Button3")->click();
  menuItem("mnuExport")->trigger();
  menuItem("mnuExport")->trigger();  // confirmed without a name
  ASSERT_EQ(dialogs.saves.size(), 3u);
  // The cancelled button still left the label as the dialog's name.
  EXPECT_EQ(dialogs.saves[1].fileName, "7");
  EXPECT_EQ(filesIn(), QStringList{"7.bmp"});
  EXPECT_EQ(contents(path("7.bmp")), "old");
  EXPECT_TRUE(dialogs.errorBoxes.isEmpty());
}

TEST_F(ExportWindow, FailuresGoToTheErrorBoxAndChangeNothingElse) {
  ASSERT_TRUE(QDir(dir.path()).mkdir("folder.bmp"));
  const bool haveFull = QFile::exists("/dev/full");
  if (haveFull) {
    ASSERT_TRUE(QFile::link("/dev/full", path("full.bmp")));
  }
  const struct {
    const char* chosen;
    QString error;
  } cases[] = {
      {"missing/7", "Cannot create file " + path("missing/7.bmp") + "."},
      {"folder.bmp", "Cannot create file " + path("folder.bmp") + "."},  // a folder of that name
      {"full.bmp", "Stream write error."},                               // the disk fills up
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen);
    if (!haveFull && QString(c.chosen) == "full.bmp") continue;
    const QImage before = image();
    const std::size_t deviceCalls = device.calls.size();
    dialogs.errorBoxes.clear();
    dialogs.saveAnswers.push_back(path(c.chosen));
    menuItem("mnuExport")->trigger();
    EXPECT_EQ(dialogs.errorBoxes, QStringList{c.error});
    EXPECT_EQ(image(), before);
    EXPECT_EQ(w().writeRow(), 20);
    EXPECT_EQ(w().colonyLabel(), "7");
    EXPECT_FALSE(w().paused());
    EXPECT_EQ(w().sensitivity(), 0.5f);
    EXPECT_EQ(w().sampleRate(), 44100u);
    EXPECT_TRUE(w().capture().isOpen());
    EXPECT_EQ(device.calls.size(), deviceCalls);
  }
  EXPECT_EQ(filesIn(), haveFull ? (QStringList{"folder.bmp", "full.bmp"}) : QStringList{"folder.bmp"});
  EXPECT_TRUE(filesIn("folder.bmp").isEmpty());
  // The dialog keeps the last path it returned.
  dialogs.saveAnswers.push_back(std::nullopt);
  menuItem("mnuExport")->trigger();
  EXPECT_EQ(dialogs.saves.back().fileName, path(haveFull ? "full.bmp" : "folder.bmp"));
  EXPECT_TRUE(dialogs.messageBoxes.empty());
}

// The real save dialog, answered from inside its own event loop: what it
// proposes, and in which folder it opens.
class RealSaveDialog : public ::testing::Test {
 protected:
  QTemporaryDir home;
  QByteArray savedHome = qgetenv("HOME"), savedConfig = qgetenv("XDG_CONFIG_HOME");
  FakeWaveIn device;
  QtDialogs dialogs{QString::fromLatin1(kApplicationTitle)};
  std::unique_ptr<TForm1> form;

  void SetUp() override {
    ASSERT_TRUE(home.isValid());
    // A home of our own, with no user-dirs file: Pictures is ~/Pictures.
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(QStringLiteral("config"))));
    form = std::make_unique<TForm1>(device, dialogs);
    dialogs.setOwner(form.get());
  }
  void TearDown() override {
    form.reset();
    qputenv("HOME", savedHome);
    if (savedConfig.isNull()) qunsetenv("XDG_CONFIG_HOME");
    else qputenv("XDG_CONFIG_HOME", savedConfig);
  }
  QString folder(const char* name) {
    const QString path = home.filePath(QString::fromLatin1(name));
    EXPECT_TRUE(QDir().mkpath(path));
    return path;
  }

  // Stamps `label` through the real input box.
  void stamp(const QString& label) {
    QTimer::singleShot(0, [label] {
      QWidget* box = QApplication::activeModalWidget();
      ASSERT_NE(box, nullptr);
      box->findChild<QLineEdit*>(QStringLiteral("field"))->setText(label);
      static_cast<QDialog*>(box)->accept();
    });
    form->findChild<QPushButton*>(QStringLiteral("Button5"))->click();
  }

  struct Seen {
    QString folder, name;
  };
  // Runs `trigger`; when the save dialog is open, records the folder it shows
  // and the name in its name field, then confirms `answer` in `answerFolder`
  // (an empty answer cancels).
  Seen save(const std::function<void()>& trigger, const QString& answerFolder = QString(),
            const QString& answer = QString()) {
    Seen seen;
    QTimer::singleShot(0, [&] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      ASSERT_NE(dialog, nullptr);
      seen.folder = dialog->directory().absolutePath();
      auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
      ASSERT_NE(name, nullptr);
      seen.name = name->text();
      if (answer.isEmpty()) {
        static_cast<QDialog*>(dialog)->reject();
        return;
      }
      dialog->setDirectory(answerFolder);
      dialog->selectFile(answer);
      static_cast<QDialog*>(dialog)->accept();
    });
    trigger();
    return seen;
  }
  void button() { form->findChild<QPushButton*>(QStringLiteral("Button3"))->click(); }
  void menu() { form->findChild<QAction*>(QStringLiteral("mnuExport"))->trigger(); }
};

TEST_F(RealSaveDialog, ProposesTheLabelFromTheButtonAndTheLastPathFromTheMenu) {
  const QString pictures = folder("Pictures"), data = folder("data");
  stamp(QStringLiteral("7"));

  // The button: the label, first in the Pictures folder.
  Seen seen = save([this] { button(); }, pictures, QStringLiteral("7"));
  EXPECT_EQ(seen.folder, pictures);
  EXPECT_EQ(seen.name, "7");
  EXPECT_TRUE(QFile::exists(pictures + "/7.bmp"));

  // The menu: the full path the dialog returned; the user moves on to another folder.
  seen = save([this] { menu(); }, data, QStringLiteral("hive 7"));
  EXPECT_EQ(seen.folder, pictures);
  EXPECT_EQ(seen.name, "7");
  EXPECT_TRUE(QFile::exists(data + "/hive 7.bmp"));
  seen = save([this] { menu(); });
  EXPECT_EQ(seen.folder, data);
  EXPECT_EQ(seen.name, "hive 7");

  // The button again, with a new label: in the folder of the last export.
  stamp(QStringLiteral("8"));
  seen = save([this] { button(); });
  EXPECT_EQ(seen.folder, data);
  EXPECT_EQ(seen.name, "8");
}

TEST_F(RealSaveDialog, OpensInTheHomeFolderWhenThereIsNoPicturesFolder) {
  stamp(QStringLiteral("7"));
  const Seen seen = save([this] { button(); });
  EXPECT_EQ(seen.folder, QDir(home.path()).absolutePath());
  EXPECT_EQ(seen.name, "7");
  // Cancelled: the next dialog still opens there.
  EXPECT_EQ(save([this] { menu(); }).folder, QDir(home.path()).absolutePath());
}

}  // namespace
}  // namespace vorblin
