// The masking stage on a big answer against `xmllint --sax --noout` on the
// same bytes: time and peak memory of each, in a process of its own so that
// each peak is its own; the stage both as Apply (the masked copy in memory)
// and as ApplyTo writing to a file, as a writer does. Goals: at most 1.5
// times xmllint's time, a peak of at most 1.2 times the answer.
// Usage: privacy_bench [MB] (default 50).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/PrivacyMask.h"

namespace {

std::string Answer(double mb) {
  std::string out = "<patientreplicate><code>0</code><count>0</count><patients>";
  const std::size_t want = static_cast<std::size_t>(mb * 1e6);
  for (unsigned long n = 1; out.size() < want; ++n) {
    char line[512];
    std::snprintf(line, sizeof line,
                  "<patient><patientid>P%07lu</patientid><nhsnumber>%010lu</nhsnumber><surname>Surname%lu</surname>"
                  "<forename>Forename</forename><dateofbirth>19%02lu-%02lu-%02lu</dateofbirth><sex>F</sex>"
                  "<address>%lu Mill Lane, Leeds</address><postcode>LS1 1AB</postcode></patient>",
                  n, 9000000000ul + n, n % 9973, 30 + n % 60, 1 + n % 12, 1 + n % 28, n % 199);
    out += line;
  }
  return out + "</patients></patientreplicate>";
}

// Runs `f` in a child; its wall time in seconds and peak resident size in bytes.
template <typename F>
std::pair<double, long> Measure(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) _exit(f());
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "child failed: %d\n", status);
  return {s, usage.ru_maxrss * 1024L};
}

}  // namespace

int main(int argc, char** argv) {
  const double mb = argc > 1 ? std::atof(argv[1]) : 50;
  const auto file = std::filesystem::temp_directory_path() / ("privacy-bench-" + std::to_string(::getpid()) + ".xml");
  // Made in a child of its own: the heap it leaves behind would otherwise
  // be counted in each measured child's peak.
  Measure([&] {
    const std::string answer = Answer(mb);
    std::ofstream(file, std::ios::binary) << answer;
    return 0;
  });
  const double size = static_cast<double>(std::filesystem::file_size(file));
  std::string error;
  auto rules = core::LoadPrivacyRules(QOR_CLINICAL_RULES, error);
  if (!rules) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  core::PrivacyMask mask(std::move(*rules), "bench key");
  const auto read = [&] {
    std::ifstream in(file, std::ios::binary);
    std::string text(std::filesystem::file_size(file), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    return text;
  };
  // The child reads the file as a writer would get it, then masks it.
  const auto [maskS, maskPeak] = Measure([&] {
    const std::string text = read();
    const std::string out = mask.Apply(text);
    return out.size() > 0 && out != text ? 0 : 1;
  });
  const auto masked = file.string() + ".masked";
  const auto [streamS, streamPeak] = Measure([&] {
    const std::string text = read();
    std::FILE* out = std::fopen(masked.c_str(), "wb");
    if (!out) return 1;
    std::size_t written = 0;
    bool same = true;
    mask.ApplyTo(text, [&](std::string_view piece) {
      same = same && written + piece.size() <= text.size() &&
             std::memcmp(text.data() + written, piece.data(), piece.size()) == 0;
      written += std::fwrite(piece.data(), 1, piece.size(), out);
    });
    return std::fclose(out) == 0 && written > 0 && !same ? 0 : 1;
  });
  std::filesystem::remove(masked);
  const auto [lintS, lintPeak] = Measure([&] {
    ::execlp("xmllint", "xmllint", "--sax", "--noout", file.c_str(), static_cast<char*>(nullptr));
    return 127;
  });
  std::filesystem::remove(file);
  std::printf("answer %.1f MB\n", size / 1e6);
  std::printf("mask     %.2f s, peak %.0f MB (%.2f x the answer)  Apply, the masked copy in memory\n", maskS,
              maskPeak / 1e6, maskPeak / size);
  std::printf("stream   %.2f s, peak %.0f MB (%.2f x the answer)  ApplyTo, writing a file\n", streamS,
              streamPeak / 1e6, streamPeak / size);
  std::printf("xmllint  %.2f s, peak %.0f MB\n", lintS, lintPeak / 1e6);
  std::printf("Apply:   time %.2f x xmllint's (goal 1.5), memory %.2f x the answer (goal 1.2)\n", maskS / lintS,
              maskPeak / size);
  std::printf("ApplyTo: time %.2f x xmllint's (goal 1.5), memory %.2f x the answer (goal 1.2)\n", streamS / lintS,
              streamPeak / size);
  return 0;
}
