#pragma once
// Text cells of the CSV files the project writes (band levels, the
// monitor's event log, the renderer's tables), all by one rule:
// - bytes that are not valid UTF-8 (a file name from an old card reader)
//   become U+FFFD, so that every reader takes the whole file;
// - a cell that begins with '=', '+', '-', '@', a tab or a carriage return
//   gets a leading "'", so that a spreadsheet opening the file never takes
//   it for a formula;
// - a cell that then holds a comma, a quote or a line break is quoted
//   (RFC 4180: '"' around it, every '"' inside doubled).
// Numbers are not text cells: they are written as they are.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorblin {

// `text` with every byte sequence that is not valid UTF-8 replaced by
// U+FFFD (one per maximal invalid subpart, as Unicode recommends).
std::string ValidUtf8(std::string_view text);

// The cell as it goes into the file.
std::string CsvTextCell(const std::string& text);
// Appends CsvTextCell(text) to `out`.
void AppendCsvTextCell(std::string& out, const std::string& text);

// Reading them back: splits the first complete record of `text` into cells.
// A record ends at a '\n' outside quotes ("\r\n" is taken as well). Returns
// the bytes the record takes including its line end, or 0 when `text` holds
// no complete record yet (a row still being written). A text cell written as
// "'=..." (a "'" before '=', '+', '-', '@', tab or carriage return) reads back
// without the "'".
std::size_t ReadCsvRecord(std::string_view text, std::vector<std::string>& cells);

}  // namespace vorblin
