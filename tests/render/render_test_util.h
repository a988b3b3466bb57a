#pragma once
// Helpers of the vorblin-render tests: sound files written with libsndfile in
// a temporary folder, the tool run in-process, CSV read back.

#include <sndfile.h>
#include <QDir>
#include <QTemporaryDir>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "render/cli.h"

namespace vorblin::test_support {

// Writes interleaved 16-bit samples; libsndfile converts them to `format`.
// Floating-point files get sample / 32768 (full scale 1.0).
inline void WriteSound(const std::string& path, const std::vector<std::int16_t>& interleaved, int rate,
                       int channels = 1, int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) throw std::runtime_error("cannot write test sound " + path + ": " + sf_strerror(nullptr));
  const int sub = format & SF_FORMAT_SUBMASK;
  if (sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE) {
    std::vector<float> f32(interleaved.begin(), interleaved.end());
    for (float& v : f32) v /= 32768.0f;
    sf_writef_float(f, f32.data(), static_cast<sf_count_t>(interleaved.size() / channels));
  } else {
    sf_writef_short(f, interleaved.data(), static_cast<sf_count_t>(interleaved.size() / channels));
  }
  sf_close(f);
}

// n samples of amplitude * cos(2 pi bin t / 1024), t counted from the start,
// each taken to the nearest integer.
inline std::vector<std::int16_t> Cosine(double bin, double amplitude, std::size_t n) {
  std::vector<std::int16_t> s(n);
  for (std::size_t t = 0; t < n; ++t)
    s[t] = static_cast<std::int16_t>(std::nearbyint(amplitude * std::cos(2.0 * M_PI * bin * double(t) / 1024.0)));
  return s;
}

struct RunResult {
  int status;
  std::string out, err;
};

inline RunResult RunTool(const std::vector<std::string>& args, bool terminal = false) {
  std::ostringstream out, err;
  const int status = RunRender(args, out, err, terminal);
  return {status, out.str(), err.str()};
}

inline std::vector<std::vector<std::string>> ReadCsv(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::stringstream ss(line);
    for (std::string f; std::getline(ss, f, ',');) fields.push_back(f);
    rows.push_back(std::move(fields));
  }
  return rows;
}

// Names in `dir`, hidden ones (left-over temporaries) included.
inline QStringList Entries(const QString& dir) {
  return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

}  // namespace vorblin::test_support
