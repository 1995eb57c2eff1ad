// Validating a big answer against its shipped schema, against
// `xmllint --stream --noout --schema` on the same file, in the same run: time
// and peak memory of each, each in a process of its own so that each peak is
// its own. Goal: no slower than xmllint, and no copy of the answer (a peak
// near the answer's size). Usage: schema_bench [MB] [ROUNDS] (default 50, 3).
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/SchemaValidator.h"

namespace {

// A PatientReplicate answer of about `mb` MB, valid against its schema.
std::string Answer(double mb) {
  std::string out = "<patientreplicate><code>0</code><count>0</count><more>0</more><patients>";
  const std::size_t want = static_cast<std::size_t>(mb * 1e6);
  for (unsigned long n = 1; out.size() < want; ++n) {
    char line[512];
    std::snprintf(line, sizeof line,
                  "<patient><patientid>P%07lu</patientid><nhsnumber>%010lu</nhsnumber><surname>Surname%lu</surname>"
                  "<forename>Forename</forename><dateofbirth>19%02lu-%02lu-%02lu</dateofbirth><sex>F</sex></patient>",
                  n % 10000000, 9000000000ul + n, n % 9973, 30 + n % 60, 1 + n % 12, 1 + n % 28);
    out += line;
  }
  return out + "</patients></patientreplicate>";
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  in.seekg(0, std::ios::end);
  text.resize(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  return text;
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
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::string schemaPath = std::string(QOR_SCHEMAS_DIR) + "/answers/patientreplicate.xsd";
  const std::string file =
      (std::filesystem::temp_directory_path() / ("schema-bench-" + std::to_string(::getpid()) + ".xml")).string();
  {
    const std::string answer = Answer(mb);
    std::ofstream(file, std::ios::binary) << answer;
    std::printf("answer: %.1f MB\n", answer.size() / 1e6);
  }
  std::string error;
  if (!core::CompiledSchema::Load(schemaPath, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  // Each child reads the file itself, as xmllint does, and compiles the schema.
  const auto ours = [&](bool streamed) {
    return [&, streamed] {
      std::string e;
      auto schema = core::CompiledSchema::Load(schemaPath, e);
      const std::string text = ReadAll(file);
      const auto verdict = streamed ? schema->ValidateStreamed(std::string_view(text)) : schema->Validate(text);
      if (!verdict.valid) std::fprintf(stderr, "%s", verdict.Text().c_str());
      return verdict.valid ? 0 : 1;
    };
  };
  const auto xmllint = [&] {
    const int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) ::dup2(devnull, 2);
    ::execlp("xmllint", "xmllint", "--stream", "--noout", "--schema", schemaPath.c_str(), file.c_str(),
             static_cast<char*>(nullptr));
    return 127;
  };
  std::vector<double> inPlace, pushed, lint;
  long inPlacePeak = 0, pushedPeak = 0, lintPeak = 0;
  for (int r = 0; r < rounds; ++r) {  // in turns, so that a busy moment costs each alike
    auto [a, pa] = Measure(ours(false));
    auto [b, pb] = Measure(ours(true));
    auto [c, pc] = Measure(xmllint);
    inPlace.push_back(a), pushed.push_back(b), lint.push_back(c);
    inPlacePeak = std::max(inPlacePeak, pa), pushedPeak = std::max(pushedPeak, pb), lintPeak = std::max(lintPeak, pc);
  }
  const auto best = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  std::printf("validator, in place   : best %.3f s, peak %.0f MB\n", best(inPlace), inPlacePeak / 1e6);
  std::printf("validator, 64 KB parts: best %.3f s, peak %.0f MB\n", best(pushed), pushedPeak / 1e6);
  std::printf("xmllint --stream      : best %.3f s, peak %.0f MB\n", best(lint), lintPeak / 1e6);
  std::printf("ratio (in place / xmllint): %.2f\n", best(inPlace) / best(lint));
  std::filesystem::remove(file);
  return 0;
}
