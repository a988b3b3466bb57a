#pragma once
// Dialogs that record what would have been shown and answer from a script.

#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <optional>

#include "platform/dialogs.h"

namespace vorblin::test_support {

class RecordedDialogs : public Dialogs {
 public:
  struct Box {
    QString caption;
    QString text;
  };
  std::vector<Box> messageBoxes;  // every messageBox(), in order
  QStringList errorBoxes;         // every errorBox() text, in order
  struct Prompt {
    QString caption, prompt, defaultText;
  };
  std::vector<Prompt> prompts;
  struct Save {
    QString fileName, filterName, pattern;
  };
  std::vector<Save> saves;

  // Scripted answers, taken from the front; an empty queue answers "cancel".
  std::deque<std::optional<QString>> inputAnswers;
  std::deque<std::optional<QString>> saveAnswers;

  // Runs while a box is "open", as a nested event loop would dispatch
  // events then (for example to deliver device notices mid-box).
  std::function<void()> whileOpen;

  void messageBox(const QString& caption, const QString& text) override {
    messageBoxes.push_back({caption, text});
    if (whileOpen) whileOpen();
  }
  void errorBox(const QString& text) override {
    errorBoxes << text;
    if (whileOpen) whileOpen();
  }
  std::optional<QString> inputBox(const QString& caption, const QString& prompt, const QString& defaultText) override {
    prompts.push_back({caption, prompt, defaultText});
    if (whileOpen) whileOpen();
    return take(inputAnswers);
  }
  std::optional<QString> saveFile(const QString& fileName, const QString& filterName, const QString& pattern) override {
    saves.push_back({fileName, filterName, pattern});
    if (whileOpen) whileOpen();
    return take(saveAnswers);
  }

  QStringList messageTexts() const {
    QStringList out;
    for (const auto& b : messageBoxes) out << b.text;
    return out;
  }

 private:
  static std::optional<QString> take(std::deque<std::optional<QString>>& q) {
    std::optional<QString> answer;
    if (!q.empty()) {
      answer.swap(q.front());
      q.pop_front();
    }
    return answer;
  }
};

}  // namespace vorblin::test_support
