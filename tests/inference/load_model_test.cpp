/*
 * Loads tiny bundles written into scratch folders and checks what load_model makes of them. It
 * covers which registry family a folder name or an explicit id selects, the flags, scales and
 * config values each family brings, and the kind and text of each load error. It also checks the
 * tokenizer and profiling report a load attaches, and how drop_model, destruction and moves
 * release the shared arrays. Each test builds a bundle with the tiny helpers, loads it through
 * cpu_request or load_written, and compares the resulting Model's fields.
 */
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tiny_model.hpp"
#include "vemo/inference/model.hpp"
#include "vemo/json/writer.hpp"
#include "vemo/kernel/simd.hpp"

namespace vemo {
namespace {

using tiny::BundleWriter;
using tiny::ScratchDir;

using tiny::cpu_request;

using tiny::load_written;

// A word-level tokenizer with four ids, whose id 3 is also declared as a special added token. The
// tokenizer test expects the load to list that id among the stop ids, and load_shared_model writes
// this file so the model owns a tokenizer to watch.
const std::string kStopTokenizer =
    R"({"version":"1.0","truncation":null,"padding":null,"added_tokens":[{"id":3,"content":"<|im_end|>",)"
    R"("single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true}],)"
    R"("normalizer":null,"pre_tokenizer":{"type":"WhitespaceSplit"},"post_processor":null,"decoder":null,)"
    R"("model":{"type":"WordLevel","vocab":{"[UNK]":0,"a":1,"b":2,"<|im_end|>":3},"unk_token":"[UNK]"}})";

// The default request names the default family but carries no path, and loading it as it stands
// fails with InvalidParam, so the path is the one field a caller must always set.
TEST(LoadModel, DefaultRequestAndMissingPath) {
  const LoadRequest request = default_load_request();
  EXPECT_EQ(request.model_id, "gemma/gemma-4-e2b-it");
  EXPECT_FALSE(request.path.has_value());
  EXPECT_FALSE(request.explicit_model_id);
  EXPECT_FALSE(request.profile);
  EXPECT_EQ(request.compute, ComputeMode::Auto);

  auto loaded = load_model(default_load_request());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), (EngineError{ErrorKind::InvalidParam, "model path required"}));
}

// The folder name qwen3-1.7b_q4 resolves to registry row 1; comparing data() pointers checks that
// the model's family points into the registry's own text rather than holding a copy of it.
TEST(LoadModel, FamilyFromTheFolderName) {
  BundleWriter w = tiny::attention_model(2);
  // These values go into the written bundle config, so they show what the bundle said apart from
  // what the family makes of it.
  w.model_config().rope_theta = 10000.0f;
  w.model_config().hidden_act = "silu";
  ScratchDir scratch;
  auto loaded = load_written(w, scratch, "qwen3-1.7b_q4");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  const Model& m = *loaded;
  EXPECT_EQ(m.family, "qwen/qwen3-1.7b");
  EXPECT_EQ(m.family.data(), MODEL_REGISTRY[1].alias.data());  // the registry's own text
  EXPECT_EQ(m.model_class, ModelClass::DenseText);
  EXPECT_EQ(m.aux_tag, 1);
  // The bundle keeps its written base of 10000, while the effective config holds 1000000: as
  // RopeBase below shows, a base within half a unit of 10000 counts as unset for these families
  // and takes the family default instead.
  EXPECT_EQ(m.config.rope_theta, 1000000.0f);
  EXPECT_EQ(m.bundle.config.rope_theta, 10000.0f);
  EXPECT_EQ(m.bundle.dir, scratch.path() + "/qwen3-1.7b_q4");
  EXPECT_EQ(m.weights.layers.size(), 2u);
  EXPECT_EQ(m.weights.lm_head.data, m.weights.embed_tokens.data);  // Qwen3 ties its head

  // None of the gemma-specific switches apply here, so the embedding stays unscaled and the logits
  // get no softcap.
  EXPECT_FALSE(m.gemma_norm || m.is_gemma4 || m.is_gemma3n || m.gelu_ffn || m.use_cuda || m.profile);
  EXPECT_EQ(m.embed_scale, 1.0f);
  EXPECT_FALSE(m.final_logit_softcap.has_value());
  // The backend text is the CPU path plus the SIMD level the build reports. No tokenizer.json was
  // written, so the tokenizer is empty, as are CUDA, the decode state and the report, and all
  // timings start at zero.
  EXPECT_EQ(m.backend, "cpu simd=" + std::string(simd_level()));
  EXPECT_FALSE(m.cuda || m.tokenizer || m.decode_state || m.profile_report);
  const GenerationTimings timings = m.timings.get();
  EXPECT_EQ(timings.prefill_ms + timings.decode_ms + timings.mixer_linear_ms + timings.feed_forward_linear_ms +
                timings.lm_head_linear_ms,
            0.0);
}

