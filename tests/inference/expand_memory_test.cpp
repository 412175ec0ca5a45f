#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "injected_memory.hpp"
#include "tiny_model.hpp"
#include "vemo/inference/bind.hpp"
#include "vemo/inference/bundle.hpp"
#include "vemo/inference/reconstruct.hpp"
#include "vemo/json/writer.hpp"
#include "vemo/sys/memory_status.hpp"

namespace vemo {
namespace {

using tools::BundleWriter;
using tools::CodebookOptions;
using tools::ScratchDir;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

json::Object& object_of(json::Value& v) { return *v.as_object(); }

json::Object& tensors_of(json::Value& config) { return *object_of(config)["tensors"].as_object(); }

using tiny::cpu_request;

// A one-layer model whose query and up projections are codebooks, and 200 one-bit codebooks
// under its layer prefix that no model reads, all over the bytes of the first of them.
struct JunkBundle {
  static constexpr int kJunk = 200;
  ScratchDir scratch;
  std::string dir = scratch.sub("lfm2-350m");

  JunkBundle() {
    BundleWriter w = tiny::attention_model(1);
    const CodebookOptions options{.bits = 4, .group_size = 4};
    w.codebook(tiny::layer_name(0, "self_attn.q_proj.weight"), 8, 8, tools::random_matrix(8, 8, 1), options)
        .codebook(tiny::layer_name(0, "mlp.up_proj.weight"), 16, 8, tools::random_matrix(16, 8, 2), options)
        .codebook(junk_name(0), 256, 1024, tools::random_matrix(256, 1024, 3), {.bits = 1, .group_size = 256});
    json::Value config = w.config_json().value();
    json::Object& tensors = tensors_of(config);
    const json::Value first = tensors[junk_name(0)];
    for (int k = 1; k < kJunk; ++k) tensors[junk_name(k)] = first;
    EXPECT_TRUE(tools::write_bundle_files(dir, json::write(config), w.weight_bin().value()));
  }

