// Throughput of Lifecycle::ingest over a realistic rollout of about 100 MB.
//   bench_ingest [--rollout=FILE] [benchmark flags]   reads FILE instead of generating the rollout
//   bench_ingest --write-rollout=FILE                 writes the generated rollout and exits
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/RolloutGenerator.h"
#include "codex/Lifecycle.h"
#include "json/RecordScan.h"

#include <simdjson.h>

namespace {

constexpr std::size_t kRolloutBytes = 100'000'000;

std::string& rollout() {
  static std::string bytes;
  return bytes;
}

std::vector<std::string_view> lines(std::string_view bytes) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0; start < bytes.size();) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    if (end > start) out.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

void ingestRollout(benchmark::State& state, glowmark::LinePadding padding) {
  const std::vector<std::string_view> records = lines(rollout());
  glowmark::Lifecycle last;
  for (auto _ : state) {
    glowmark::Lifecycle lifecycle;
    for (const std::string_view line : records) lifecycle.ingest(line, padding);
    benchmark::DoNotOptimize(lifecycle);
    last = lifecycle;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rollout().size()));
  state.counters["lines"] = static_cast<double>(records.size());
  // A rollout that stopped being read would be fast for the wrong reason.
  if (last.parseFailed || !last.completionEvent) state.SkipWithError("the rollout was not read as expected");
}
// Rates are per CPU second (Google Benchmark's default), which a busy machine skews least.
// For `padded`, every line is followed by the next one, and the buffer keeps spare capacity after the last.
BENCHMARK_CAPTURE(ingestRollout, copied, glowmark::LinePadding::absent)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK_CAPTURE(ingestRollout, padded, glowmark::LinePadding::readable)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// Every value of an On-Demand document visited, every string and key unescaped (which is where On-Demand
// checks escapes): On-Demand with full validation, public API only.
bool visitAll(simdjson::ondemand::value value);
bool visitObject(simdjson::ondemand::object object) {
  for (auto member : object) {
    simdjson::ondemand::field field;
    std::string_view key;
    if (std::move(member).get(field) != simdjson::SUCCESS ||
        field.unescaped_key().get(key) != simdjson::SUCCESS || !visitAll(field.value())) {
      return false;
    }
  }
  return true;
}
bool visitArray(simdjson::ondemand::array array) {
  for (auto element : array) {
    simdjson::ondemand::value item;
    if (element.get(item) != simdjson::SUCCESS || !visitAll(item)) return false;
  }
  return true;
}
bool visitAll(simdjson::ondemand::value value) {
  simdjson::ondemand::json_type type;
  if (value.type().get(type) != simdjson::SUCCESS) return false;
  switch (type) {
    case simdjson::ondemand::json_type::object: {
      simdjson::ondemand::object object;
      return value.get_object().get(object) == simdjson::SUCCESS && visitObject(object);
    }
    case simdjson::ondemand::json_type::array: {
      simdjson::ondemand::array array;
      return value.get_array().get(array) == simdjson::SUCCESS && visitArray(array);
    }
    case simdjson::ondemand::json_type::string: {
      std::string_view text;
      return value.get_string().get(text) == simdjson::SUCCESS;
    }
    case simdjson::ondemand::json_type::number: {
      simdjson::ondemand::number number;
      return value.get_number().get(number) == simdjson::SUCCESS;
    }
    case simdjson::ondemand::json_type::boolean: {
      bool truth;
      return value.get_bool().get(truth) == simdjson::SUCCESS;
    }
    case simdjson::ondemand::json_type::null: {
      bool null;
      return value.is_null().get(null) == simdjson::SUCCESS && null;
    }
  }
  return false;
}
bool onDemandAccepts(simdjson::ondemand::parser& parser, std::string_view line) {
  simdjson::ondemand::document document;
  if (parser
          .iterate(
              simdjson::padded_string_view(line.data(), line.size(), line.size() + glowmark::kLinePadding))
          .get(document) != simdjson::SUCCESS) {
    return false;
  }
  simdjson::ondemand::object object;
  if (document.get_object().get(object) != simdjson::SUCCESS || !visitObject(object)) return false;
  return document.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

// The alternatives to the reader's own walk, on the same lines: simdjson's public DOM parser, which
// validates everything but copies every string into its tape; its On-Demand parser with every value
// visited and every string unescaped; and the walk alone without the lifecycle. These say whether the
// walk still pays for its code.
void validateRollout(benchmark::State& state, int how) {
  const std::vector<std::string_view> records = lines(rollout());
  simdjson::dom::parser parser(std::size_t{1} << 20);
  simdjson::ondemand::parser onDemand;
  std::size_t accepted = 0;
  for (auto _ : state) {
    accepted = 0;
    for (const std::string_view line : records) {
      if (how == 0) {
        simdjson::dom::element root;
        if (parser.parse(line.data(), line.size(), false).get(root) == simdjson::SUCCESS) ++accepted;
      } else if (how == 1) {
        if (onDemandAccepts(onDemand, line)) ++accepted;
      } else {
        if (glowmark::scanRecord(line, glowmark::LinePadding::readable)) ++accepted;
      }
    }
    benchmark::DoNotOptimize(accepted);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rollout().size()));
  if (accepted != records.size()) state.SkipWithError("a line was refused");
}
BENCHMARK_CAPTURE(validateRollout, simdjsonDom, 0)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(validateRollout, simdjsonOnDemand, 1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(validateRollout, recordScan, 2)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void parseTimestamp(benchmark::State& state) {
  const std::string_view text = "2026-12-16T22:44:46.123Z";
  for (auto _ : state) {
    auto date = glowmark::parseTimestamp(text);
    benchmark::DoNotOptimize(date);
  }
}
BENCHMARK(parseTimestamp);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  std::string source;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--write-rollout=")) {
      std::ofstream(std::string(arg.substr(16)), std::ios::binary)
          << glowmark::bench::RolloutGenerator().generate(kRolloutBytes);
      return 0;
    }
    if (arg.starts_with("--rollout=")) {
      source = arg.substr(10);
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (source.empty()) {
    rollout() = glowmark::bench::RolloutGenerator().generate(kRolloutBytes);
  } else {
    std::ifstream in(source, std::ios::binary | std::ios::ate);
    rollout().resize(in ? static_cast<std::size_t>(in.tellg()) : 0);
    in.seekg(0);
    if (!in || rollout().empty() ||
        !in.read(rollout().data(), static_cast<std::streamsize>(rollout().size()))) {
      std::cerr << "cannot read " << source << "\n";
      return 1;
    }
  }
  rollout().reserve(rollout().size() + glowmark::kLinePadding);
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
