// The main window: its start-up sequence, refresh tick, error handling,
// shut-down, the About window's roads and the designed controls.
#include <gtest/gtest.h>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPushButton>
#include <QRegion>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>

#include "app/about.h"
#include "app/main_window.h"
#include "app/views.h"
#include "commands/conversions.h"
#include "support/controls.h"
#include "support/events.h"
#include "support/fake_wave_in.h"
#include "support/offered_rates.h"
#include "support/recorded_dialogs.h"

namespace vorblin {
namespace {

using test_support::FakeWaveIn;
using test_support::RecordedDialogs;

class MainWindow : public ::testing::Test {
 protected:
  FakeWaveIn device;
  RecordedDialogs dialogs;
  std::unique_ptr<TForm1> form;

  TForm1& open(const QString& rate = QStringLiteral("44100")) {
    form = std::make_unique<TForm1>(device, dialogs, nullptr, rate);
    return *form;
  }
  template <class T = QWidget>
  T* control(const char* name) {
    return test_support::findControl<T>(*form, name);
  }
  QAction* menuItem(const char* name) { return control<QAction>(name); }
  int closeCount() const { return int(device.callsOf(FakeWaveIn::Op::Close).size()); }
  std::uint32_t openedRate() const {
    const auto opens = device.callsOf(FakeWaveIn::Op::Open);
    return opens.empty() ? 0 : opens.back().format.nSamplesPerSec;
  }
  void setRate(const QString& text) { control<QComboBox>("cmBoxRate")->setEditText(text); }
};

TEST_F(MainWindow, StartUpPreparesCaptureAndEveryDisplay) {
  TForm1& w = open();
  EXPECT_EQ(w.sampleRate(), 44100u);
  EXPECT_EQ(w.timer().interval(), 23u);
  EXPECT_TRUE(w.timer().ticking());
  EXPECT_EQ(w.writeRow(), 0);
  EXPECT_FALSE(w.paused());
  EXPECT_EQ(w.sensitivity(), 0.5f);
  EXPECT_TRUE(w.colonyLabel().isEmpty());
  EXPECT_TRUE(dialogs.errorBoxes.isEmpty());
  EXPECT_TRUE(dialogs.messageBoxes.empty());

  // Capture open at the rate, one block (the first) queued.
  EXPECT_TRUE(w.capture().isOpen());
  EXPECT_EQ(openedRate(), 44100u);
  EXPECT_EQ(device.queued(), (std::vector<const WaveHeader*>{w.capture().header(BlockId::A)}));
  EXPECT_TRUE(device.running());

  // Spectrogram cleared black with grey grid lines (column 12 at 44100 Hz).
  EXPECT_EQ(w.spectrogram().pixel(13, 100), kBlack);
  EXPECT_EQ(w.spectrogram().pixel(12, 100), 0x808080u);
  EXPECT_EQ(w.spectrogram().pixel(0, 0), 0x808080u);
  // Time scale: a tick every 43.066 rows; frequency scale: tick 0 at x = 8.
  EXPECT_EQ(w.timeScale().height(), 229);
  EXPECT_EQ(w.timeScale().pixel(5, 43), kBlack);
  EXPECT_EQ(w.timeScale().pixel(5, 44), kWhite);
  EXPECT_EQ(w.frequencyScale().pixel(8, 0), kBlack);
  // Colour bar and the table read back from it.
  EXPECT_EQ(w.colourBar().pixel(1, 0), 0x2020FFu);
  EXPECT_EQ(w.colourTable()[255], 0x2020FFu);
  EXPECT_EQ(w.colourTable()[7], 0xB51A1Au);
  EXPECT_EQ(w.colourTable()[0], kOutside);
}

TEST_F(MainWindow, TimerIntervalFollowsTheRate) {
  open();
  // The offered rates, the edge cases, and back to ticking after interval 0.
  std::vector<test_support::RateInterval> cases;
  for (const auto& r : test_support::offeredRates()) cases.push_back({r.rate, r.timerInterval});
  for (const auto& c : test_support::intervalEdgeCases()) cases.push_back(c);
  cases.push_back({8000, test_support::offeredRate(8000).timerInterval});
  for (const auto& c : cases) {
    setRate(QString::number(c.rate));
    EXPECT_EQ(form->timer().interval(), c.interval) << c.rate;
    EXPECT_EQ(form->timer().ticking(), c.interval > 0) << c.rate;
    EXPECT_EQ(form->sampleRate(), c.rate) << c.rate;
  }
  EXPECT_TRUE(dialogs.errorBoxes.isEmpty());
}

TEST_F(MainWindow, TickDrawsPanelsAlwaysAndASpectrogramRowOnlyWhenRunning) {
  TForm1& w = open();
  w.analysis().Magnitude[22] = 256.0f;  // bin 23: columns 45 and 46
  w.scopePanel().setPixel(1, 0, kWhite);
  w.Timer1Timer();
  // 256 x 0.5 is level 199.
  EXPECT_EQ(w.spectrogram().pixel(45, 0), w.colourTable()[199]);
  EXPECT_EQ(w.spectrogram().pixel(44, 0), kBlack);
  EXPECT_EQ(w.writeRow(), 1);
  EXPECT_EQ(w.spectrogram().pixel(100, 1), kWhite);    // the cursor line
  EXPECT_EQ(w.scopePanel().pixel(1, 0), kGreen);       // wiped...
  EXPECT_EQ(w.scopePanel().pixel(1, 50), kBlack);      // ...and the silent trace
  EXPECT_EQ(w.spectrumPanel().pixel(46, 84), kBlack);  // the bar of bin 23

  control<QPushButton>("Button1")->click();
  ASSERT_TRUE(w.paused());
  const QImage before = w.spectrogram().image().copy();
  w.scopePanel().setPixel(1, 0, kWhite);
  w.analysis().Magnitude[22] = 0.0f;
  w.Timer1Timer();
  w.Timer1Timer();
  EXPECT_EQ(w.writeRow(), 1);
  EXPECT_EQ(w.spectrogram().image(), before);
  EXPECT_EQ(w.scopePanel().pixel(1, 0), kGreen);
  EXPECT_EQ(w.spectrumPanel().pixel(46, 84), w.spectrumPanel().pixel(46, 0));  // bar gone

  menuItem("mnuPause")->trigger();
  EXPECT_FALSE(w.paused());
  w.Timer1Timer();
  EXPECT_EQ(w.writeRow(), 2);
}

TEST_F(MainWindow, TheTimerDrivesTheTick) {
  TForm1& w = open();
  EXPECT_TRUE(test_support::runEventsUntil([&] { return w.writeRow() >= 3; }, 10000));
  EXPECT_GE(w.writeRow(), 3);
}

// The block notices wait for the tick, which handles them before it draws:
// the first row already shows the block that came back before it.
TEST_F(MainWindow, TheTickHandlesTheBlocksThatCameBackBeforeItDraws) {
  TForm1& w = open();
  std::vector<Sample> tone(kBlockSamples);
  for (int n = 0; n < kBlockSamples; ++n) tone[n] = n % 44 < 22 ? 20000 : -20000;  // bin 23
  ASSERT_TRUE(device.completeFront(tone));
  QCoreApplication::sendPostedEvents();
  EXPECT_FALSE(w.analysis().FillingB) << "the notice alone woke the thread";
  ASSERT_TRUE(test_support::runEventsUntil([&] { return w.writeRow() >= 1; }, 10000));
  EXPECT_TRUE(w.analysis().FillingB);
  EXPECT_EQ(device.queued(), (std::vector<const WaveHeader*>{w.capture().header(BlockId::B)}));
  EXPECT_NE(w.spectrogram().pixel(45, 0), w.spectrogram().pixel(45, 5)) << "the first row is not the tone's";
}

TEST_F(MainWindow, PauseCaptionsFollowEitherTrigger) {
  open();
  auto* button = control<QPushButton>("Button1");
  QAction* item = menuItem("mnuPause");
  button->click();
  EXPECT_EQ(button->text(), "&Start");
  EXPECT_EQ(item->text(), "&Start");
  item->trigger();
  EXPECT_EQ(button->text(), "&Stop");
  EXPECT_EQ(item->text(), "&Stop");
  EXPECT_FALSE(form->paused());
}

TEST_F(MainWindow, RateTextThatIsNotANumberAtCreationIsReportedAndTheWindowStillOpens) {
  TForm1& w = open("abc");
  EXPECT_EQ(dialogs.errorBoxes, QStringList{"'abc' is not a valid integer value."});
  // The sequence stopped at the rate: nothing after it ran.
  EXPECT_EQ(w.timer().interval(), 50u);
  EXPECT_FALSE(w.capture().isOpen());
  EXPECT_EQ(w.colourBar().pixel(1, 0), kWhite);
  // The window is complete and works: a valid rate runs the whole sequence.
  w.show();
  EXPECT_TRUE(w.isVisible());
  setRate("8000");
  EXPECT_EQ(w.timer().interval(), 128u);
  EXPECT_TRUE(w.capture().isOpen());
  EXPECT_EQ(w.colourBar().pixel(1, 0), 0x2020FFu);
  EXPECT_EQ(dialogs.errorBoxes.size(), 1);
}

TEST_F(MainWindow, RateZeroStopsTheSequenceButTicksGoOnWithoutErrors) {
  TForm1& w = open();
  const int closesBefore = closeCount();
  setRate("0");
  EXPECT_EQ(dialogs.errorBoxes, QStringList{"Floating point division by zero."});
  EXPECT_EQ(w.sampleRate(), 0u);
  EXPECT_EQ(w.timer().interval(), 23u);  // kept
  EXPECT_TRUE(w.timer().ticking());
  EXPECT_FALSE(w.capture().isOpen());
  EXPECT_EQ(closeCount(), closesBefore + 1);
  // The ticks go on drawing the panels; with no capture open no block can
  // come, so they paint no spectrogram row.
  for (int i = 0; i < 3; ++i) w.Timer1Timer();
  EXPECT_EQ(w.writeRow(), 0);
  EXPECT_EQ(dialogs.errorBoxes.size(), 1);

  // A text that is not a number with the capture already closed: reported,
  // and the closed capture is not closed again.
  setRate("abc");
  EXPECT_EQ(dialogs.errorBoxes.size(), 2);
  EXPECT_EQ(closeCount(), closesBefore + 1);
  setRate("44100");
  EXPECT_TRUE(w.capture().isOpen());
  EXPECT_EQ(openedRate(), 44100u);
  EXPECT_EQ(w.writeRow(), 0);
}

TEST_F(MainWindow, NoRecordingDeviceIsReportedAndTheProgramRunsWithSilentDisplays) {
  device.deviceCount = 0;
  TForm1& w = open();
  EXPECT_FALSE(dialogs.messageBoxes.empty());
  EXPECT_EQ(dialogs.messageBoxes.front().text, QString::fromUtf8("Žádné záznamové zařízení není k dispozici!"));
  EXPECT_TRUE(dialogs.errorBoxes.isEmpty());
  EXPECT_EQ(w.timer().interval(), 23u);
  EXPECT_EQ(w.colourTable()[255], 0x2020FFu);
  // Silent displays: the panels are drawn, the spectrogram paints no row
  // of a sound that never came, and the cursor stands still.
  const QImage before = w.spectrogram().image().copy();
  w.scopePanel().setPixel(1, 0, kWhite);
  for (int i = 0; i < 5; ++i) w.Timer1Timer();
  EXPECT_EQ(w.writeRow(), 0);
  EXPECT_EQ(w.spectrogram().image(), before);
  EXPECT_EQ(w.scopePanel().pixel(1, 0), kGreen) << "the oscillogram is still drawn";
}

TEST_F(MainWindow, ABlockNoticeQueuesTheOtherBlockAndAnalysesTheSamples) {
  TForm1& w = open();
  ASSERT_TRUE(device.completeFront(Sample(16384)));
  w.capture().deliverNotices();  // as the next tick does first
  EXPECT_EQ(device.queued(), (std::vector<const WaveHeader*>{w.capture().header(BlockId::B)}));
  EXPECT_TRUE(w.analysis().FillingB);
  EXPECT_NEAR(w.analysis().Magnitude[0], 162.97444f, 1e-3f);
}

struct CloseRoad {
  const char* name;
  std::function<void(TForm1&)> close;
};

void PrintTo(const CloseRoad& road, std::ostream* os) { *os << road.name; }

class MainWindowClose : public MainWindow, public ::testing::WithParamInterface<CloseRoad> {};

TEST_P(MainWindowClose, EveryRoadClosesTheCaptureOnceWithoutAQuestion) {
  TForm1& w = open();
  w.show();
  const int before = closeCount();
  GetParam().close(w);
  EXPECT_FALSE(w.isVisible());
  EXPECT_FALSE(w.capture().isOpen());
  EXPECT_EQ(closeCount(), before + 1);
  EXPECT_TRUE(dialogs.messageBoxes.empty());
  EXPECT_TRUE(dialogs.errorBoxes.isEmpty());
  form.reset();
  EXPECT_EQ(closeCount(), before + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Roads, MainWindowClose,
    ::testing::Values(
        // The caption's close button and the keyboard's close command both
        // reach the window as a close request.
        CloseRoad{"close request", [](TForm1& w) { w.close(); }},
        CloseRoad{"Konec button", [](TForm1& w) { w.findChild<QPushButton*>("Button4")->click(); }},
        CloseRoad{"Konec menu item", [](TForm1& w) { w.findChild<QAction*>("mnuExit")->trigger(); }}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (char& ch : name)
        if (ch == ' ') ch = '_';
      return name;
    });

class AboutRoads : public MainWindow {
 protected:
  TfrmAbout about;
  int shown = 0;

  void SetUp() override {
    open();
    form->setAboutWindow(&about);
  }
  // Does `action`, answering a modal About window by its "&Ok" button.
  void expectAbout(const std::function<void()>& action, int times) {
    const int before = shown;
    std::function<void()> answer = [this] {
      if (QApplication::activeModalWidget() == &about) {
        ++shown;
        about.Button1->click();
      }
    };
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, answer);
    watcher.start(0);
    action();
    watcher.stop();
    EXPECT_EQ(shown - before, times);
    EXPECT_FALSE(about.isVisible());
  }
  void click(QWidget* target) {
    const QPointF at(10, 10);
    QMouseEvent press(QEvent::MouseButtonPress, at, target->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, at, target->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QApplication::sendEvent(target, &release);
  }
};

TEST_F(AboutRoads, OpensFromTheMenuAndTheOscillogramOnly) {
  expectAbout([&] { menuItem("About1")->trigger(); }, 1);
  expectAbout([&] { click(control("PaintBox2")); }, 1);
  expectAbout([&] { click(control("PaintBox1")); }, 0);
  expectAbout([&] { click(control("imgFFT")); }, 0);
  // The same one window each time.
  expectAbout([&] { menuItem("About1")->trigger(); }, 1);
  EXPECT_EQ(QApplication::topLevelWidgets().count(&about), 1);
}

TEST(AboutWindow, IsAFixedToolWindowSizedToItsControls) {
  TfrmAbout about;
  EXPECT_EQ(about.windowTitle(), "About");
  EXPECT_TRUE(about.windowFlags().testFlag(Qt::Tool));
  EXPECT_EQ(about.minimumSize(), about.maximumSize());
  EXPECT_EQ(about.Label1->text(), "Vorblin");
  EXPECT_TRUE(about.Label1->font().bold());
  EXPECT_EQ(about.Label1->font().pixelSize(), 23);
  EXPECT_EQ(about.Label2->text(), "Created by:");
  EXPECT_EQ(about.Label3->text(), "Contact:");
  EXPECT_TRUE(about.Label4->text().contains(VORBLIN_TEST_VERSION));
  EXPECT_EQ(about.Button1->text(), "&Ok");
  EXPECT_EQ(about.Button1->geometry(), QRect(56, 96, 57, 25));
  EXPECT_EQ(about.height(), 121);
  int right = 0;
  for (QWidget* w : about.findChildren<QWidget*>()) right = std::max(right, w->geometry().right() + 1);
  EXPECT_EQ(about.width(), right);
}

// The client area as it shows on the screen.
QImage screenshot(TForm1& w) { return w.centralWidget()->grab().toImage().convertToFormat(QImage::Format_RGB32); }

// At every offered rate each tick of the frequency scale stands in the window
// column of the spectrogram's grid line of the same frequency, and nowhere
// beside it.
TEST_F(MainWindow, EveryFrequencyTickStandsOnItsGridColumn) {
  open();
  form->show();
  constexpr int kImageLeft = 8, kImageTop = 185, kScaleTop = 414, kScaleRight = 264;
  for (const auto& r : test_support::offeredRates()) {
    SCOPED_TRACE(r.rate);
    setRate(QString::number(r.rate));
    ASSERT_EQ(form->sampleRate(), r.rate);
    const QImage shot = screenshot(*form);
    int ticks = 0;
    for (int column : r.gridColumns) {
      const int x = kImageLeft + column;
      if (x > kScaleRight) continue;
      EXPECT_EQ(shot.pixel(x, kImageTop + 100), qRgb(0x80, 0x80, 0x80)) << "grid at " << x;
      EXPECT_EQ(shot.pixel(x, kScaleTop), qRgb(0, 0, 0)) << "tick at " << x;
      EXPECT_NE(shot.pixel(x - 1, kScaleTop), qRgb(0, 0, 0)) << "beside the tick at " << x;
      EXPECT_NE(shot.pixel(x + 1, kScaleTop), qRgb(0, 0, 0)) << "beside the tick at " << x;
      ++ticks;
    }
    EXPECT_GE(ticks, 4);
  }
}

// The panels are painted only in some columns by the tick; elsewhere the
// window shows what lies beneath them: the top row of the colour bar under
// the spectrum panel, the window's face elsewhere.
TEST_F(MainWindow, PanelsShowWhatLiesBeneathWhereNoTickPaints) {
  TForm1& w = open();
  form->show();
  w.analysis().Magnitude[10] = 40.0f;  // a bar in column 22
  w.Timer1Timer();
  const QImage shot = screenshot(w);
  const QRgb face = form->centralWidget()->palette().color(QPalette::Window).rgb();
  constexpr int kPanelLeft = 8, kSpectrumTop = 100, kBarLeft = 273, kBarTop = 184, kBarWidth = 14;
  int barShows = 0;
  for (int x = kBarLeft; x < kBarLeft + kBarWidth; ++x) {
    const int column = x - kPanelLeft;
    const QRgb expected = column % 2 == 0 ? toQRgb(w.spectrumPanel().pixel(column, kBarTop - kSpectrumTop))
                                          : toQRgb(w.colourBar().pixel(x - kBarLeft, 0));
    EXPECT_EQ(shot.pixel(x, kBarTop), expected) << "column " << x;
    if (column % 2 == 1) {
      ++barShows;
      EXPECT_NE(expected, face);
    }
  }
  EXPECT_EQ(barShows, 7);
  // Elsewhere the unpainted columns show the face; the painted ones the tick's
  // green and black.
  EXPECT_EQ(shot.pixel(kPanelLeft + 21, kSpectrumTop + 84), face);
  EXPECT_EQ(shot.pixel(kPanelLeft + 22, kSpectrumTop + 84), qRgb(0, 0, 0));
  EXPECT_EQ(shot.pixel(kPanelLeft + 22, kSpectrumTop), qRgb(0, 0x80, 0));
  EXPECT_EQ(shot.pixel(kPanelLeft + 0, 50), face);  // the oscillogram's column 0
  EXPECT_EQ(shot.pixel(kPanelLeft + 1, 50), qRgb(0, 0, 0));
  // The surfaces themselves read the face colour there, as painted on a panel.
  EXPECT_EQ(toQRgb(w.spectrumPanel().pixel(21, 84)), face);
}

// Records the areas that each view is asked to paint.
class PaintSpy : public QObject {
 public:
  std::map<QString, QRegion> painted;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) painted[watched->objectName()] += static_cast<QPaintEvent*>(event)->region();
    return false;
  }
};

// A tick repaints only the pixels it changed, in small tiles: the
// spectrogram's painted row and cursor line, the panels where their picture
// differs from the last tick's. Nothing beneath the panels is painted again,
// neither the window nor the colour bar that the spectrum panel overlaps.
// What shows is always what was drawn.
TEST_F(MainWindow, ATickRepaintsOnlyWhatItChanged) {
  TForm1& w = open();
  w.timer().setEnabled(false);  // ticks only where the test runs them
  form->show();
  QApplication::processEvents();
  PaintSpy spy;
  const char* views[] = {"imgFFT", "imgScale", "imgBar", "imgScaleY", "PaintBox1", "PaintBox2"};
  for (const char* name : views) control(name)->installEventFilter(&spy);
  form->installEventFilter(&spy);
  form->centralWidget()->installEventFilter(&spy);
  constexpr int kPanelLeft = 8, kSpectrumTop = 100;
  auto tickAndPaint = [&] {
    spy.painted.clear();
    w.Timer1Timer();
    QApplication::processEvents();
    const auto painted = spy.painted;
    const QImage shot = screenshot(w);  // paints everything again
    spy.painted = painted;
    EXPECT_EQ(shot.copy(8, 185, 259, 229), w.spectrogram().image());
    // The spectrum panel's bar columns, all painted.
    for (int x = 2; x < 416; x += 2)
      for (int y = 0; y < 85; ++y)
        ASSERT_EQ(shot.pixel(kPanelLeft + x, kSpectrumTop + y), toQRgb(w.spectrumPanel().pixel(x, y))) << x << "," << y;
  };

  tickAndPaint();  // row 0 painted, the cursor line in row 1
  EXPECT_EQ(spy.painted["imgFFT"], QRegion(0, 0, 259, 2));
  // The panels' painted columns: 2 to 414 and 1 to 415.
  EXPECT_EQ(spy.painted["PaintBox1"], QRegion(2, 0, 413, 85));
  EXPECT_EQ(spy.painted["PaintBox2"], QRegion(1, 0, 415, 100));
  EXPECT_TRUE(spy.painted["imgScale"].isEmpty());
  EXPECT_TRUE(spy.painted["imgScaleY"].isEmpty());
  for (const char* beneath : {"imgBar", "client", "Form1"}) EXPECT_TRUE(spy.painted[beneath].isEmpty()) << beneath;

  // The same block again: the panels are drawn again with the same pixels,
  // and nothing of them is sent to the screen.
  tickAndPaint();
  EXPECT_EQ(spy.painted["imgFFT"], QRegion(0, 1, 259, 2));
  EXPECT_TRUE(spy.painted["PaintBox1"].isEmpty());
  EXPECT_TRUE(spy.painted["PaintBox2"].isEmpty());

  // One bar changes (column 22): only its column of tiles is repainted.
  w.analysis().Magnitude[10] = 40.0f;
  tickAndPaint();
  EXPECT_EQ(spy.painted["PaintBox1"], QRegion(16, 0, 16, 85));
  EXPECT_TRUE(spy.painted["PaintBox2"].isEmpty());

  control<QPushButton>("Button1")->click();  // stopped
  tickAndPaint();
  EXPECT_TRUE(spy.painted["imgFFT"].isEmpty());

  // A rate change draws everything afresh, and all that changed is shown.
  spy.painted.clear();
  setRate("8000");
  QApplication::processEvents();
  EXPECT_FALSE(spy.painted["imgFFT"].isEmpty());
  EXPECT_FALSE(spy.painted["imgScaleY"].isEmpty());
  const QImage shot = screenshot(w);
  EXPECT_EQ(shot.copy(8, 185, 259, 229), w.spectrogram().image());
  // The colour bar below the spectrum panel, which overlaps its first row.
  EXPECT_EQ(shot.copy(273, 185, 14, 248),
            w.colourBar().image().convertToFormat(QImage::Format_RGB32).copy(0, 1, 14, 248));
}

TEST_F(MainWindow, ControlsAndMenuAreAsDesigned) {
  open();
  const QRgb text = form->palette().color(QPalette::WindowText).rgb();
  const struct {
    const char* name;
    QRect geometry;
    const char* caption;  // nullptr: not a captioned control
    const char* hint;
    int fontPixels;
    bool bold;
    QRgb colour;
  } controls[] = {
      {"imgFFT", {8, 185, 259, 229}, nullptr, "Oscilograf s postupující časovou osou", 11, false, 0},
      {"imgScale", {0, 414, 265, 16}, nullptr, "Stupnice frekvence", 11, false, 0},
      {"imgBar", {273, 184, 14, 249}, nullptr, "Stupnice výkonu ", 11, false, 0},
      {"imgScaleY", {0, 185, 8, 229}, nullptr, "Časová osa", 11, false, 0},
      {"PaintBox1", {8, 100, 416, 85}, nullptr, "Zobrazení frekvenčního spektra vzorku zvuku", 11, false, 0},
      {"PaintBox2", {8, 0, 416, 100}, nullptr, "Zobrazení části oscilogramu", 11, false, 0},
      {"PaintBox3", {416, 410, 12, 20}, nullptr, "", 11, false, 0},
      {"scrBarAmp", {298, 247, 121, 15}, nullptr, "Nastavení citlivosti spektrogramu", 11, false, 0},
      {"cmBoxRate", {299, 207, 73, 21}, nullptr, "Nastavení zvukové karty", 11, false, 0},
      {"Button1",
       {296, 310, 123, 33},
       "&Stop",
       "Zastaví a opět spustí zobrazení na oscilogramu",
       19,
       true,
       qRgb(0, 0x80, 0)},
      {"Button3", {296, 350, 123, 33}, "&Export ", "Uložení spektrogranu do souboru BMP", 19, true, text},
      {"Button4", {296, 390, 123, 33}, "&Konec", "Ukončí program", 19, true, qRgb(0xFF, 0, 0)},
      {"Button2", {296, 270, 123, 33}, "&Reset", "", 19, true, text},
      {"Button5", {380, 205, 33, 25}, "č.", "", 13, true, text},
  };
  for (const auto& c : controls) {
    QWidget* w = control(c.name);
    if (!w) continue;
    EXPECT_EQ(w->geometry(), c.geometry) << c.name;
    EXPECT_EQ(w->toolTip(), QString::fromUtf8(c.hint)) << c.name;
    EXPECT_EQ(w->font().pixelSize(), c.fontPixels) << c.name;
    EXPECT_EQ(w->font().bold(), c.bold) << c.name;
    if (auto* b = qobject_cast<QPushButton*>(w)) {
      EXPECT_EQ(b->text(), QString::fromUtf8(c.caption)) << c.name;
      EXPECT_EQ(b->palette().color(QPalette::ButtonText).rgb(), c.colour) << c.name;
    }
  }
  // Labels size themselves to their text: top-left as designed, no overlap.
  const struct {
    const char* name;
    QPoint topLeft;
    const char* caption;
  } labels[] = {{"Label2", {298, 231}, "Citlivost vorblinu"},
                {"Label1", {290, 188}, "Vzorkovací frek."},
                {"Label3", {15, 418}, "[Hz]"},
                {"Label4", {376, 188}, "Včelstvo"}};
  for (const auto& l : labels) {
    auto* label = control<QLabel>(l.name);
    EXPECT_EQ(label->pos(), l.topLeft) << l.name;
    EXPECT_EQ(label->text(), QString::fromUtf8(l.caption)) << l.name;
    EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text())) << l.name;
  }
  EXPECT_LT(control("Label1")->geometry().right(), control("Label4")->x());
  auto* amp = control<QLabel>("lbAmp");
  EXPECT_EQ(amp->text(), "0,5");
  EXPECT_EQ(amp->geometry().right(), 418);  // right-aligned at 404 + 15
  EXPECT_LT(control("Label2")->geometry().right(), amp->x());

  auto* scroll = control<QScrollBar>("scrBarAmp");
  EXPECT_EQ(scroll->orientation(), Qt::Horizontal);
  EXPECT_EQ(scroll->minimum(), 1);
  EXPECT_EQ(scroll->maximum(), 200);
  EXPECT_EQ(scroll->value(), 5);
  EXPECT_EQ(scroll->singleStep(), 1);
  EXPECT_EQ(scroll->pageStep(), 10);
  auto* rate = control<QComboBox>("cmBoxRate");
  EXPECT_TRUE(rate->isEditable());
  EXPECT_EQ(rate->currentText(), "44100");
  QStringList items;
  for (int i = 0; i < rate->count(); ++i) items << rate->itemText(i);
  EXPECT_EQ(items, (QStringList{"48000", "44100", "32075", "32000", "22050", "16000", "11025", "8000", "6000"}));

  // Tab order.
  const char* order[] = {"scrBarAmp", "cmBoxRate", "Button1", "Button3", "Button4", "Button2", "Button5"};
  for (size_t i = 0; i + 1 < std::size(order); ++i) {
    QWidget* next = control(order[i])->nextInFocusChain();
    while (next && next->focusPolicy() == Qt::NoFocus) next = next->nextInFocusChain();
    // The combo box's line edit is part of it.
    if (next && next->parentWidget() == control(order[i])) next = next->nextInFocusChain();
    EXPECT_EQ(next, control(order[i + 1])) << order[i];
  }

  // Window: caption, client area below the menu bar that no resize changes.
  EXPECT_EQ(form->windowTitle(), "Vorblin");
  EXPECT_EQ(form->centralWidget()->size(), QSize(428, 433));
  form->show();
  form->resize(800, 800);
  QApplication::processEvents();
  EXPECT_EQ(form->centralWidget()->size(), QSize(428, 433));
  EXPECT_EQ(form->height(), form->menuBar()->height() + 433);

  // Menu bar: five items, no submenus.
  const QList<QAction*> bar = form->menuBar()->actions();
  ASSERT_EQ(bar.size(), 5);
  const struct {
    const char* name;
    const char* caption;
    const char* hint;
  } menu[] = {{"mnuPause", "&Stop", "Zastaví a opět spustí program"},
              {"mnuExport", "&Export", "Uložení spektrogranu do souboru BMP"},
              {"mnuExit", "&Konec", "Ukončí program"},
              {"", "", ""},
              {"About1", "&About", "Informace o autorovi"}};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(bar[i]->objectName(), menu[i].name);
    EXPECT_EQ(bar[i]->text(), QString::fromUtf8(menu[i].caption));
    EXPECT_EQ(bar[i]->statusTip(), QString::fromUtf8(menu[i].hint));
    EXPECT_EQ(bar[i]->menu(), nullptr);
  }
  bar[3]->trigger();  // the empty item does nothing
  EXPECT_TRUE(dialogs.errorBoxes.isEmpty());
  EXPECT_TRUE(form->isVisible());
}