// A folder name that matches no registry row, including one holding the byte 0xff, does not fail
// the load: it falls back to the default family and its rules.
TEST(LoadModel, UnknownFolderLoadsUnderTheDefaultGemma4Rules) {
  ScratchDir scratch;
  for (const std::string folder : {"my-model", "bad-\xff-name_q4"}) {
    auto loaded = load_written(tiny::attention_model(2), scratch, folder);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
    const Model& m = *loaded;
    EXPECT_EQ(m.family, "gemma/gemma-4-e2b-it");
    EXPECT_EQ(m.model_class, ModelClass::Multimodal);
    EXPECT_EQ(m.aux_tag, 0);
    EXPECT_TRUE(m.is_gemma4);
    EXPECT_FALSE(m.is_gemma3n || m.gemma_norm);
    EXPECT_TRUE(m.gelu_ffn);
    EXPECT_EQ(m.final_logit_softcap, 30.0f);
    // With hidden size 8, the embedding scale is sqrt(8), about 2.83.
    EXPECT_EQ(m.embed_scale, std::sqrt(8.0f));
    EXPECT_EQ(m.config.head_dim, 4u);  // 8 wide, 2 heads
    EXPECT_EQ(m.config.global_head_dim, 4u);
    // The family fills these defaults in when the bundle leaves them out: a 512-position window, a
    // quarter of each head rotated, and the layer pattern from default_layer_types_5, while the
    // bundle's own layer_types stays unset.
    EXPECT_EQ(m.config.sliding_window, 512u);
    EXPECT_EQ(m.config.partial_rotary_factor, 0.25f);
    EXPECT_EQ(m.config.layer_types, default_layer_types_5(2));
    EXPECT_FALSE(m.bundle.config.layer_types.has_value());
    // The first entry of that pattern is sliding, and binding gives layer 0's attention the same
    // kind.
    EXPECT_EQ(std::get<Attention>(m.weights.layers[0].mixer).kind, AttentionKind::Sliding);
  }
}

// With explicit_model_id set, model_id decides the family even though the folder name names
// another row.
TEST(LoadModel, ExplicitModelId) {
  ScratchDir scratch;
  const std::string dir = scratch.sub("qwen3-0.6b");
  ASSERT_TRUE(tiny::attention_model(1).write(dir).has_value());
  LoadRequest request = cpu_request(dir);
  request.explicit_model_id = true;
  request.model_id = "lfm/lfm2-350m";
  auto loaded = load_model(request);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(loaded->family, "lfm/lfm2-350m");

  // An id outside the registry fails with UnsupportedFamily carrying the id itself, and text()
  // adds the kind as a prefix.
  request.model_id = "foo/bar";
  auto unknown = load_model(request);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), (EngineError{ErrorKind::UnsupportedFamily, "foo/bar"}));
  EXPECT_EQ(unknown.error().text(), "unsupported family: foo/bar");

  request.model_id = "qwen3-0.6b";  // a short name is not an id
  // The bare short name is looked up as an id too and fails the same way, so only full alias ids
  // are accepted when the id is explicit.
  EXPECT_EQ(load_model(request).error().message, "qwen3-0.6b");
}

// A folder that exists but is empty and a folder that does not exist both report the missing
// config.json, with the folder path in the message.
TEST(LoadModel, BundleAndFamilyFailures) {
  ScratchDir scratch;
  const std::string empty = scratch.sub("qwen3-0.6b");
  EXPECT_EQ(load_model(cpu_request(empty)).error().text(), "format: missing config.json in " + empty);
  const std::string nowhere = scratch.path() + "/no-such-folder";
  EXPECT_EQ(load_model(cpu_request(nowhere)).error().text(), "format: missing config.json in " + nowhere);

  BundleWriter dense = tiny::attention_model(1);
  // A qwen3.5 family requires linear-attention layers in its config, so a dense-only bundle is
  // refused with Unsupported.
  auto qwen35 = load_written(dense, scratch, "qwen3.5-0.8b");
  ASSERT_FALSE(qwen35.has_value());
  EXPECT_EQ(qwen35.error(),
            (EngineError{ErrorKind::Unsupported,
                         "qwen/qwen3.5-0.8b: requires model.layer_types with Gated DeltaNet / linear_attention "
                         "(dense-only bundles are unsupported until DeltaNet lands)"}));

  // The _q4_group suffix does not stop the folder from resolving to the MoE row, and that family
  // needs num_experts in the bundle config.
  auto moe = load_written(dense, scratch, "lfm2-8b-a1b_q4_group");
  ASSERT_FALSE(moe.has_value());
  EXPECT_EQ(moe.error(), (EngineError{ErrorKind::Unsupported,
                                      "lfm/lfm2-8b-a1b: MoE family requires model.num_experts > 0 in bundle config"}));

  // Binding errors come through unchanged.
  BundleWriter broken = tiny::attention_model(1);
  // This replaces the output projection with a 1x60 matrix. 60 is not a multiple of hidden size 8,
  // so binding fails and its message reaches the caller unchanged.
  tiny::matrix(broken, tiny::layer_name(0, "self_attn.o_proj.weight"), 1, 60);
  EXPECT_EQ(load_written(broken, scratch, "lfm2-350m").error().message,
            "attn output proj weight not divisible by hidden_size (len=60 hidden=8)");
}

