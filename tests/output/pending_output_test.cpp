/*
 * Exercises output files that are written first and take their final name only on commit, and the
 * process umask that sets their mode. Each test that writes does so in its own QTemporaryDir and
 * judges the outcome from the file system: contents() reads a file back, and entries() lists the
 * folder, so a leftover temporary shows up as an extra name. The tests that change process-wide
 * state (file size limit, SIGXFSZ handling, umask) put the old value back before their last
 * checks.
 */
#include "output/pending_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QTemporaryDir>
#include <atomic>
#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

namespace vorblin {
namespace {

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  // Temporaries start with a dot, so without QDir::Hidden a leftover one would go unnoticed. The
  // sort lets callers compare with a literal list.
  QDir dir(QString::fromStdString(folder));
  for (const QString& n :
       dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name))
    names.push_back(n.toStdString());
  return names;
}

TEST(PendingOutput, TheTemporaryNamePattern) {
  const struct {
    const char* entry;
    const char* name;  // nullptr: not a pending output's temporary
  } cases[] = {
      {".o.csv.vorblin-tmp.Ab12Cd", "o.csv"},
      {".7_2026-05-14T06-30-00Z.flac.vorblin-tmp.x1Y2z3", "7_2026-05-14T06-30-00Z.flac"},
      {".a.vorblin-tmp.vorblin-tmp.AAAAAA", "a.vorblin-tmp"},
      {"o.csv.vorblin-tmp.Ab12Cd", nullptr},    // not hidden
      {".o.csv.vorblin-tmp.Ab12C", nullptr},    // five characters
      {".o.csv.vorblin-tmp.Ab12Cde", nullptr},  // seven
      {"..vorblin-tmp.Ab12Cd", nullptr},        // no name
      {".o.csv.part", nullptr},
  };
  // Only the last marker and its six characters come off: ".a.vorblin-tmp.vorblin-tmp.AAAAAA"
  // gives "a.vorblin-tmp". The name is checked only on a match.
  for (const auto& c : cases) {
    std::string name;
    EXPECT_EQ(IsPendingOutputName(c.entry, &name), c.name != nullptr) << c.entry;
    if (c.name != nullptr) {
      EXPECT_EQ(name, c.name) << c.entry;
    }
  }
}

// A name that is taken stays as it is; the output can still go elsewhere.
TEST(PendingOutput, CommitIfFreeNeverReplaces) {
  QTemporaryDir dir;
  const std::string d = dir.path().toStdString() + "/";
  std::ofstream(d + "x.flac") << "earlier";
  // Both rounds share the folder, so each needs its own free name; x-2.flac is already taken in
  // the second.
  for (bool unnamed : {false, true}) {
    SCOPED_TRACE(unnamed);
    const std::string second = d + (unnamed ? "x-3.flac" : "x-2.flac");
    PendingOutput out(d + "x.flac", unnamed);
    WriteAll(out.fd(), "later", 5);
    // A refused commit must leave the output usable: the same five bytes are committed under the
    // second name next.
    EXPECT_FALSE(out.commitIfFree(d + "x.flac"));
    EXPECT_EQ(contents(d + "x.flac"), "earlier");
    ASSERT_TRUE(out.commitIfFree(second));
    EXPECT_EQ(contents(second), "later");
  }
  EXPECT_EQ(entries(d), (std::vector<std::string>{"x-2.flac", "x-3.flac", "x.flac"}));
}

// A write that fails (a file size limit stands in for a full disk) keeps the
// earlier file, says which file it was, and leaves no temporary.
TEST(PendingOutput, AFailedWholeWriteKeepsTheEarlierFile) {
  QTemporaryDir dir;
  const std::string path = dir.path().toStdString() + "/timeline.png";
  WriteFileWhole(path, "the picture of yesterday");
  EXPECT_EQ(contents(path), "the picture of yesterday");
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process; ignored, it lets the write past the limit fail with an
  // error instead.
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  std::string error;
  struct rlimit small = saved;
  // Only the soft limit is lowered, so it can be raised again afterwards. The 5000 bytes written
  // below cannot fit into 1000.
  small.rlim_cur = 1000;
  setrlimit(RLIMIT_FSIZE, &small);
  try {
    WriteFileWhole(path, std::string(5000, 'x'));
  } catch (const WriteError& e) {
    error = e.what();
  }
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_NE(error.find("cannot write " + path), std::string::npos) << error;
  EXPECT_EQ(contents(path), "the picture of yesterday");
  EXPECT_EQ(entries(dir.path().toStdString()), std::vector<std::string>{"timeline.png"});
}

// The mask is read without being changed: files that other threads create
// meanwhile never get a mask of 0 (0666 where 0644 is meant).
TEST(PendingOutput, NewFilesFollowTheUmaskWhileOtherThreadsCreateFiles) {
  QTemporaryDir dir;
  const std::string d = dir.path().toStdString() + "/";
  // With 022 masked out, a requested 0666 becomes 0644, the mode both kinds of thread check for.
  const mode_t before = ::umask(022);
  EXPECT_EQ(ProcessUmask(), 022u);
  std::atomic<bool> stop{false};
  std::atomic<int> wrongPlain{0};
  std::thread plain([&] {
    for (int i = 0; !stop.load(); ++i) {
      // The mode given to open() counts only when the file is created, so each of the 50 names is
      // unlinked before its next use.
      const std::string p = d + "plain" + std::to_string(i % 50);
      const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      struct stat st {};
      if (fd >= 0 && ::fstat(fd, &st) == 0 && (st.st_mode & 0777) != 0644) ++wrongPlain;
      if (fd >= 0) ::close(fd);
      ::unlink(p.c_str());
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> wrongOutputs{0};
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const std::string p = d + "out" + std::to_string(t) + "-" + std::to_string(i);
        PendingOutput out(p, i % 2 == 0);
        out.commit();
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0 || (st.st_mode & 0777) != 0644) ++wrongOutputs;
        ::unlink(p.c_str());
      }
    });
  // The writers finish first, so the plain thread keeps creating files for as long as they run.
  for (auto& w : writers) w.join();
  stop = true;
  plain.join();
  ::umask(before);
  EXPECT_EQ(wrongOutputs.load(), 0);
  EXPECT_EQ(wrongPlain.load(), 0);
}

}  // namespace
}  // namespace vorblin
