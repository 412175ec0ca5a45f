// The order in which a model's weights go to the device, read from the fake runtime's log:
// every array has a length of its own, so each allocation names the weight it is for.

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_cuda_fixture.hpp"
#include "vemo/inference/model.hpp"

namespace vemo {
namespace {

class UploadOrder : public FakeCudaTest {
 protected:
  // A weight of its own length; its length joins the expected order when it is uploaded.
  LinearWeight next(bool uploaded = true) {
    ++length_;
    if (uploaded) order_.push_back(length_);
    return LinearWeight{LinearKind::Plain, 0, std::make_shared<const SharedArray<float>>(length_, 0.5f)};
  }
  std::vector<float> vector() { return std::vector<float>(++length_, 1.0f); }

  std::uint64_t length_ = 0;
  std::vector<std::uint64_t> order_;
};

TEST_F(UploadOrder, ModelPartsThenLayerByLayerInTheDefinedOrder) {
  // Filled in the order the weights must reach the device; norms and other vectors stay behind.
  ModelWeights w;
  w.layers.resize(3);
  w.embed_tokens = next();
  w.lm_head = next();
  w.mm_projector = next();
  w.action_head = next();
  w.ple.emplace();
  w.ple->table = next().data;
  w.ple->projection = next();
  w.ple->projection_norm = vector();
  for (int k = 0; k < 3; ++k) w.altup_projections.push_back(next());
  for (int k = 0; k < 3; ++k) w.altup_unembed_projections.push_back(next());

  LayerWeights& attention = w.layers[0];
  attention.input_norm = vector();
  Attention a;
  a.q_proj = next();
  a.k_proj = next();
  a.v_proj = next();
  a.o_proj = next();
  attention.mixer = a;
  attention.ple = LayerPleWeights{next(), next(), vector()};
  attention.altup.emplace();
  attention.altup->router = next();
  attention.altup->router_norm = vector();
  attention.altup->prediction_coefs = next();
  attention.altup->correction_coefs = next();
  attention.laurel_weights.emplace();
  attention.laurel_weights->linear_left = next();
  attention.laurel_weights->linear_right = next();
  Moe moe;
  moe.router = next();
  for (int e = 0; e < 2; ++e) moe.experts.push_back({next(), next(), next()});
  attention.ffn = moe;

  LayerWeights& conv = w.layers[1];
  ShortConv sc;
  sc.in_proj = next();
  sc.out_proj = next();
  sc.conv_weight = vector();
  conv.mixer = sc;
  conv.ffn = Dense{next(), next(), next()};

  LayerWeights& delta = w.layers[2];
  GatedDeltaNet d;
  d.in_proj = next();
  d.in_proj_ba = next();
  d.out_proj = next();
  d.norm = vector();
  delta.mixer = d;
  delta.ple = LayerPleWeights{next(), next(), vector()};
  delta.ffn = Dense{next(), next(), next()};
  w.final_norm = vector();

  auto context = CudaContext::load();
  ASSERT_TRUE(context.has_value()) << context.error().text();
  new_log();
  ASSERT_TRUE(upload_weights(*context, w).has_value());
  EXPECT_EQ(allocated(), order_);
}

}  // namespace
}  // namespace vemo