// Matrices expanded ahead of binding report their damage where binding reaches them: of two
// damaged ones the first bound is named, though the later one is larger and expanded first.
TEST(LoadModel, OfTwoDamagedCodebooksTheFirstBoundIsReported) {
  const std::string first = tiny::layer_name(0, "self_attn.q_proj.weight");
  const std::string later = tiny::layer_name(1, "mlp.gate_proj.weight");
  BundleWriter w = tiny::attention_model(2);
  // These are 4-bit codebooks in groups of 4. At half a byte per value, the 8x8 matrix needs 64 /
  // 2 = 32 bytes of packed indices and the 16x8 one needs 128 / 2 = 64, which are the numbers in
  // the expected messages.
  const tools::CodebookOptions options{.bits = 4, .group_size = 4};
  w.codebook(first, 8, 8, tools::random_matrix(8, 8, 1), options)
      .codebook(later, 16, 8, tools::random_matrix(16, 8, 2), options);
  ScratchDir scratch;
  // For each named tensor this rewrites the config so its packed_indices span bytes 0 to 1, a
  // length of 1. It then writes the config with the unchanged weight file and loads the folder.
  const auto load_damaged = [&](const std::vector<std::string>& damaged) {
    json::Value config = w.config_json().value();
    json::Object& tensors = *(*config.as_object())["tensors"].as_object();
    for (const std::string& name : damaged) {
      (*(*tensors[name].as_object())["offsets"].as_object())["packed_indices"] =
          json::Array{json::Value(std::uint64_t{0}), json::Value(std::uint64_t{1})};
    }
    const std::string dir = scratch.sub("lfm2-350m");
    EXPECT_TRUE(tools::write_bundle_files(dir, json::write(config), w.weight_bin().value()));
    return load_model(cpu_request(dir));
  };
  // Undamaged, the load succeeds. Damaging only the 16x8 matrix reports its 64-byte need, and
  // damaging both reports layer 0's 32 bytes, because binding reaches that matrix first.
  EXPECT_TRUE(load_damaged({}).has_value());
  EXPECT_EQ(load_damaged({later}).error().text(), "shape mismatch: packed data length 1 < required 64");
  EXPECT_EQ(load_damaged({first, later}).error().text(), "shape mismatch: packed data length 1 < required 32");
}

// One row per family folder gives the hidden activation to write and then the flags, embedding
// scale and logit softcap the load must derive.
TEST(LoadModel, FlagsOfTheFamilies) {
  const struct {
    const char* folder;
    std::optional<std::string> hidden_act;
    bool gemma_norm, gemma4, gemma3n, gelu;
    bool scaled;  // embed_scale is sqrt(hidden_size)
    bool softcap;
  } cases[] = {
      {"gemma-3-1b-it", std::nullopt, true, false, false, true, true, false},
      {"gemma-3n-e2b-it", "silu", false, false, true, true, true, true},
      {"gemma-4-e4b-it", std::nullopt, false, true, false, true, true, true},
      {"qwen3.5-2b", std::nullopt, true, false, false, false, false, false},
      {"lfm2-350m", "GELU_new", false, false, false, true, false, false},
      {"openvla-7b", "silu", false, false, false, false, false, false},
  };
  ScratchDir scratch;
  for (const auto& c : cases) {
    BundleWriter w = tiny::attention_model(2);
    // The expected gelu flag does not follow the written activation: the gemma-3n row writes silu
    // yet expects gelu, while the openvla row writes silu and expects none.
    w.model_config().hidden_act = c.hidden_act;
    // The qwen3.5 family refuses dense-only bundles, as BundleAndFamilyFailures shows, so this row
    // gets a linear-attention second layer with a delta mixer.
    if (std::string_view(c.folder).starts_with("qwen3.5")) {
      w.model_config().layer_types = std::vector<std::string>{"full_attention", "linear_attention"};
      tiny::delta_mixer(w, 1);
    }
    auto loaded = load_written(w, scratch, c.folder);
    ASSERT_TRUE(loaded.has_value()) << c.folder << ": " << loaded.error().text();
    const Model& m = *loaded;
    EXPECT_EQ(m.gemma_norm, c.gemma_norm) << c.folder;
    EXPECT_EQ(m.is_gemma4, c.gemma4) << c.folder;
    EXPECT_EQ(m.is_gemma3n, c.gemma3n) << c.folder;
    EXPECT_EQ(m.gelu_ffn, c.gelu) << c.folder;
    // Scaled rows expect sqrt(hidden_size) = sqrt(8), and softcap rows expect 30.
    EXPECT_EQ(m.embed_scale, c.scaled ? std::sqrt(8.0f) : 1.0f) << c.folder;
    EXPECT_EQ(m.final_logit_softcap, c.softcap ? std::optional<float>(30.0f) : std::nullopt) << c.folder;
  }
}

