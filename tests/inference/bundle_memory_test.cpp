// The fresh memory a bundle's table needs: known and checked before anything is decoded, and
// one array for every range of bytes however many tensors name it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "injected_memory.hpp"
#include "vemo/inference/bundle.hpp"
#include "vemo/sys/memory_status.hpp"
#include "vemo/tools/bundle_writer.hpp"

namespace vemo {
namespace {

using tools::BundleWriter;
using tools::ScratchDir;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

Result<Bundle> open_written(const BundleWriter& w, const ScratchDir& scratch) {
  const std::string dir = scratch.sub("b");
  if (Status s = w.write(dir); !s) return fail(std::move(s.error()));
  return open_bundle(dir);
}

const TensorEntry::Raw& raw(const Bundle& b, const std::string& name) {
  return std::get<TensorEntry::Raw>(b.tensors.at(name).value);
}

const TensorEntry::Codebook& codebook(const Bundle& b, const std::string& name) {
  return std::get<TensorEntry::Codebook>(b.tensors.at(name).value);
}

// What opening needs for halves of `bytes` bytes, and the memory error that need must give
// on this machine.
std::uint64_t half_need(std::uint64_t bytes) { return bytes / 2 * sizeof(float); }

// The memory error's text up to the limit, and after it: under an address-space limit the
// figure moves with what the process has mapped meanwhile.
void expect_memory_error(const EngineError& error, std::uint64_t need, const sys::MemoryLimit& limit) {
  EXPECT_EQ(error.kind, ErrorKind::Unsupported);
  const std::string head =
      fmt::format("unsupported: model weights need {} MiB of memory, more than the ", (need + kMiB - 1) / kMiB);
  const std::string tail = fmt::format(" MiB of {}", limit.what);
  EXPECT_TRUE(error.text().starts_with(head) && error.text().ends_with(tail)) << error.text();
}

// A raw f16 tensor whose decoded values need more than the machine can give the process, in a
// sparse "weight.bin" that holds nothing but it.
struct Oversized {
  sys::MemoryLimit limit;
  std::uint64_t bytes = 0;
};

std::optional<Oversized> oversized_half_tensor(BundleWriter& w) {
  const std::optional<sys::MemoryLimit> limit = sys::memory_limit();
  if (!limit) return std::nullopt;
  const std::uint64_t bytes = (limit->bytes / 4 + kMiB) * 2;  // halves of more than a quarter of the limit
  w.raw_range("model.embed_tokens.weight", "f16", {bytes / 2}, {0, bytes}).weight_size(bytes);
  return Oversized{*limit, bytes};
}

TEST(BundleMemory, TensorsNamingOneRangeShareOneArray) {
  constexpr std::uint64_t kHalves = 512 * 1024;  // 1 MiB of halves at the start of "weight.bin"
  constexpr std::uint64_t kCopies = 20'000;
  BundleWriter w;
  w.raw_f16("a.base", {kHalves}, tools::random_matrix(1, kHalves, 5));
  for (std::uint64_t i = 0; i < kCopies; ++i) w.raw_range(fmt::format("copy.{:05}", i), "f16", {kHalves}, {0, 2 * kHalves});
  w.raw_range("label.bf16", "bf16", {kHalves}, {0, 2 * kHalves});  // any label but "f32" is halves
  // The same bytes as floats are another array: read in place, on a float boundary.
  w.raw_range("as.f32", "f32", {kHalves / 2}, {0, 2 * kHalves});
  // Off the boundary they are decoded, once for both tensors that name them.
  w.raw_range("odd.f32.a", "f32", {1024}, {2, 4096}).raw_range("odd.f32.b", "f32", {1024}, {2, 4096});
  // A codebook's halves over the same range are the same values as the raw halves.
  w.codebook_range("cb", 4, 4, {.bits = 1, .group_size = 4}, {8, 2}, {0, 2 * kHalves});

  ScratchDir scratch;
  const auto b = open_written(w, scratch);
  ASSERT_TRUE(b) << b.error().text();
  ASSERT_EQ(b->tensors.size(), kCopies + 6);

  const WeightArray& base = raw(*b, "a.base").data;
  EXPECT_EQ(*base, *w.expected("a.base"));
  for (std::uint64_t i = 0; i < kCopies; ++i) {
    const TensorEntry::Raw& copy = raw(*b, fmt::format("copy.{:05}", i));
    ASSERT_EQ(copy.data, base) << i;
    EXPECT_EQ(copy.shape, std::vector<std::uint64_t>{kHalves});
  }
  EXPECT_EQ(raw(*b, "label.bf16").data, base);
  EXPECT_EQ(raw(*b, "label.bf16").dtype, "bf16");
  EXPECT_EQ(codebook(*b, "cb").codebook.data(), base->data());
  EXPECT_EQ(codebook(*b, "cb").codebook_dims, (std::vector<std::uint64_t>{kHalves / 2, 2}));

  const auto& as_f32 = raw(*b, "as.f32").data;
  EXPECT_EQ(static_cast<const void*>(as_f32->data()), b->weight_map->bytes().data());
  EXPECT_EQ(raw(*b, "odd.f32.a").data, raw(*b, "odd.f32.b").data);
  EXPECT_NE(raw(*b, "odd.f32.a").data, as_f32);
  EXPECT_EQ(raw(*b, "odd.f32.a").data->size(), 1024u);

  // One copy of the halves and one of the floats off the boundary; nothing for the rest.
  EXPECT_EQ(b->fresh_bytes, half_need(2 * kHalves) + 4096);
}

TEST(BundleMemory, FreshBytesCountOnlyArraysOfTheirOwn) {
  BundleWriter w;
  w.raw_f32("a.float", {1}, std::vector<float>{5})                 // bytes 0..3: read in place
      .raw_f16("b.half", {3}, std::vector<float>{1, 2, 3})         // bytes 4..9
      .raw_f32("c.float", {2}, std::vector<float>{6, 7})           // bytes 10..17: off the float boundary
      .codebook("d.cb", 2, 2, std::vector<float>{1, 2, 3, 4}, {.bits = 1, .group_size = 2})  // 18, halves 19..22
      .raw_range("e.same", "f32", {1}, {0, 4})
      .raw_range("f.empty", "f16", {0}, {3, 0});
  ScratchDir scratch;
  const auto b = open_written(w, scratch);
  ASSERT_TRUE(b) << b.error().text();
  // Three halves, two floats off the boundary, two codebook halves: four bytes a value. The
  // float in place, the packed indices and the empty range hold nothing of their own.
  EXPECT_EQ(b->fresh_bytes, (3u + 2 + 2) * sizeof(float));
  EXPECT_EQ(raw(*b, "e.same").data, raw(*b, "a.float").data);
  EXPECT_EQ(*raw(*b, "e.same").data, std::vector<float>{5});
  EXPECT_EQ(*raw(*b, "c.float").data, (std::vector<float>{6, 7}));
  EXPECT_TRUE(raw(*b, "f.empty").data->empty());
}

TEST(BundleMemory, WeightsBeyondWhatTheMachineCanGiveAreRefusedBeforeDecoding) {
  const test_support::InjectedMemory injected(std::uint64_t{1} << 30);
  BundleWriter w;
  const auto huge = oversized_half_tensor(w);
  if (!huge) GTEST_SKIP() << "the system tells no memory limit";
  // Well-formed small tensors beside it do not change the answer.
  w.raw_f16("model.norm.weight", {8}, tools::random_matrix(1, 8, 1));
  ScratchDir scratch;
  const auto b = open_written(w, scratch);
  ASSERT_FALSE(b) << "opened " << huge->bytes << " bytes of halves";
  expect_memory_error(b.error(), half_need(huge->bytes) + 8 * sizeof(float), huge->limit);
}

// The count bounds come first: a huge tensor in the table is neither decoded nor weighed.
TEST(BundleMemory, CountBoundsAreJudgedBeforeTheTable) {
  BundleWriter w;
  w.model_config().num_layers = 1'000'000'000'000;
  const test_support::InjectedMemory injected(std::uint64_t{1} << 30);
  if (!oversized_half_tensor(w)) GTEST_SKIP() << "the system tells no memory limit";
  ScratchDir scratch;
  const auto b = open_written(w, scratch);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "format: model.num_layers 1000000000000 exceeds the supported maximum 65536");
}

}  // namespace
}  // namespace vemo
