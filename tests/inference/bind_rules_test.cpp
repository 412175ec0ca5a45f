// Binding and loading rules seen from whole bundles: which earlier layer a layer without its
// own keys and values shares, a partial per-layer-input block outside the strict families,
// and which of two faults a load reports.

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tiny_model.hpp"
#include "vemo/inference/bind.hpp"
#include "vemo/inference/model.hpp"

namespace vemo {
namespace {

using tiny::BundleWriter;
using tiny::layer_name;
using tiny::matrix;
using tiny::ScratchDir;

// A tensor name with the rows x cols that matrix writes for it.
struct TensorShape {
  std::string name;
  std::uint64_t rows, cols;
};

const Attention& attention_of(const ModelWeights& w, std::size_t layer) {
  return std::get<Attention>(w.layers.at(layer).mixer);
}

TEST(BindWeights, LayerWithoutKeysAndValuesSharesTheMostRecentProducer) {
  BundleWriter w;
  tiny::set_dims(w, 4);
  // Layers 0 and 2 get keys and values; layers 1 and 3 have none of their own.
  for (std::uint64_t i = 0; i < 4; ++i) tiny::attention_layer(w, i, {}, /*with_kv=*/i % 2 == 0);
  tiny::model_tensors(w);
  auto bound = tiny::bind_written(w);
  ASSERT_TRUE(bound.has_value()) << bound.error().text();
  // Each layer without keys and values takes the nearest earlier layer that has them: 1 takes 0,
  // and 3 takes 2, not 0.
  for (const auto& [consumer, producer] : {std::pair{1, 0}, std::pair{3, 2}}) {
    const Attention& a = attention_of(*bound, consumer);
    ASSERT_TRUE(a.k_proj && a.v_proj) << consumer;
    EXPECT_EQ(tiny::data(*a.k_proj), tiny::expected(w, layer_name(producer, "self_attn.k_proj.weight"))) << consumer;
    EXPECT_EQ(tiny::data(*a.v_proj), tiny::expected(w, layer_name(producer, "self_attn.v_proj.weight"))) << consumer;
    // Comparing the data handles, not the values, shows one array is shared rather than copied.
    EXPECT_EQ(a.k_proj->data, attention_of(*bound, producer).k_proj->data) << "one array, " << consumer;
  }
}

TEST(BindWeights, PartialPerLayerInputBlockOutsideStrictModeIsAbsent) {
  // Three layers, ple_dim 2, h 8: a table of rows of 6, a 6 x 8 projection, a norm of 2.
  const TensorShape parts[] = {
      {"model.language_model.embed_tokens_per_layer.weight", 5, 6},
      {"model.per_layer_model_projection.weight", 6, 8},
      {"model.per_layer_projection_norm.weight", 1, 2},
  };
  // For each of these families a partial per-layer-input block must bind with ple absent instead
  // of failing.
  for (const std::string family : {"lfm/lfm2-350m", "gemma/gemma-4-e2b-it", "gemma/gemma-3n-e2b-it"}) {
    // Every proper, non-empty subset of the three tensors.
    for (unsigned mask = 1; mask < 7; ++mask) {
      BundleWriter w = tiny::attention_model(3);
      for (std::size_t k = 0; k < std::size(parts); ++k) {
        // Bit k of the mask selects parts[k]; for example, mask 5 writes the table and the norm
        // without the projection.
        if (mask & (1u << k)) matrix(w, parts[k].name, parts[k].rows, parts[k].cols);
      }
      // The family path is passed to the bind, so the family-specific rules apply.
      auto bound = tiny::bind_written(w, family);
      ASSERT_TRUE(bound.has_value()) << family << " mask " << mask << ": " << bound.error().text();
      // Each of the six subsets must leave ple absent.
      EXPECT_FALSE(bound->ple.has_value()) << family << " mask " << mask;
    }
  }
}

// ---- Two faults in one bundle ----

// The tensors of a two-layer attention model as tiny_model.hpp writes them.

std::vector<TensorShape> two_layer_model() {
  // Nine tensors per layer for two layers, plus the embedding and the final norm: twenty in all.
  std::vector<TensorShape> all;
  for (std::uint64_t i = 0; i < 2; ++i) {
    for (const TensorShape& t : std::vector<TensorShape>{{"input_layernorm.weight", 1, 8},
                                                         {"post_attention_layernorm.weight", 1, 8},
                                                         {"self_attn.q_proj.weight", 8, 8},
                                                         {"self_attn.k_proj.weight", 4, 8},
                                                         {"self_attn.v_proj.weight", 4, 8},
                                                         {"self_attn.o_proj.weight", 8, 8},
                                                         {"mlp.gate_proj.weight", 16, 8},
                                                         {"mlp.up_proj.weight", 16, 8},
                                                         {"mlp.down_proj.weight", 8, 16}}) {
      all.push_back({layer_name(i, t.name), t.rows, t.cols});
    }
  }
  all.push_back({"model.embed_tokens.weight", 32, 8});
  all.push_back({"model.norm.weight", 1, 8});
  return all;
}

// Collects what the faults ask for before the bundle is written: names to leave out, edits to run
// after the base tensors, and whether to spoil the tokenizer.
struct Setup {
  std::set<std::string> omitted;
  std::vector<std::function<void(BundleWriter&)>> edits;
  bool broken_tokenizer = false;
};

// A label for trace output plus the change it makes to a Setup.
struct Fault {
  std::string what;
  std::function<void(Setup&)> apply;
};

Fault omit(std::string name) {
  // The name is captured by value, so the Fault outlives the argument.
  return {"without " + name, [name](Setup& s) { s.omitted.insert(name); }};
}

Fault add(std::string what, std::function<void(BundleWriter&)> edit) {
  return {std::move(what), [edit](Setup& s) { s.edits.push_back(edit); }};
}

Fault broken_tokenizer() {
  return {"unreadable tokenizer.json", [](Setup& s) { s.broken_tokenizer = true; }};
}

// Builds the two-layer bundle with the given faults, writes it to a fresh scratch subfolder named
// folder, and loads it for CPU. The pairs below use the folder name to choose which family's
// checks run.
Result<Model> load_with(const std::string& folder, const std::vector<const Fault*>& faults) {
  Setup setup;
  // Omissions collect in a set, while edits run in the order the faults are given.
  for (const Fault* fault : faults) fault->apply(setup);
  BundleWriter w;
  tiny::set_dims(w, 2);
  for (const TensorShape& t : two_layer_model()) {
    if (!setup.omitted.contains(t.name)) matrix(w, t.name, t.rows, t.cols);
  }
  // Edits run after the base tensors, so they can add tensors or change the config of a complete
  // model.
  for (const auto& edit : setup.edits) edit(w);
  ScratchDir scratch;
  const std::string dir = scratch.sub(folder);
  // Fails the current test if the bundle cannot be written, but still loads whatever is there.
  EXPECT_TRUE(w.write(dir).has_value());
  // Overwrites the tokenizer.json that the write left, after the write, so the bundle is otherwise
  // complete.
  if (setup.broken_tokenizer) std::ofstream(std::filesystem::path(dir) / "tokenizer.json") << "{not json";
  Result<Model> loaded = load_model(tiny::cpu_request(dir));
  // Messages that name the folder name a fresh one each time.
  if (!loaded) {
    // Every occurrence of the folder path becomes "BUNDLE", so errors from separate loads, each in
    // its own folder, compare equal.
    for (std::size_t at; (at = loaded.error().message.find(dir)) != std::string::npos;) {
      loaded.error().message.replace(at, dir.size(), "BUNDLE");
    }
  }
  return loaded;
}

TEST(LoadModel, OfTwoFaultsTheFirstInLoadOrderIsReported) {
  // Adds the router alone; the rest of the AltUp block stays missing.
  const Fault partial_altup = add("only the AltUp router of layer 0", [](BundleWriter& w) {
    matrix(w, layer_name(0, "altup.modality_router.weight"), 4, 8);
  });
  const Fault partial_laurel = add("only the Laurel left projection of layer 0", [](BundleWriter& w) {
    matrix(w, layer_name(0, "laurel.linear_left.weight"), 2, 8);
  });
  // Three per-layer-input tensors whose sizes do not fit together, unlike the partial block that
  // binds to nothing.
  const Fault ple_shapes = add("a per-layer-input block of inconsistent sizes", [](BundleWriter& w) {
    matrix(w, "model.embed_tokens_per_layer.weight", 3, 4);
    matrix(w, "model.per_layer_model_projection.weight", 3, 8);
    matrix(w, "model.per_layer_projection_norm.weight", 1, 2);
  });
  const Fault partial_projections = add("one AltUp projection of six", [](BundleWriter& w) {
    matrix(w, "model.altup_projections.0.weight", 8, 8);
  });
  // The gemma-4-e2b-it pairs below show this is checked as a family check, before the tokenizer.
  const Fault rotary_factor = add("partial rotary factor 1.5", [](BundleWriter& w) {
    w.model_config().partial_rotary_factor = 1.5f;
  });
  const Fault no_heads = add("no attention heads", [](BundleWriter& w) { w.model_config().num_attention_heads = 0; });
  const Fault tokenizer = broken_tokenizer();
  const Fault gate0 = omit(layer_name(0, "mlp.gate_proj.weight"));
  const Fault up0 = omit(layer_name(0, "mlp.up_proj.weight"));
  const Fault down0 = omit(layer_name(0, "mlp.down_proj.weight"));
  const Fault down1 = omit(layer_name(1, "mlp.down_proj.weight"));
  const Fault input_norm0 = omit(layer_name(0, "input_layernorm.weight"));
  const Fault input_norm1 = omit(layer_name(1, "input_layernorm.weight"));
  const Fault k0 = omit(layer_name(0, "self_attn.k_proj.weight"));
  const Fault q0 = omit(layer_name(0, "self_attn.q_proj.weight"));
  const Fault o0 = omit(layer_name(0, "self_attn.o_proj.weight"));
  const Fault embedding = omit("model.embed_tokens.weight");
  const Fault final_norm = omit("model.norm.weight");

  const struct {
    std::string folder;
    const Fault& first;
    const Fault& later;
  } pairs[] = {
      {"lfm2-350m", gate0, input_norm1},          // a layer before the next layer
      {"lfm2-350m", input_norm0, q0},             // norms before the mixer
      {"lfm2-350m", k0, q0},                      // keys and values before queries
      {"lfm2-350m", q0, o0},                      // query before output projection
      {"lfm2-350m", o0, down0},                   // mixer before feed-forward block
      {"lfm2-350m", up0, partial_altup},          // feed-forward block before the layer's extras
      {"lfm2-350m", partial_altup, partial_laurel},  // AltUp before Laurel
      {"lfm2-350m", partial_laurel, input_norm1},    // the layer's extras before the next layer
      {"lfm2-350m", down1, embedding},            // layers before the embedding
      {"lfm2-350m", embedding, final_norm},       // embedding before the final norm
      {"lfm2-350m", ple_shapes, partial_projections},     // per-layer-input block before AltUp projections
      {"lfm2-350m", partial_projections, final_norm},     // AltUp projections before the final norm
      {"gemma-4-e2b-it", rotary_factor, no_heads},        // family checks in their order
      {"gemma-4-e2b-it", rotary_factor, tokenizer},       // family checks before the tokenizer
      {"lfm2-350m", tokenizer, q0},                       // tokenizer before binding
  };
  for (const auto& pair : pairs) {
    SCOPED_TRACE(pair.folder + ": " + pair.first.what + ", then " + pair.later.what);
    // Each fault must fail on its own, and with a different error; otherwise the combined case
    // could not tell which one was reported.
    auto first_alone = load_with(pair.folder, {&pair.first});
    auto later_alone = load_with(pair.folder, {&pair.later});
    // The later fault is applied first, so the result cannot depend on the order faults are
    // applied in.
    auto both = load_with(pair.folder, {&pair.later, &pair.first});
    ASSERT_FALSE(first_alone.has_value());
    ASSERT_FALSE(later_alone.has_value());
    ASSERT_NE(first_alone.error(), later_alone.error()) << "the two faults read alike";
    ASSERT_FALSE(both.has_value());
    // The combined load must report exactly the error of the fault that comes first in load order.
    EXPECT_EQ(both.error(), first_alone.error());
  }
}

}  // namespace
}  // namespace vemo