  static std::string junk_name(int k) { return fmt::format("model.layers.0.junk{:06}", k); }
};

// Expanding ahead holds the two projections the model binds and none of the junk, which is
// in the table and a megabyte each when expanded; the plan's need is the two projections.
TEST(ExpandMemory, CodebooksNoModelReadsAreNeitherExpandedNorCounted) {
  JunkBundle junk;
  auto opened = open_bundle(junk.dir);
  ASSERT_TRUE(opened) << opened.error().text();
  Bundle& b = *opened;
  for (int k = 0; k < JunkBundle::kJunk; ++k)
    ASSERT_TRUE(std::holds_alternative<TensorEntry::Codebook>(b.tensors.at(JunkBundle::junk_name(k)).value));

  const std::vector<PlannedExpansion> plan = plan_expansions(b, "lfm/lfm2-350m", b.config);
  EXPECT_EQ(plan, (std::vector<PlannedExpansion>{{tiny::layer_name(0, "self_attn.q_proj.weight"), true},
                                                 {tiny::layer_name(0, "mlp.up_proj.weight"), true}}));
  EXPECT_EQ(expansion_bytes(b, plan), (8 * 8 + 16 * 8) * sizeof(float));
  expand_ahead(b, plan);
  std::vector<std::string> held;
  for (const auto& [name, ahead] : b.expanded) held.push_back(name);
  EXPECT_EQ(held, (std::vector<std::string>{tiny::layer_name(0, "mlp.up_proj.weight"),
                                            tiny::layer_name(0, "self_attn.q_proj.weight")}));

  for (bool profile : {false, true}) {
    const auto model = load_model(cpu_request(junk.dir, profile));
    EXPECT_TRUE(model) << model.error().text();
  }
}

// Every raw tensor of two dimensions becomes a codebook of the same shape.
void all_codebooks(BundleWriter& w) {
  json::Value config = w.config_json().value();
  for (auto& [name, desc] : tensors_of(config)) {
    const json::Array& shape = *object_of(desc)["shape"].as_array();
    if (*object_of(desc)["kind"].as_string() != "raw" || shape.size() != 2) continue;
    const std::vector<float> values = w.expected(name).value();
    w.codebook(name, *shape[0].as_u64(), *shape[1].as_u64(), values, {.bits = 4, .group_size = 2});
  }
}

// Models of every layer kind and extra: a plain attention stack whose second layer shares the
// first one's key and value, with an untied head that falls back to the embedding's name, a
// short-form query that wins over the long one, and a projector; experts; a short
// convolution next to a Gated DeltaNet with split projections; Gemma 3n extras.
std::vector<std::pair<std::string, BundleWriter>> every_kind_of_model() {
  std::vector<std::pair<std::string, BundleWriter>> models;
  {
    BundleWriter w;
    tiny::set_dims(w, 3);
    tiny::attention_layer(w, 0);
    tiny::layer_norms(w, 1);
    tiny::attention(w, 1, {}, /*with_kv=*/false);
    tiny::dense_ffn(w, 1);
    tiny::attention_layer(w, 2);
    tiny::matrix(w, "blk.2.attn_q.weight", 8, 8);
    tiny::matrix(w, "mm_projector.weight", 4, 8);
    tiny::model_tensors(w);
    models.emplace_back("lfm/lfm2-350m", std::move(w));
  }
  {
    BundleWriter w;
    tiny::set_dims(w, 2);
    w.model_config().num_experts = 2;
    for (std::uint64_t i = 0; i < 2; ++i) {
      tiny::layer_norms(w, i);
      tiny::attention(w, i);
    }
    tiny::matrix(w, tiny::layer_name(0, "mlp.gate.weight"), 2, 8);
    for (std::uint64_t e = 0; e < 2; ++e) {
      for (const char* part : {"w1", "w3"}) {
        tiny::matrix(w, tiny::layer_name(0, fmt::format("block_sparse_moe.experts.{}.{}.weight", e, part)), 16, 8);
      }
      tiny::matrix(w, tiny::layer_name(0, fmt::format("block_sparse_moe.experts.{}.w2.weight", e)), 8, 16);
    }
    tiny::dense_ffn(w, 1);
    tiny::model_tensors(w);
    models.emplace_back("lfm/lfm2-8b-a1b", std::move(w));
  }
  {
    BundleWriter w;
    tiny::set_dims(w, 2);
    w.model_config().layer_types = std::vector<std::string>{"conv", "linear_attention"};
    tiny::layer_norms(w, 0);
    tiny::short_conv_mixer(w, 0);
    tiny::dense_ffn(w, 0);
    tiny::layer_norms(w, 1);
    tiny::matrix(w, tiny::layer_name(1, "linear_attn.in_proj_qkv.weight"), 12, 8);
    tiny::matrix(w, tiny::layer_name(1, "linear_attn.in_proj_z.weight"), 4, 8);
    tiny::matrix(w, tiny::layer_name(1, "linear_attn.in_proj_ba.weight"), 4, 8);
    tiny::matrix(w, tiny::layer_name(1, "linear_attn.conv1d.weight"), 12, 4);
    tiny::matrix(w, tiny::layer_name(1, "linear_attn.out_proj.weight"), 8, 4);
    tiny::matrix(w, tiny::layer_name(1, "linear_attn.A_log"), 1, 2);
    tiny::matrix(w, tiny::layer_name(1, "linear_attn.dt_bias"), 1, 2);
    tiny::dense_ffn(w, 1);
    tiny::model_tensors(w);
    models.emplace_back("lfm/lfm2-350m", std::move(w));
  }
  {
    BundleWriter w = tiny::attention_model(2);
    for (std::uint64_t i = 0; i < 2; ++i) {
      tiny::matrix(w, tiny::layer_name(i, "per_layer_input_gate.weight"), 2, 8);
      tiny::matrix(w, tiny::layer_name(i, "per_layer_projection.weight"), 8, 2);
      tiny::matrix(w, tiny::layer_name(i, "post_per_layer_input_norm.weight"), 1, 8);
      tiny::matrix(w, tiny::layer_name(i, "altup.modality_router.weight"), 4, 8);
      tiny::matrix(w, tiny::layer_name(i, "altup.router_norm.weight"), 1, 8);
      tiny::matrix(w, tiny::layer_name(i, "altup.prediction_coefs.weight"), 16, 4);
      tiny::matrix(w, tiny::layer_name(i, "altup.correction_coefs.weight"), 4, 4);
      tiny::matrix(w, tiny::layer_name(i, "altup.correct_output_scale"), 1, 8);
      tiny::matrix(w, tiny::layer_name(i, "laurel.linear_left.weight"), 2, 8);
      tiny::matrix(w, tiny::layer_name(i, "laurel.linear_right.weight"), 8, 2);
      tiny::matrix(w, tiny::layer_name(i, "laurel.post_laurel_norm.weight"), 1, 8);
    }
    tiny::matrix(w, "model.language_model.embed_tokens_per_layer.weight", 5, 4);
    tiny::matrix(w, "model.per_layer_model_projection.weight", 4, 8);
    tiny::matrix(w, "model.per_layer_projection_norm.weight", 1, 2);
    for (int k = 0; k < 3; ++k) {
      tiny::matrix(w, fmt::format("model.altup_projections.{}.weight", k), 8, 8);
      tiny::matrix(w, fmt::format("model.altup_unembed_projections.{}.weight", k), 8, 8);
    }
    models.emplace_back("gemma/gemma-3n-e2b-it", std::move(w));
  }
  for (auto& [family, w] : models) all_codebooks(w);
  return models;
}

// The plan follows binding fetch for fetch: with every codebook of the table held ahead for
// as many fetches as anyone could make, binding takes each matrix exactly as often as the plan
// says, and no other.
TEST(ExpandMemory, ThePlanHoldsEveryMatrixFetchOfBinding) {
  constexpr std::uint64_t kMany = 1000;
  for (auto& [family, w] : every_kind_of_model()) {
    SCOPED_TRACE(family);
    ScratchDir scratch;
    Bundle b = tiny::open_written(w, scratch);
    std::map<std::string, std::uint64_t> planned;
    for (const PlannedExpansion& p : plan_expansions(b, family, b.config))
      if (p.shared) ++planned[p.name];
    EXPECT_GE(planned.size(), 8u);

    for (const auto& [name, entry] : b.tensors) {
      if (const auto* codebook = std::get_if<TensorEntry::Codebook>(&entry.value)) {
        auto values = dequantize(*codebook);
        ASSERT_TRUE(values) << name;
        b.expanded[name] = {std::make_shared<const SharedArray<float>>(std::move(*values)), kMany};
      }
    }
    const auto bound = bind_weights(b, family, b.config);
    ASSERT_TRUE(bound) << bound.error().text();
    std::map<std::string, std::uint64_t> fetched;
    for (const auto& [name, entry] : b.tensors) {
      if (!std::holds_alternative<TensorEntry::Codebook>(entry.value)) continue;
      const auto held = b.expanded.find(name);
      const std::uint64_t left = held == b.expanded.end() ? 0 : held->second.fetches;
      if (left != kMany) fetched[name] = kMany - left;
    }
    EXPECT_EQ(fetched, planned);
  }
}

// A 1-bit codebook of 65,536 x 1,048,576 whose 8 GiB of indices are a hole in a sparse
// "weight.bin": bound as a matrix or copied out as a norm, it would need 256 GiB. The load
// fails with the need and the limit, on both the ahead and the profiling path, before any of
// it is allocated or read.
TEST(ExpandMemory, AnExpansionLargerThanTheMachineFailsTheLoadBeforeAllocating) {
  constexpr std::uint64_t kRows = 65536, kCols = 1048576, kPacked = kRows * kCols / 8;
  const test_support::InjectedMemory injected(64 * kGiB);

  for (const std::string& name : {tiny::layer_name(0, "mlp.up_proj.weight"),
                                 tiny::layer_name(0, "input_layernorm.weight")}) {
    SCOPED_TRACE(name);
    BundleWriter w = tiny::attention_model(1);
    w.codebook(name, 16, 8, tools::random_matrix(16, 8, 1), {.bits = 1, .group_size = 16});
    json::Value config = w.config_json().value();
    const std::vector<std::uint8_t> bytes = w.weight_bin().value();
    const std::uint64_t hole = (bytes.size() + 4095) / 4096 * 4096;
    json::Object& desc = *tensors_of(config)[name].as_object();
    desc["shape"] = json::Array{json::Value(kRows), json::Value(kCols)};
    desc["group_size"] = json::Value(kRows);
    (*desc["offsets"].as_object())["packed_indices"] = json::Array{json::Value(hole), json::Value(kPacked)};
    ScratchDir scratch;
    const std::string dir = scratch.sub("lfm2-350m");
    ASSERT_TRUE(tools::write_bundle_files(dir, json::write(config), bytes));
    std::filesystem::resize_file(dir + "/weight.bin", hole + kPacked);  // sparse: nothing written

    auto opened = open_bundle(dir);
    ASSERT_TRUE(opened) << opened.error().text();
    const std::uint64_t need = kRows * kCols * sizeof(float) + opened->fresh_bytes;
    // What the bundle holds decoded already is not needed again.
    const std::string want = fmt::format(
        "unsupported: model weights need {} MiB of memory, more than the {} MiB of physical memory and swap the "
        "system has available",
        (need + kMiB - 1) / kMiB, (64 * kGiB + opened->fresh_bytes) / kMiB);
    for (bool profile : {false, true}) {
      SCOPED_TRACE(profile ? "profiled" : "ahead");
      sys::restart_peak_memory();
      const double before = sys::process_status_bytes("VmRSS").value_or(0);
      const auto model = load_model(cpu_request(dir, profile));
      const double peak = sys::process_status_bytes("VmHWM").value_or(0);
      ASSERT_FALSE(model);
      EXPECT_EQ(model.error().text(), want);
      EXPECT_LT(peak - before, 64.0 * kMiB);
    }
  }
}

// A shape of more rows than the codebooks cover expands to the rows they cover, and that is
// what the need counts: a norm whose shape says 2^40 rows but whose one block of one row holds
// its 8 values needs 32 bytes, not 32 TiB, and the model loads.
TEST(ExpandMemory, TheNeedCountsWhatTheExpansionMakesNotTheShape) {
  const std::string name = tiny::layer_name(0, "input_layernorm.weight");
  BundleWriter w = tiny::attention_model(1);
  w.codebook(name, 1, 8, tools::random_matrix(1, 8, 1), {.bits = 1, .group_size = 1});
  json::Value config = w.config_json().value();
  object_of(tensors_of(config)[name])["shape"] = json::Array{json::Value(std::uint64_t{1} << 40), json::Value(8)};
  ScratchDir scratch;
  const std::string dir = scratch.sub("lfm2-350m");
  ASSERT_TRUE(tools::write_bundle_files(dir, json::write(config), w.weight_bin().value()));

  auto opened = open_bundle(dir);
  ASSERT_TRUE(opened) << opened.error().text();
  const std::vector<PlannedExpansion> plan = plan_expansions(*opened, "lfm/lfm2-350m", opened->config);
  ASSERT_EQ(plan, (std::vector<PlannedExpansion>{{name, false}}));
  EXPECT_EQ(expansion_bytes(*opened, plan), 8 * sizeof(float));
  const auto model = load_model(cpu_request(dir, false));
  EXPECT_TRUE(model) << model.error().text();
}

// The need is named in whole MiB, rounded up; a need that saturated (sizes past 64 bits) is
// named as the largest, not wrapped around to nothing. What the process holds of the need
// counts once: it is out of the limit already, and not needed again.
TEST(ExpandMemory, TheNeedIsRoundedUpWithoutWrapping) {
  const test_support::InjectedMemory injected(kGiB);
  const std::string tail = " MiB of memory, more than the {} MiB of physical memory and swap the system has available";
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::uint64_t need, held;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> mib;  // need and limit named, when refused
  } cases[] = {
      {0, 0, std::nullopt},
      {kGiB, 0, std::nullopt},
      {kGiB + 1, 0, std::pair{1025, 1024}},
      {kGiB + 5 * kMiB, 5 * kMiB, std::nullopt},
      {kGiB + 5 * kMiB + 1, 5 * kMiB, std::pair{1030, 1029}},
      {max, 0, std::pair{max / kMiB + 1, 1024}},
      {max - kMiB + 1, 0, std::pair{max / kMiB, 1024}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.need);
    const auto checked = reserve_memory_need("model weights", c.need, c.held);
    ASSERT_EQ(checked.has_value(), !c.mib);
    if (c.mib) {
      EXPECT_EQ(checked.error().text(),
                fmt::format("unsupported: model weights need {}", c.mib->first) + fmt::format(fmt::runtime(tail), c.mib->second));
    }
  }
}

}  // namespace
}  // namespace vemo
