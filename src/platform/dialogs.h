#pragma once
// The modal boxes and dialogs the program shows. The window uses the Qt
// implementation; tests use a recording implementation that scripts the
// answers. Every real implementation is modal and runs a nested event loop,
// so ticks and device notices go on being dispatched while it is open.

#include <QString>
#include <optional>

namespace vorblin {

class Dialogs {
 public:
  virtual ~Dialogs() = default;

  // A modal box with `caption`, `text` and one OK button (the capture's
  // device failures use the caption "Error").
  virtual void messageBox(const QString& caption, const QString& text) = 0;

  // The application's error box: the application title as caption, `text` as
  // given (the caller has applied the full-stop rule), a stop icon, one OK.
  virtual void errorBox(const QString& text) = 0;

  // A modal input box centred on the screen: one entry field (at most 255
  // characters) holding `defaultText` selected, "OK" (default) and "Cancel".
  // Returns the field's text on OK (possibly empty), nullopt on Cancel/close.
  virtual std::optional<QString> inputBox(const QString& caption, const QString& prompt,
                                          const QString& defaultText) = 0;

  // A modal save dialog proposing `fileName`, with one filter entry
  // `filterName` (`pattern`), no question before replacing a file and no
  // default extension. Returns the full path chosen, nullopt on Cancel.
  virtual std::optional<QString> saveFile(const QString& fileName, const QString& filterName,
                                          const QString& pattern) = 0;
};

}  // namespace vorblin
