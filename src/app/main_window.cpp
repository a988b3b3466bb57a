#include "app/main_window.h"

#include <QAction>
#include <QCloseEvent>
#include <QComboBox>
#include <QKeySequence>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollBar>
#include <optional>

#include "app/about.h"
#include "app/ui_font.h"
#include "app/views.h"
#include "commands/commands.h"
#include "commands/conversions.h"
#include "display/panels.h"
#include "display/scales.h"
#include "display/waterfall.h"

namespace vorblin {

namespace {

// The client area below the menu bar: PaintBox3 gives the right edge, imgBar
// the bottom edge.
constexpr int kClientWidth = 428;
constexpr int kClientHeight = 433;

constexpr QRgb kClGreen = qRgb(0x00, 0x80, 0x00);
constexpr QRgb kClRed = qRgb(0xFF, 0x00, 0x00);
// Notices waiting that wake the thread before the next tick would: a guard
// the window never reaches, since at most one notice waits (see the
// constructor).
constexpr std::size_t kNoticesBeforeWake = 4;

QLabel* makeLabel(QWidget* parent, const char* name, int left, int top, const QString& text) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QString::fromLatin1(name));
  // An opaque label in the face colour, painted over what lies beneath it.
  label->setAutoFillBackground(true);
  label->move(left, top);
  label->adjustSize();
  return label;
}

// A right-aligned label that sizes itself to its text keeps its right edge.
void setRightAlignedText(QLabel* label, const QString& text) {
  const int right = label->geometry().right();
  label->setText(text);
  label->adjustSize();
  label->move(right + 1 - label->width(), label->y());
}

QPushButton* makeButton(QWidget* parent, const char* name, int left, int top, int width, int height,
                        const QString& text, const QString& hint, int fontPixels, std::optional<QRgb> colour) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setGeometry(left, top, width, height);
  button->setToolTip(hint);
  button->setFont(uiFont(fontPixels, true));
  if (colour) {
    QPalette palette = button->palette();
    palette.setColor(QPalette::ButtonText, QColor::fromRgb(*colour));
    button->setPalette(palette);
  }
  return button;
}

Colour toColour(const QColor& c) { return fromQRgb(c.rgb()); }

// The buttons "&Stop", "&Export " and "&Konec" share their access keys with
// the menu items "&Stop", "&Export" and "&Konec". With two owners of one key Qt
// takes each press as ambiguous and hands it to one owner after the other,
// and a button that gets it only takes the focus: the command would run at
// every other press, or never. The menu item alone takes the key, so every
// press runs the command once; the button keeps its underlined letter.
void leaveAccessKeyToMenu(QPushButton* button) { button->setShortcut(QKeySequence()); }

}  // namespace

template <class F>
void TForm1::guarded(F&& handler) {
  guard_.run(std::forward<F>(handler));
  refreshViews();
}

TForm1::TForm1(WaveInDevice& device, Dialogs& dialogs, QWidget* parent, const QString& designedRate)
    : QMainWindow(parent), dialogs_(dialogs), guard_(dialogs), pipeline_(device, dialogs), Timer1(50) {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("Vorblin"));
  setFont(uiFont(kFormFontPixels));

  buildControls(designedRate);
  buildMenu();

  // The block notice changes only the analysis state (the pipeline runs the
  // block analysis and needs no hook here); the next tick shows it. So the
  // notices wait for the tick, which dispatches them first: the tick comes
  // once every two blocks, and waking the thread for each block as well
  // would cost more than the rest of the window's work. One block is queued
  // with the device at a time (MMWimData queues the other one only when the
  // notice is dispatched), so at most one notice ever waits: it waits for the
  // next tick, and while the ticks stop (an interval of 0) the recording
  // waits with it. The wake after kNoticesBeforeWake waiting notices is
  // therefore never reached here.
  capture_.batchNotices(kNoticesBeforeWake);
  // Only the last block before a tick shows; the others need no transform.
  pipeline_.analyseOnDemand();
  Timer1.setOnTimer([this] {
    capture_.deliverNotices();
    Timer1Timer();
  });

  // The window's creation ends with the start-up sequence.
  FormCreate();
}

TForm1::~TForm1() {
  // The device writes into the analysis state: stop it before that goes.
  if (capture_.isOpen()) capture_.CloseCapture();
}