// A tokenizer.json beside the bundle is loaded with it, and its special token, id 3, becomes a
// stop id.
TEST(LoadModel, TokenizerWhenTheBundleHasOne) {
  ScratchDir scratch;
  const std::string dir = scratch.sub("lfm2-350m");
  ASSERT_TRUE(tiny::attention_model(1).write(dir).has_value());
  std::ofstream(dir + "/tokenizer.json") << kStopTokenizer;
  auto loaded = load_model(cpu_request(dir));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  ASSERT_TRUE(loaded->tokenizer.has_value());
  EXPECT_TRUE(is_stop_token(loaded->tokenizer->stop_ids, 3));

  // Overwriting the file with a lone brace makes the whole load fail with a Format error; the
  // model is not returned without its tokenizer.
  std::ofstream(dir + "/tokenizer.json") << "{";
  auto failed = load_model(cpu_request(dir));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, ErrorKind::Format);
  EXPECT_TRUE(failed.error().message.starts_with("tokenizer.json load failed")) << failed.error().message;
}

TEST(LoadModel, ProfilingCountersAndReport) {
  BundleWriter w = tiny::attention_model(1);
  const std::vector<float> q = tools::random_matrix(8, 8, 3);
  // A codebook with a rotation on layer 0's query projection gives the profiled load both
  // dequantize and Hadamard work to time.
  w.codebook(tiny::layer_name(0, "self_attn.q_proj.weight"), 8, 8, q,
             {.bits = 4, .group_size = 4, .rotation = tools::Rotation{.seed = 1}});
  ScratchDir scratch;

  // A profiled load turns on the counters that profile_enabled and profile_snapshot read. It
  // attaches a report whose load times equal that snapshot, with no generation section yet and
  // zero upload time on the CPU path.
  auto profiled = load_written(w, scratch, "lfm2-350m", /*profile=*/true);
  ASSERT_TRUE(profiled.has_value()) << profiled.error().text();
  EXPECT_TRUE(profiled->profile);
  EXPECT_TRUE(profile_enabled());
  ASSERT_TRUE(profiled->profile_report.has_value());
  const ProfileReport& report = *profiled->profile_report;
  EXPECT_FALSE(report.generation.has_value());
  EXPECT_EQ(report.backend, profiled->backend);
  const LoadProfile counters = profile_snapshot();
  EXPECT_EQ(report.load.bundle_open_ms, counters.bundle_open_ms);
  EXPECT_EQ(report.load.bind_ms, counters.bind_ms);
  EXPECT_GT(report.load.dequantize_ms, 0.0);
  EXPECT_GT(report.load.hadamard_ms, 0.0);
  EXPECT_GT(report.load.bind_ms, 0.0);
  EXPECT_EQ(report.load.upload_ms, 0.0);

  // The next load starts its counters from 0 and leaves the two profiled ones there.
  auto plain = load_written(w, scratch, "lfm2-350m");
  ASSERT_TRUE(plain.has_value()) << plain.error().text();
  EXPECT_FALSE(plain->profile_report.has_value());
  EXPECT_FALSE(profile_enabled());
  // After the plain load, profiling reads as off. Its dequantize and Hadamard counters stay at 0,
  // while bundle opening and binding still record time.
  EXPECT_EQ(profile_snapshot().dequantize_ms, 0.0);
  EXPECT_EQ(profile_snapshot().hadamard_ms, 0.0);
  EXPECT_GT(profile_snapshot().bind_ms, 0.0);
  EXPECT_GT(profile_snapshot().bundle_open_ms, 0.0);
}

