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

namespace {

bool formulaStart(char c) { return c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r'; }

void finishCell(std::string& cell, std::vector<std::string>& cells) {
  if (cell.size() >= 2 && cell[0] == '\'' && formulaStart(cell[1])) cell.erase(0, 1);
  cells.push_back(std::move(cell));
  cell.clear();
}

}  // namespace

std::size_t ReadCsvRecord(std::string_view text, std::vector<std::string>& cells) {
  cells.clear();
  std::string cell;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c != '"') {
        cell += c;
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        cell += '"';
        ++i;
      } else if (i + 1 == text.size()) {
        break;  // the record is not complete: a doubled quote may follow
      } else {
        quoted = false;
      }
    } else if (c == '"' && cell.empty()) {
      quoted = true;
    } else if (c == ',') {
      finishCell(cell, cells);
    } else if (c == '\n') {
      if (!cell.empty() && cell.back() == '\r') cell.pop_back();
      finishCell(cell, cells);
      return i + 1;
    } else {
      cell += c;
    }
  }
  cells.clear();
  return 0;
}

}  // namespace vorblin
