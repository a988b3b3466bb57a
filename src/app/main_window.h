#pragma once
// The main window: its controls and menu, the start-up sequence, the refresh
// tick, the command handlers and the shut-down.
//
// Everything here runs on the user-interface thread: the timer's events, the
// device's block notices (delivered by the capture on this thread after it
// has copied the samples), and the controls' events. Every handler runs
// through one error guard, so an error escaping it is shown in the error box,
// the rest of that handler is dropped and the program goes on.

#include <QMainWindow>
#include <QString>
#include <cstdint>

#include "analysis/block_analysis.h"
#include "capture/capture.h"
#include "capture/capture_pipeline.h"
#include "capture/double_buffer.h"
#include "capture/wave_in.h"
#include "display/colour_scale.h"
#include "platform/dialogs.h"
#include "platform/error_guard.h"
#include "platform/timer.h"

class QAction;
class QComboBox;
class QLabel;
class QPushButton;
class QScrollBar;

namespace vorblin {

class ImageView;
class PaintBox;
class TfrmAbout;

class TForm1 : public QMainWindow {
 public:
  // The rate box starts with `designedRate` ("44100" as designed). The
  // start-up sequence runs at the end of construction, before the window is
  // shown; an error in it is shown in the error box and the window is still
  // built.
  TForm1(WaveInDevice& device, Dialogs& dialogs, QWidget* parent = nullptr,
         const QString& designedRate = QStringLiteral("44100"));
  ~TForm1() override;

  // The About window that the menu item and the oscillogram panel show.
  void setAboutWindow(TfrmAbout* about) { frmAbout_ = about; }

  // Event handlers, each run through the error guard.
  void FormCreate();    // start-up sequence
  void Timer1Timer();   // refresh tick
  void FormClose();     // shut-down: closes the capture
  void Button1Click();  // stop / resume
  void mnuPauseClick();
  void Button2Click();  // reset
  void Button3Click();  // export, proposing the colony label
  void mnuExportClick();
  void Button4Click();  // exit
  void mnuExitClick();
  void Button5Click();  // colony label
  void scrBarAmpChange();
  void cmBoxRateChange();
  // Both show the About window. The names are kept from the original design,
  // where the handler named mnuAboutClick is the oscillogram panel's click
  // and the menu item "About" (About1) has About1Click: not a swapped pair.
  void mnuAboutClick();  // oscillogram panel clicked
  void About1Click();    // menu item About1

  // State, for the tests and for the program itself.
  std::uint32_t sampleRate() const { return SampleRate; }
  std::int32_t writeRow() const { return WriteRow; }
  bool paused() const { return Paused; }
  float sensitivity() const { return Sensitivity; }
  const QString& colonyLabel() const { return ColonyLabel; }
  const ColourTable& colourTable() const { return ColorTable; }
  Timer& timer() { return Timer1; }
  // The analysis state as the next tick sees it: a returned block's analysis
  // waits for the tick, and is done here first.
  AnalysisState& analysis() {
    pipeline_.analyseLatest();
    return state_;
  }
  Capture& capture() { return capture_; }
  Surface& spectrogram();
  Surface& colourBar();
  Surface& frequencyScale();
  Surface& timeScale();
  Surface& spectrumPanel();
  Surface& scopePanel();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  template <class F>
  void guarded(F&& handler);
  void buildControls(const QString& designedRate);
  void buildMenu();
  void startupSequence();
  void togglePause();
  void showAbout();
  void refreshViews();

  Dialogs& dialogs_;
  ErrorGuard guard_;
  // The capture and the analysis state it writes into, wired together.
  CapturePipeline pipeline_;
  AnalysisState& state_ = pipeline_.state();
  Capture& capture_ = pipeline_.capture();
  Timer Timer1;
  TfrmAbout* frmAbout_ = nullptr;

  // Module state.
  std::uint32_t SampleRate = 0;
  std::int32_t WriteRow = 0;
  bool Paused = false;
  float Sensitivity = 0.5f;
  QString ColonyLabel;
  ColourTable ColorTable{};
  QString saveFileName_;  // the save dialog's file name, kept between uses
  // Set when a change of the rate box's text has just run the rate change,
  // so that the list choice that made the change does not run it again.
  bool rateChangedByText_ = false;
  Surface* SpectrumCanvas = nullptr;
  Surface* ScopeCanvas = nullptr;

  // Controls, in creation order.
  ImageView* imgFFT = nullptr;
  ImageView* imgScale = nullptr;
  QLabel* Label2 = nullptr;
  ImageView* imgBar = nullptr;
  ImageView* imgScaleY = nullptr;
  PaintBox* PaintBox1 = nullptr;
  QLabel* lbAmp = nullptr;
  QLabel* Label1 = nullptr;
  PaintBox* PaintBox2 = nullptr;
  QWidget* PaintBox3 = nullptr;
  QLabel* Label3 = nullptr;
  QLabel* Label4 = nullptr;
  QScrollBar* scrBarAmp = nullptr;
  QComboBox* cmBoxRate = nullptr;
  QPushButton* Button1 = nullptr;
  QPushButton* Button3 = nullptr;
  QPushButton* Button4 = nullptr;
  QPushButton* Button2 = nullptr;
  QPushButton* Button5 = nullptr;
  QAction* mnuPause = nullptr;
  QAction* mnuExport = nullptr;
  QAction* mnuExit = nullptr;
  QAction* About1 = nullptr;
};

}  // namespace vorblin
