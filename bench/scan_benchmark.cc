// Bytes per second of the count pass and the copy pass over a block of
// realistic CR LF list lines, and over one with lone LF line ends, which
// takes the byte-walking path; and both passes over the CR LF list in
// UTF-16 LE, as cmd /u writes it (a block of the same bytes, half the
// lines). The copy goes to /dev/null through the same
// writer the tool uses, so that it costs what it costs in a run.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "lines.h"

namespace {

std::string MakeList(std::size_t bytes, const char* line_end) {
  std::string text;
  for (int i = 0; text.size() < bytes; ++i)
    text += "C:\\MUSIC\\Artist " + std::to_string(i % 9973) + "\\Album " +
            std::to_string(i % 97) + "\\Track " + std::to_string(i % 31) +
            " - Title " + std::to_string(i) + ".MP3" + line_end;
  return text;
}

constexpr std::size_t kBlock = 256 * 1024;

void BM_CountBlock(benchmark::State& state, const char* line_end) {
  std::string text = MakeList(kBlock, line_end);
  for (auto _ : state) {
    LineCounter counter;
    CountBlock(counter, text.data(), text.size());
    benchmark::DoNotOptimize(CountedLines(counter));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

void BM_CopyBlock(benchmark::State& state, const char* line_end) {
  std::string text = MakeList(kBlock, line_end);
  Writer writer;
  writer.file.handle = open("/dev/null", O_WRONLY);
  for (auto _ : state) {
    LineCopier copier;
    copier.leave_out = 1 << 30;  // beyond the block: nothing left out
    CopyBlock(copier, text.data(), text.size(), writer);
    FlushWriter(writer);
  }
  close(static_cast<int>(writer.file.handle));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

// The same list in UTF-16 LE, in a block of the same size.
std::string MakeWideList(std::size_t bytes) {
  std::string narrow = MakeList(bytes / 2, "\r\n");
  std::string wide;
  for (char c : narrow) {
    wide += c;
    wide += '\0';
  }
  wide.resize(bytes);
  return wide;
}

void BM_CountBlockUtf16(benchmark::State& state) {
  std::string text = MakeWideList(kBlock);
  for (auto _ : state) {
    LineCounter counter;
    counter.form = TextForm::kUtf16Le;
    // As for every block after the one that holds the first line's end.
    counter.first_end = FirstLineEnd::kCrLf;
    CountBlock(counter, text.data(), text.size());
    benchmark::DoNotOptimize(CountedLines(counter));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

void BM_CopyBlockUtf16(benchmark::State& state) {
  std::string text = MakeWideList(kBlock);
  Writer writer;
  writer.file.handle = open("/dev/null", O_WRONLY);
  for (auto _ : state) {
    LineCopier copier;
    copier.form = TextForm::kUtf16Le;
    copier.leave_out = 1 << 30;
    CopyBlock(copier, text.data(), text.size(), writer);
    FlushWriter(writer);
  }
  close(static_cast<int>(writer.file.handle));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

BENCHMARK_CAPTURE(BM_CountBlock, crlf, "\r\n");
BENCHMARK_CAPTURE(BM_CountBlock, lf, "\n");
BENCHMARK_CAPTURE(BM_CopyBlock, crlf, "\r\n");
BENCHMARK_CAPTURE(BM_CopyBlock, lf, "\n");
BENCHMARK(BM_CountBlockUtf16);
BENCHMARK(BM_CopyBlockUtf16);

}  // namespace

BENCHMARK_MAIN();