// Weak handles on everything a model shares, to see each freed.
struct Watch {
  // There is one handle per shared part: the embedding, layer 1's key projection (shared from
  // layer 0), layer 1's gate, the per-layer table, the weight file mapping and the tokenizer.
  std::weak_ptr<const SharedArray<float>> embed, shared_k, layer_gate, ple_table;
  std::weak_ptr<const sys::MappedFile> mapping;
  std::weak_ptr<const subword::Tokenizer> tokenizer;

  // This needs a model with at least two layers, the second holding attention and a dense FFN, and
  // a loaded tokenizer.
  explicit Watch(const Model& m)
      : embed(m.weights.embed_tokens.data),
        shared_k(std::get<Attention>(m.weights.layers[1].mixer).k_proj->data),
        layer_gate(std::get<Dense>(m.weights.layers[1].ffn).gate.data),
        ple_table(m.weights.ple ? m.weights.ple->table : nullptr),
        mapping(m.bundle.weight_map),
        tokenizer(m.tokenizer->tokenizer) {}

  bool all_freed() const {
    return embed.expired() && shared_k.expired() && layer_gate.expired() && ple_table.expired() &&
           mapping.expired() && tokenizer.expired();
  }
  // ple_table is left out because its handle is already expired for a model without a per-layer
  // table.
  bool none_freed() const {
    return !embed.expired() && !shared_k.expired() && !layer_gate.expired() && !mapping.expired() &&
           !tokenizer.expired();
  }
};

// Builds a three-layer model in which only layer 0 produces keys and values, so layers 1 and 2
// reuse its key projection. It also writes the tokenizer so that every part Watch reads exists.
Result<Model> load_shared_model(const ScratchDir& scratch, const std::string& folder) {
  BundleWriter w = tiny::attention_model(0);
  tiny::set_dims(w, 3);
  tiny::attention_layer(w, 0);
  tiny::attention_layer(w, 1, {}, /*with_kv=*/false);
  tiny::attention_layer(w, 2, {}, false);
  const std::string dir = scratch.sub(folder);
  EXPECT_TRUE(w.write(dir).has_value());
  std::ofstream(dir + "/tokenizer.json") << kStopTokenizer;
  return load_model(cpu_request(dir));  // a Qwen3 folder: the head is tied
}

// drop_model releases every shared part. The use counts show that the tensor table and each user
// hold one array between them, and after the drop every weak handle has expired.
TEST(ModelRelease, DropFreesEverySharedPartOnce) {
  ScratchDir scratch;
  auto loaded = load_shared_model(scratch, "qwen3-0.6b");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  Model& m = *loaded;
  const Watch watch(m);
  // The tensor table holds each raw array too: the weights share it rather than copy it.
  EXPECT_EQ(watch.embed.use_count(), 3);     // table, embedding and tied head
  EXPECT_EQ(watch.shared_k.use_count(), 4);  // table, layers 0, 1 and 2
  // A decode state with three cache slots is added, so the drop is seen to clear it too.
  m.decode_state.emplace();
  m.decode_state->key_cache.resize(3);

  drop_model(m);
  EXPECT_TRUE(watch.all_freed());
  EXPECT_TRUE(m.weights.layers.empty());
  EXPECT_TRUE(m.bundle.tensors.empty());
  EXPECT_FALSE(m.tokenizer || m.decode_state || m.cuda || m.profile_report);
  EXPECT_TRUE(m.backend.empty());
  drop_model(m);  // a second release finds nothing left
}

// Moving a Model carries its shared parts without freeing them and empties the source's layers.
// Move-assigning over a model frees what it held before, and destroying the owner frees the rest.
TEST(ModelRelease, DestructionAndMovesCarryOwnership) {
  ScratchDir scratch;
  auto first = load_shared_model(scratch, "qwen3-0.6b");
  auto second = load_shared_model(scratch, "qwen3-1.7b");
  ASSERT_TRUE(first.has_value() && second.has_value());
  const Watch a(*first), b(*second);

  auto owned = std::make_unique<Model>(std::move(*first));
  EXPECT_TRUE(a.none_freed());
  EXPECT_TRUE(first->weights.layers.empty());
  EXPECT_EQ(owned->family, "qwen/qwen3-0.6b");

  *owned = std::move(*second);  // the model it held goes first
  EXPECT_TRUE(a.all_freed());
  EXPECT_TRUE(b.none_freed());
  EXPECT_EQ(owned->family, "qwen/qwen3-1.7b");

  owned.reset();
  EXPECT_TRUE(b.all_freed());
}

}  // namespace
}  // namespace vemo
