// Tokenizer load time, encode throughput and encode memory on the shared reference files:
//   BM_LoadGemma3                    load of the 33 MB Gemma 3 tokenizer.json
//   BM_Encode/<file>/<text>          MB/s over a 100 KB English or mixed-script text
//   BM_EncodeRun/<file>/<text>/<MB> a whole text of blanks (spaces, or spaces, tabs, U+3000 and
//                                    no-break spaces mixed), or one word as long as the text (a
//                                    DNA sequence), against English prose of the same size
//   BM_EncodeMemory/<file>/<text>    peak resident memory that encoding a 32 MB text adds, as a
//                                    multiple of the text (counter peak_over_text)
// The reference folder comes from VEMO_REFERENCE_DIR (default: ../shared/reference beside the
// source tree). Without the reference files there is nothing to measure, and the program says
// so and fails.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "vemo/subword/tokenizer.hpp"
#include "vemo/sys/memory_status.hpp"

namespace {

namespace fs = std::filesystem;
using vemo::subword::Tokenizer;

constexpr std::size_t kTextBytes = 100 * 1024;
constexpr std::size_t kLargeTextBytes = 32 * 1024 * 1024;

// Set when a benchmark could not measure, so that the run fails.
bool g_failed = false;

void fail(benchmark::State& state, const std::string& message) {
  g_failed = true;
  state.SkipWithError(message.c_str());
}

fs::path tokenizers_dir() {
  const char* dir = std::getenv("VEMO_REFERENCE_DIR");
  fs::path root = dir != nullptr && *dir != '\0' ? fs::path(dir)
                                                 : fs::path(__FILE__).parent_path() / ".." / ".." / "shared" / "reference";
  return root / "tokenizers";
}

fs::path tokenizer_path(const std::string& name) { return tokenizers_dir() / name / "tokenizer.json"; }

// A small deterministic generator, so every run encodes the same text.
struct Lcg {
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  std::uint32_t next(std::uint32_t bound) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>((state >> 33) % bound);
  }
};

std::string english_text(std::size_t bytes = kTextBytes) {
  static const char* const kWords[] = {
      "the",     "of",      "and",      "to",        "in",       "a",        "is",       "that",    "for",
      "it",      "as",      "was",      "with",      "be",       "by",       "on",       "not",     "he",
      "this",    "are",     "or",       "his",       "from",     "at",       "which",    "but",     "have",
      "an",      "had",     "they",     "you",       "were",     "their",    "one",      "all",     "we",
      "can",     "her",     "has",      "there",     "been",     "if",       "more",     "when",    "will",
      "would",   "who",     "so",       "no",        "model",    "language", "weather",  "river",   "mountain",
      "village", "history", "science",  "beautiful", "question", "answer",   "computer", "morning", "evening",
      "through", "between", "important", "government", "children", "understand", "together", "however",
      "something", "different", "information", "development", "experience", "remember", "possible"};
  constexpr std::size_t kWordCount = sizeof kWords / sizeof kWords[0];
  Lcg rng;
  std::string text;
  while (text.size() < bytes) {
    std::uint32_t length = 6 + rng.next(14);
    for (std::uint32_t w = 0; w < length; ++w) {
      std::string word = kWords[rng.next(kWordCount)];
      if (w == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
      text += word;
      text += w + 1 == length ? "" : (rng.next(9) == 0 ? ", " : " ");
    }
    text += rng.next(5) == 0 ? ".\n\n" : ". ";
  }
  text.resize(bytes);
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0x80)) text.pop_back();
  return text;
}

std::string mixed_text(std::size_t bytes = kTextBytes) {
  static const char* const kParts[] = {
      "The quick brown fox jumps over the lazy dog. ",
      "机器学习是人工智能的一个分支，它使计算机能够从数据中学习。",
      "日本語のテキストとカタカナ、ひらがなを含む文章です。",
      "Привет, мир! Это пример текста на русском языке. ",
      "مرحبا بالعالم! هذا نص تجريبي باللغة العربية. ",
      "😀 👍🏽 🇺🇸 ❤️ 👨‍👩‍👧‍👦 ",
      "3.14159 2024-06-01 1,234,567 0xFF 42% ",
      "def f(x):\n    return [i * 2 for i in range(x) if i % 3 == 0]\n",
      "for (int i = 0; i < n; ++i) { sum += a[i] * b[i]; }\n",
      "Ελληνικά κείμενα και עברית טקסט ",
      "한국어 텍스트입니다. ",
  };
  constexpr std::size_t kPartCount = sizeof kParts / sizeof kParts[0];
  Lcg rng;
  std::string text;
  while (text.size() < bytes) text += kParts[rng.next(kPartCount)];
  // Cut at a character boundary.
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// Blanks only: spaces, or a mix of spaces, tabs, U+3000 and no-break spaces.
std::string blank_text(std::size_t bytes, bool mixed) {
  static const char* const kBlanks[] = {" ", "\t", "\u3000", "\u00a0"};
  Lcg rng;
  std::string text;
  while (text.size() < bytes) text += mixed ? kBlanks[rng.next(4)] : " ";
  while (text.size() > bytes) text.pop_back();
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0x80)) text.pop_back();
  return text;
}

// A word as long as the text: no pre-tokenizer cuts it, and the model merges all of it at once.
std::string dna_text(std::size_t bytes) {
  Lcg rng;
  std::string text;
  while (text.size() < bytes) text += "ACGT"[rng.next(4)];
  return text;
}