void TForm1::buildControls(const QString& designedRate) {
  auto* client = new QWidget(this);
  client->setObjectName(QStringLiteral("client"));
  client->setFixedSize(kClientWidth, kClientHeight);
  setCentralWidget(client);
  // The window keeps the extent of its controls whatever size is asked for.
  layout()->setSizeConstraint(QLayout::SetFixedSize);

  const Colour face = toColour(palette().color(QPalette::Window));
  const Colour text = toColour(palette().color(QPalette::WindowText));

  imgFFT = new ImageView(client, "imgFFT", 8, 185, 259, 229);
  imgFFT->setToolTip(QString::fromUtf8("Oscilograf s postupující časovou osou"));
  // The frequency scale draws its tick for column d of the spectrogram at
  // d + 8: at left 0 every tick stands on the spectrogram's column of its
  // frequency (imgFFT starts at 8).
  imgScale = new ImageView(client, "imgScale", 0, 414, 265, 16);
  imgScale->setToolTip(QString::fromUtf8("Stupnice frekvence"));
  imgScale->setTransparent(true);
  Label2 = makeLabel(client, "Label2", 298, 231, QString::fromUtf8("Citlivost vorblinu"));
  imgBar = new ImageView(client, "imgBar", 273, 184, 14, 249);
  imgBar->setToolTip(QString::fromUtf8("Stupnice výkonu "));
  imgScaleY = new ImageView(client, "imgScaleY", 0, 185, 8, 229);
  imgScaleY->setToolTip(QString::fromUtf8("Časová osa"));
  imgScaleY->setTransparent(true);
  PaintBox1 = new PaintBox(client, "PaintBox1", 8, 100, kPanelWidth, kSpectrumHeight, face, text);
  PaintBox1->setToolTip(QString::fromUtf8("Zobrazení frekvenčního spektra vzorku zvuku"));
  lbAmp = makeLabel(client, "lbAmp", 404, 231, QString());
  lbAmp->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  lbAmp->resize(15, 13);
  setRightAlignedText(lbAmp, QStringLiteral("0,5"));
  Label1 = makeLabel(client, "Label1", 290, 188, QString::fromUtf8("Vzorkovací frek."));
  PaintBox2 = new PaintBox(client, "PaintBox2", 8, 0, kPanelWidth, kScopeHeight, face, text);
  PaintBox2->setToolTip(QString::fromUtf8("Zobrazení části oscilogramu"));
  PaintBox2->onClick = [this] { mnuAboutClick(); };
  PaintBox3 = new QWidget(client);
  PaintBox3->setObjectName(QStringLiteral("PaintBox3"));
  PaintBox3->setGeometry(416, 410, 12, 20);
  Label3 = makeLabel(client, "Label3", 15, 418, QStringLiteral("[Hz]"));
  Label4 = makeLabel(client, "Label4", 376, 188, QString::fromUtf8("Včelstvo"));

  scrBarAmp = new QScrollBar(Qt::Horizontal, client);
  scrBarAmp->setObjectName(QStringLiteral("scrBarAmp"));
  scrBarAmp->setGeometry(298, 247, 121, 15);
  scrBarAmp->setToolTip(QString::fromUtf8("Nastavení citlivosti spektrogramu"));
  // Qt's range already lets the thumb reach the maximum whatever the page
  // step, as a page size of 0 does.
  scrBarAmp->setRange(1, 200);
  scrBarAmp->setValue(5);
  scrBarAmp->setSingleStep(1);
  scrBarAmp->setPageStep(10);
  scrBarAmp->setFocusPolicy(Qt::StrongFocus);

  cmBoxRate = new QComboBox(client);
  cmBoxRate->setObjectName(QStringLiteral("cmBoxRate"));
  cmBoxRate->setGeometry(299, 207, 73, 21);
  cmBoxRate->setToolTip(QString::fromUtf8("Nastavení zvukové karty"));
  cmBoxRate->setEditable(true);
  // The text is the rate as typed: no completion and no new list entries.
  cmBoxRate->setCompleter(nullptr);
  cmBoxRate->setInsertPolicy(QComboBox::NoInsert);
  cmBoxRate->addItems({"48000", "44100", "32075", "32000", "22050", "16000", "11025", "8000", "6000"});
  cmBoxRate->setCurrentIndex(-1);
  cmBoxRate->setEditText(designedRate);

  Button1 = makeButton(client, "Button1", 296, 310, 123, 33, QStringLiteral("&Stop"),
                       QString::fromUtf8("Zastaví a opět spustí zobrazení na oscilogramu"), 19, kClGreen);
  Button3 = makeButton(client, "Button3", 296, 350, 123, 33, QStringLiteral("&Export "),
                       QString::fromUtf8("Uložení spektrogranu do souboru BMP"), 19, std::nullopt);
  Button4 = makeButton(client, "Button4", 296, 390, 123, 33, QStringLiteral("&Konec"),
                       QString::fromUtf8("Ukončí program"), 19, kClRed);
  Button2 = makeButton(client, "Button2", 296, 270, 123, 33, QStringLiteral("&Reset"), QString(), 19, std::nullopt);
  Button5 = makeButton(client, "Button5", 380, 205, 33, 25, QString::fromUtf8("č."), QString(), 13, std::nullopt);

  for (QPushButton* button : {Button1, Button3, Button4}) leaveAccessKeyToMenu(button);

  QWidget::setTabOrder(scrBarAmp, cmBoxRate);
  QWidget::setTabOrder(cmBoxRate, Button1);
  QWidget::setTabOrder(Button1, Button3);
  QWidget::setTabOrder(Button3, Button4);
  QWidget::setTabOrder(Button4, Button2);
  QWidget::setTabOrder(Button2, Button5);
  scrBarAmp->setFocus();

  // Wired after the designed values are in place, so setting them runs no
  // handler.
  connect(scrBarAmp, &QScrollBar::valueChanged, this, [this] { scrBarAmpChange(); });
  // Every change of the text is a rate change, and so is every choice from
  // the list, also of the entry the box already shows (its text does not
  // change then). A choice that changes the text runs the change from the
  // text's signal, which the box sends before it reports the choice: the
  // choice then runs nothing more.
  connect(cmBoxRate, &QComboBox::editTextChanged, this, [this] {
    cmBoxRateChange();
    rateChangedByText_ = true;
    // Cleared once control is back in the event loop: a later choice of the
    // same text is a choice of its own.
    QMetaObject::invokeMethod(
        this, [this] { rateChangedByText_ = false; }, Qt::QueuedConnection);
  });
  connect(cmBoxRate, &QComboBox::activated, this, [this] {
    const bool ran = rateChangedByText_;
    rateChangedByText_ = false;
    if (!ran) cmBoxRateChange();
  });
  connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
  connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(); });
  connect(Button3, &QPushButton::clicked, this, [this] { Button3Click(); });
  connect(Button4, &QPushButton::clicked, this, [this] { Button4Click(); });
  connect(Button5, &QPushButton::clicked, this, [this] { Button5Click(); });
}

