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

#include <string>
#include <string_view>

namespace vorblin {

// `text` with every byte sequence that is not valid UTF-8 replaced by
// U+FFFD (one per maximal invalid subpart, as Unicode recommends).
std::string ValidUtf8(std::string_view text);

// Appends `text` to `out` as one CSV text cell.
void AppendCsvText(std::string& out, std::string_view text);

// The CSV text cell for `text`.
std::string CsvText(std::string_view text);

}  // namespace vorblin