const Tokenizer* cached_tokenizer(const std::string& name, benchmark::State& state) {
  static std::map<std::string, std::unique_ptr<Tokenizer>> loaded;
  auto it = loaded.find(name);
  if (it == loaded.end()) {
    auto tokenizer = Tokenizer::from_file(tokenizer_path(name));
    if (!tokenizer) {
      fail(state, "cannot load " + name + ": " + tokenizer.error());
      return nullptr;
    }
    it = loaded.emplace(name, std::make_unique<Tokenizer>(std::move(*tokenizer))).first;
  }
  return it->second.get();
}

void BM_LoadGemma3(benchmark::State& state) {
  fs::path path = tokenizer_path("gemma3");
  for (auto _ : state) {
    auto tokenizer = Tokenizer::from_file(path);
    if (!tokenizer) {
      fail(state, tokenizer.error());
      return;
    }
    benchmark::DoNotOptimize(tokenizer->added_tokens().size());
  }
}
BENCHMARK(BM_LoadGemma3)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Encode(benchmark::State& state, const std::string& file, bool mixed) {
  const Tokenizer* tokenizer = cached_tokenizer(file, state);
  if (tokenizer == nullptr) return;
  const std::string text = mixed ? mixed_text() : english_text();
  std::size_t tokens = 0;
  for (auto _ : state) {
    auto ids = tokenizer->encode(text);
    if (!ids) {
      fail(state, ids.error().message);
      return;
    }
    tokens = ids->size();
    benchmark::DoNotOptimize(ids->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK_CAPTURE(BM_Encode, qwen3/english, std::string("qwen3"), false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, qwen3/mixed, std::string("qwen3"), true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, gemma3/english, std::string("gemma3"), false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, gemma3/mixed, std::string("gemma3"), true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, llama3/english, std::string("llama3"), false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, llama3/mixed, std::string("llama3"), true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, mistral/english, std::string("mistral"), false)->Unit(benchmark::kMillisecond);

enum class RunKind { Prose, Spaces, MixedBlanks, Dna };

// One encode of a large text a round; its thread CPU time is the figure (the CPU column).
void BM_EncodeRun(benchmark::State& state, const std::string& file, RunKind kind) {
  const Tokenizer* tokenizer = cached_tokenizer(file, state);
  if (tokenizer == nullptr) return;
  const auto bytes = static_cast<std::size_t>(state.range(0)) << 20;
  const std::string text = kind == RunKind::Prose ? english_text(bytes)
                           : kind == RunKind::Dna  ? dna_text(bytes)
                                                   : blank_text(bytes, kind == RunKind::MixedBlanks);
  for (auto _ : state) {
    auto ids = tokenizer->encode(text);
    if (!ids) {
      fail(state, ids.error().message);
      return;
    }
    benchmark::DoNotOptimize(ids->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
#define VEMO_RUN_BENCHMARKS(file)                                                                                \
  BENCHMARK_CAPTURE(BM_EncodeRun, file/prose, std::string(#file), RunKind::Prose)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(2); \
  BENCHMARK_CAPTURE(BM_EncodeRun, file/spaces, std::string(#file), RunKind::Spaces)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(2); \
  BENCHMARK_CAPTURE(BM_EncodeRun, file/blanks, std::string(#file), RunKind::MixedBlanks)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(2); \
  BENCHMARK_CAPTURE(BM_EncodeRun, file/dna, std::string(#file), RunKind::Dna)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)
VEMO_RUN_BENCHMARKS(qwen3);
VEMO_RUN_BENCHMARKS(llama3);
VEMO_RUN_BENCHMARKS(mistral);

// Peak memory of one encode of a large text over the memory before it: freed memory is handed
// back and the peak restarted from the current size first, so that loading does not count.
void BM_EncodeMemory(benchmark::State& state, const std::string& file, bool mixed) {
  const Tokenizer* tokenizer = cached_tokenizer(file, state);
  if (tokenizer == nullptr) return;
  const std::string text = mixed ? mixed_text(kLargeTextBytes) : english_text(kLargeTextBytes);
  double over_text = 0.0;
  for (auto _ : state) {
    vemo::sys::restart_peak_memory();
    const double before = vemo::sys::process_status_bytes("VmRSS").value_or(0.0);
    auto ids = tokenizer->encode(text);
    const double peak = vemo::sys::process_status_bytes("VmHWM").value_or(0.0);
    if (!ids || before == 0.0) {
      fail(state, ids ? "cannot read /proc/self/status" : ids.error().message);
      return;
    }
    benchmark::DoNotOptimize(ids->data());
    over_text = (peak - before) / static_cast<double>(text.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["peak_over_text"] = over_text;
}
BENCHMARK_CAPTURE(BM_EncodeMemory, qwen3/english, std::string("qwen3"), false)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_EncodeMemory, gemma3/mixed, std::string("gemma3"), true)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (const char* name : {"qwen3", "gemma3"}) {
    if (!fs::is_regular_file(tokenizer_path(name))) {
      std::fprintf(stderr, "nothing to measure: %s not found (set VEMO_REFERENCE_DIR)\n",
                   tokenizer_path(name).string().c_str());
      return 1;
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return g_failed ? 1 : 0;
}
