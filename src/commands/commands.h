#pragma once
// The logic of the user commands, as plain functions that the main window's
// event handlers call. They hold no state: the window owns Paused,
// ColonyLabel and the save dialog's file name and passes them in.
//
// The commands that only call display operations (reset, the colony label's
// stamp) and the rate change (CloseCapture, then the start-up sequence) are
// wired by the window; the conversions they need are in conversions.h.

#include <QImage>
#include <QString>

#include "platform/dialogs.h"

namespace vorblin {

// The caption of Button1 and mnuPause: "&Start" while paused, "&Stop" while
// running.
QString PauseCaption(bool Paused);

// Stop / resume (Button1Click, mnuPauseClick): flips Paused and returns the
// new caption for both Button1 and mnuPause.
QString TogglePause(bool& Paused);

// Colony label (Button5Click), before the stamp: shows the input box
// "Zadej číslo včelstva" / "Zadejte číslo včelstva nebo jiné údaje:" with
// the default "1". Returns the entered text on OK (also an empty one), "1"
// on Cancel or close. The caller stores it in ColonyLabel and stamps it.
QString AskColonyLabel(Dialogs& dialogs);

// The file name that export writes for the name the dialog returned: the name
// itself when ".bmp" (case-sensitive) occurs anywhere in its bytes, the name
// with ".bmp" appended otherwise.
QString ExportFileName(const QString& chosen);

// Export, from the save dialog on: shows the save dialog proposing
// dialogFileName with the filter "Bitmap file" (*.bmp). On Cancel nothing
// happens. Otherwise dialogFileName becomes the returned path as returned
// (without an appended ".bmp"); an empty path ends the command; else `image`
// is saved with SaveBmpReplacing under ExportFileName(path): a failed save
// leaves an existing file of that name as it was.
//
// `image` is read only after the dialog has closed, so pass a reference to
// the live spectrogram image (not a copy taken before the call): ticks go on
// painting while the dialog is open, and the file holds the image as it is
// when the dialog closes.
//
// Returns true when a file was written. Throws SaveBmpReplacing's errors
// ("Cannot create file ...", "Stream write error").
bool ExportSpectrogram(Dialogs& dialogs, QString& dialogFileName, const QImage& image);

// Button3Click: proposes the colony label (dialogFileName := ColonyLabel,
// kept even if the dialog is cancelled), then ExportSpectrogram.
bool ExportFromButton(Dialogs& dialogs, QString& dialogFileName, const QString& ColonyLabel, const QImage& image);

// mnuExportClick: proposes whatever the last use left in dialogFileName,
// then ExportSpectrogram.
bool ExportFromMenu(Dialogs& dialogs, QString& dialogFileName, const QImage& image);

}  // namespace vorblin
