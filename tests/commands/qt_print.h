#pragma once
// Lets GoogleTest print QString (and so QStringList) values in failures.

#include <QString>
#include <ostream>

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
