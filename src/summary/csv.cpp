#include "summary/csv.h"

namespace vorblin {

namespace {

// The length of the valid UTF-8 sequence at text[i], or 0 when none starts
// there (overlong forms, surrogates and values beyond U+10FFFF are invalid).
std::size_t validSequence(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b = byte(i);
  if (b < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
  if (b >= 0xc2 && b <= 0xdf) {
    n = 2;
  } else if (b >= 0xe0 && b <= 0xef) {
    n = 3;
    if (b == 0xe0) lo = 0xa0;
    if (b == 0xed) hi = 0x9f;
  } else if (b >= 0xf0 && b <= 0xf4) {
    n = 4;
    if (b == 0xf0) lo = 0x90;
    if (b == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xbf) return 0;
  return n;
}

// How many bytes of an invalid sequence at text[i] make one maximal subpart:
// the lead byte and the continuation bytes that a valid sequence could have
// had after it.
std::size_t invalidSubpart(std::string_view text, std::size_t i) {
  std::size_t k = i + 1;
  const unsigned char b = static_cast<unsigned char>(text[i]);
  const std::size_t want = b >= 0xf0 && b <= 0xf4 ? 4 : b >= 0xe0 && b <= 0xef ? 3 : b >= 0xc2 && b <= 0xdf ? 2 : 1;
  while (k < text.size() && k - i < want) {
    const unsigned char c = static_cast<unsigned char>(text[k]);
    unsigned char lo = 0x80, hi = 0xbf;
    if (k == i + 1) {
      if (b == 0xe0) lo = 0xa0;
      if (b == 0xed) hi = 0x9f;
      if (b == 0xf0) lo = 0x90;
      if (b == 0xf4) hi = 0x8f;
    }
    if (c < lo || c > hi) break;
    ++k;
  }
  return k - i;
}

}  // namespace

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t n = validSequence(text, i)) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out += "\xef\xbf\xbd";
      i += invalidSubpart(text, i);
    }
  }
  return out;
}

void AppendCsvTextCell(std::string& out, const std::string& raw) {
  const std::string text = ValidUtf8(raw);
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
