#pragma once
// Reading the CSV files the project writes (band rows, event logs): RFC 4180
// cells, '"' doubled inside quotes, records that may hold quoted line breaks,
// and the formula-safe leading "'" undone.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorblin {

// Splits the first complete record of `text` into cells. A record ends at a
// '\n' outside quotes ("\r\n" is taken as well). Returns the bytes the record
// takes including its line end, or 0 when `text` holds no complete record yet
// (a row still being written). A text cell written as "'=..." (a "'" before
// '=', '+', '-', '@', tab or carriage return) reads back without the "'".
std::size_t ReadCsvRecord(std::string_view text, std::vector<std::string>& cells);

}  // namespace vorblin