void TForm1::buildMenu() {
  QMenuBar* bar = menuBar();
  bar->setObjectName(QStringLiteral("MainMenu1"));
  bar->setNativeMenuBar(false);
  // Five items side by side with no submenus: a click runs the handler at once.
  auto item = [bar](const char* name, const QString& caption, const QString& hint) {
    QAction* action = bar->addAction(caption);
    action->setObjectName(QString::fromLatin1(name));
    action->setStatusTip(hint);  // stored with the item; no status line shows it
    return action;
  };
  mnuPause = item("mnuPause", QStringLiteral("&Stop"), QString::fromUtf8("Zastaví a opět spustí program"));
  mnuExport = item("mnuExport", QStringLiteral("&Export"), QString::fromUtf8("Uložení spektrogranu do souboru BMP"));
  mnuExit = item("mnuExit", QStringLiteral("&Konec"), QString::fromUtf8("Ukončí program"));
  item("", QString(), QString());  // the empty item: does nothing
  About1 = item("About1", QStringLiteral("&About"), QString::fromUtf8("Informace o autorovi"));
  connect(mnuPause, &QAction::triggered, this, [this] { mnuPauseClick(); });
  connect(mnuExport, &QAction::triggered, this, [this] { mnuExportClick(); });
  connect(mnuExit, &QAction::triggered, this, [this] { mnuExitClick(); });
  connect(About1, &QAction::triggered, this, [this] { About1Click(); });
}

// The start-up sequence, run at the end of the window's creation and after
// every change of the rate. An error stops it at the step where it happens
// (a rate text that is not a whole number at step 2, the rate 0 at step 3);
// the later steps do not run.
//
// The rate 0 and rates whose interval rounds to 0: at the rate 0 the
// interval step fails with a division by zero, so SampleRate is 0 while the
// timer keeps its previous interval; the tick goes on, and the displays draw
// no grid points at the rate 0 instead of dividing by it, so no tick fails.
// A rate whose interval rounds to 0 (2 048 000 and more, or a negative entry
// taken as a large unsigned number) sets the interval to 0, which stops the
// ticks until a rate with a positive interval is entered.
void TForm1::startupSequence() {
  SpectrumCanvas = &PaintBox1->surface();
  ScopeCanvas = &PaintBox2->surface();
  SampleRate = RateFromText(cmBoxRate->currentText());
  Timer1.setInterval(TimerInterval(SampleRate));
  imgScaleY->setHeight(imgFFT->height());
  capture_.OpenCapture(SampleRate);
  WriteRow = 0;
  capture_.StartCapture();
  ClearSpectrogram(imgFFT->surface());
  DrawTimeScale(imgScaleY->surface(), SampleRate);
  DrawFrequencyScale(imgScale->surface(), SampleRate);
  DrawColorBar(imgBar->surface());
  ReadColorTable(imgBar->surface(), ColorTable);
  DrawGrid(imgFFT->surface(), SampleRate);
}