TEST_F(MainWindow, CommandsReachTheirState) {
  TForm1& w = open();
  auto* scroll = control<QScrollBar>("scrBarAmp");
  auto* amp = control<QLabel>("lbAmp");
  scroll->setValue(200);
  EXPECT_EQ(w.sensitivity(), 20.0f);
  EXPECT_EQ(amp->text(), FormatFloat0_0(20.0f, QLocale()));
  EXPECT_EQ(amp->geometry().right(), 418);  // keeps its right edge
  scroll->setValue(1);
  EXPECT_EQ(w.sensitivity(), 0.1f);

  // Colony label, stamped onto the spectrogram.
  dialogs.inputAnswers.push_back(QString("7"));
  control<QPushButton>("Button5")->click();
  EXPECT_EQ(w.colonyLabel(), "7");
  EXPECT_EQ(dialogs.prompts.size(), 1u);

  // Export: the button proposes the label; the menu what the dialog returned.
  QTemporaryDir dir;
  const QString path = dir.filePath("7");
  dialogs.saveAnswers.push_back(path);
  control<QPushButton>("Button3")->click();
  EXPECT_EQ(dialogs.saves.back().fileName, "7");
  EXPECT_TRUE(QFile::exists(path + ".bmp"));
  dialogs.saveAnswers.push_back(std::nullopt);
  menuItem("mnuExport")->trigger();
  EXPECT_EQ(dialogs.saves.back().fileName, path);
  // A file that cannot be created: the error box, and the program goes on.
  dialogs.saveAnswers.push_back(dir.filePath("missing/7"));
  menuItem("mnuExport")->trigger();
  EXPECT_EQ(dialogs.errorBoxes, QStringList{"Cannot create file " + dir.filePath("missing/7.bmp") + "."});

  // Reset after ticks: back to row 0 with the white frame of the cursor pen.
  w.Timer1Timer();
  w.Timer1Timer();
  control<QPushButton>("Button2")->click();
  EXPECT_EQ(w.writeRow(), 0);
  EXPECT_EQ(w.spectrogram().pixel(1, 0), kWhite);
  EXPECT_EQ(w.spectrogram().pixel(1, 1), kBlack);
}

}  // namespace
}  // namespace vorblin
