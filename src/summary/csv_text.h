#pragma once
// Text cells of every CSV file the programs write.
//
// A cell is written as UTF-8: bytes that are not valid UTF-8 (a file name
// from an old card reader, say) become U+FFFD, so that every reader takes
// the whole file. A cell that begins with '=', '+', '-', '@', a tab or a
// carriage return gets a leading apostrophe, so that a spreadsheet shows it
// as text instead of running it as a formula (quoting alone does not stop
// that). A cell that holds a comma, a quote or a line break is quoted, with
// quotes doubled (RFC 4180). Numbers are not text cells: write them as they
// are.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorblin {

// `text` with every byte sequence that is not valid UTF-8 replaced by
// U+FFFD (one per maximal invalid subpart, as Unicode recommends).
std::string ValidUtf8(std::string_view text);

// Appends `text` to `out` as one CSV text cell.
void AppendCsvText(std::string& out, std::string_view text);

// The CSV text cell for `text`.
std::string CsvText(std::string_view text);

// Reading them back: splits the first complete record of `text` into cells.
// A record ends at a '\n' outside quotes ("\r\n" is taken as well). Returns
// the bytes the record takes including its line end, or 0 when `text` holds
// no complete record yet (a row still being written). A text cell written as
// "'=..." (a "'" before '=', '+', '-', '@', tab or carriage return) reads back
// without the "'".
std::size_t ReadCsvRecord(std::string_view text, std::vector<std::string>& cells);

}  // namespace vorblin
