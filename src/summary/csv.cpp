#include "summary/csv.h"

namespace vorblin {

void AppendCsvTextCell(std::string& out, const std::string& text) {
  const bool formula = !text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@' ||
                                         text[0] == '\t' || text[0] == '\r');
  const bool quoted = text.find_first_of(",\"\r\n") != std::string::npos;
  if (quoted) out += '"';
  if (formula) out += '\'';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  if (quoted) out += '"';
}

std::string CsvTextCell(const std::string& text) {
  std::string out;
  AppendCsvTextCell(out, text);
  return out;
}

}  // namespace vorblin