void TForm1::FormCreate() {
  guarded([this] { startupSequence(); });
}

void TForm1::Timer1Timer() {
  guarded([this] {
    if (!ScopeCanvas || !SpectrumCanvas) return;  // no start-up sequence has begun yet
    const float sensitivity = Sensitivity;
    Surface& image = imgFFT->surface();
    SetCursorPen(image);
    pipeline_.analyseLatest();
    // The oscillogram reads BufferB whichever buffer received the latest
    // block, so its trace changes every second block only. Samples reach
    // BufferB only when a notice is dispatched on this thread, so the trace
    // is always one whole block, never one the device is still filling.
    DrawOscillogram(*ScopeCanvas, state_.BufferB);
    DrawSpectrum(*SpectrumCanvas, state_.Magnitude);
    // A spectrum that was already painted is not painted again as if it were
    // new: while no sound arrives, the rows stay unpainted and the cursor
    // stands still.
    if (!Paused && capture_.takeFreshInput())
      AddRow(image, WriteRow, state_.Magnitude, sensitivity, SampleRate, ColorTable);
  });
}

void TForm1::FormClose() {
  guarded([this] { capture_.CloseCapture(); });
}

void TForm1::closeEvent(QCloseEvent* event) {
  FormClose();
  event->accept();
}

void TForm1::Button4Click() {
  guarded([this] { close(); });
}

void TForm1::mnuExitClick() {
  guarded([this] { close(); });
}

void TForm1::togglePause() {
  const QString caption = TogglePause(Paused);
  Button1->setText(caption);  // takes the caption's access key again
  leaveAccessKeyToMenu(Button1);
  mnuPause->setText(caption);
}

void TForm1::Button1Click() {
  guarded([this] { togglePause(); });
}

void TForm1::mnuPauseClick() {
  guarded([this] { togglePause(); });
}

void TForm1::Button2Click() {
  guarded([this] {
    // A device that stopped, or one that appeared since a failed open, is
    // tried again at once (without boxes).
    capture_.retryInput();
    Timer1.setEnabled(true);
    ClearSpectrogram(imgFFT->surface());
    WriteRow = 0;
    DrawGrid(imgFFT->surface(), SampleRate);
    WriteRow = 0;
  });
}

void TForm1::scrBarAmpChange() {
  guarded([this] {
    Sensitivity = SensitivityFromPosition(scrBarAmp->value());
    setRightAlignedText(lbAmp, FormatFloat0_0(Sensitivity, QLocale()));
  });
}

void TForm1::cmBoxRateChange() {
  guarded([this] {
    // After a rate that stopped the sequence the capture is already closed.
    if (capture_.isOpen()) capture_.CloseCapture();
    startupSequence();
  });
}

void TForm1::Button5Click() {
  guarded([this] {
    ColonyLabel = AskColonyLabel(dialogs_);
    DrawColonyLabel(imgFFT->surface(), ColonyLabel);
  });
}

// The image is passed by reference: ticks go on painting while the save
// dialog is open, and the file holds the image as it is when it closes.
void TForm1::Button3Click() {
  guarded([this] { ExportFromButton(dialogs_, saveFileName_, ColonyLabel, imgFFT->surface().image()); });
}

void TForm1::mnuExportClick() {
  guarded([this] { ExportFromMenu(dialogs_, saveFileName_, imgFFT->surface().image()); });
}

void TForm1::showAbout() {
  if (frmAbout_) frmAbout_->exec();
}

void TForm1::mnuAboutClick() {
  guarded([this] { showAbout(); });
}

void TForm1::About1Click() {
  guarded([this] { showAbout(); });
}

// Each view shows again only what its drawing changed: at a tick the two
// panels and the spectrogram's new row and cursor line; the scales and the
// colour bar only when the start-up sequence has drawn them afresh.
void TForm1::refreshViews() {
  for (ImageView* view : {imgFFT, imgScale, imgBar, imgScaleY})
    if (view) view->refresh();
  for (PaintBox* box : {PaintBox1, PaintBox2})
    if (box) box->refresh();
}

Surface& TForm1::spectrogram() { return imgFFT->surface(); }
Surface& TForm1::colourBar() { return imgBar->surface(); }
Surface& TForm1::frequencyScale() { return imgScale->surface(); }
Surface& TForm1::timeScale() { return imgScaleY->surface(); }
Surface& TForm1::spectrumPanel() { return PaintBox1->surface(); }
Surface& TForm1::scopePanel() { return PaintBox2->surface(); }

}  // namespace vorblin
