#include "commands/strunit.h"

#include <QByteArrayView>
#include <stdexcept>

namespace vorblin {

QByteArray CopyRange(const QByteArray& Text, std::int32_t FromPos, std::int32_t ToPos) {
  if (ToPos < FromPos) return {};
  if (FromPos < 1 || ToPos > Text.size()) throw std::out_of_range("CopyRange: range outside the text");
  return Text.mid(FromPos - 1, qsizetype(ToPos) - FromPos + 1);
}

std::int32_t FindFrom(const QByteArray& Text, const QByteArray& Pattern, std::int32_t StartPos) {
  if (StartPos < 1) throw std::out_of_range("FindFrom: start position below 1");
  const qsizetype length = Text.size();
  if (StartPos >= length) return 0;
  const qsizetype patternLength = Pattern.size();
  const QByteArrayView pattern(Pattern);
  for (qsizetype p = StartPos; p <= length; ++p) {
    // A candidate that would run past the end of the text does not match.
    if (p + patternLength - 1 > length) continue;
    // Compare the candidate range in place; the same bytes CopyRange would
    // give for p .. p + patternLength - 1.
    if (QByteArrayView(Text.constData() + (p - 1), patternLength) == pattern) return static_cast<std::int32_t>(p);
  }
  return 0;
}

}  // namespace vorblin
