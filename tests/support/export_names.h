#pragma once
// Names chosen in the save dialog and the files the export writes for them,
// shared by the unit test of the export and the window test that clicks it.
// Relative to an empty folder that holds a folder "x.bmp"; run in order (the
// second replaces the file the first wrote).

#include <QStringList>
#include <vector>

namespace vorblin::test_support {

struct ExportName {
  const char* chosen;   // UTF-8
  const char* written;  // the file that appears
};

inline const std::vector<ExportName>& exportNames() {
  static const std::vector<ExportName> names = {
      {"7", "7.bmp"},          // ".bmp" added
      {"7.bmp", "7.bmp"},      // used unchanged, the file replaced
      {"9.BMP", "9.BMP.bmp"},  // case counts
      {"10.bmp.old", "10.bmp.old"},
      {"x.bmp/7", "x.bmp/7"},  // ".bmp" in the folder's name counts
      {"včelstvo", "včelstvo.bmp"},
      {"úľ.bmp", "úľ.bmp"},
  };
  return names;
}

// The folder's entries afterwards, in code-point order, and those of "x.bmp".
inline QStringList exportNamesFolder() {
  QStringList names{QStringLiteral("10.bmp.old"), QStringLiteral("7.bmp"),     QStringLiteral("9.BMP.bmp"),
                    QStringLiteral("x.bmp"),      QString::fromUtf8("úľ.bmp"), QString::fromUtf8("včelstvo.bmp")};
  names.sort();
  return names;
}
inline QStringList exportNamesSubfolder() { return {QStringLiteral("7")}; }

}  // namespace vorblin::test_support
