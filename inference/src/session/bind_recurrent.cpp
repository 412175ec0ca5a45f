/*
 * Binds the two non-attention token mixers of one layer from the bundle: a short convolution and a
 * gated delta net. Each fetches its tensors in a fixed order, returning the first fetch failure,
 * and only then checks lengths against the hidden size. From those lengths it infers the
 * convolution kernel width and, for the delta net, the head count and head width. fused_or_joined
 * prefers one fused projection and otherwise concatenates two halves. Every length problem is
 * reported as ShapeMismatch.
 */
#include "bind_steps.hpp"
#include "vemo/inference/tensor_names.hpp"
#include "vemo/inference/reconstruct.hpp"

namespace vemo {
namespace {

// A fused projection, or its two halves joined with the first half's rows first.
Result<LinearWeight> fused_or_joined(const Bundle& bundle, std::uint64_t i, LinearAttnKey fused, LinearAttnKey first,
                                     LinearAttnKey second) {
  // A Format error means the fused tensor is missing and the halves are tried; any other error is
  // returned.
  auto whole = fetch_format_optional(bundle, linear_attn_list(i, fused));
  if (!whole) return fail(std::move(whole.error()));
  if (*whole) return std::move(**whole);
  auto a = fetch_linear(bundle, linear_attn_list(i, first));
  if (!a) return fail(std::move(a.error()));
  auto b = fetch_linear(bundle, linear_attn_list(i, second));
  if (!b) return fail(std::move(b.error()));
  return concat_rows(a->data, b->data);
}

}  // namespace

Result<ShortConv> bind_short_conv(const BindInput& in, std::uint64_t i) {
  auto in_proj = fetch_linear(in.bundle, tensor_name_candidates(i, "conv.in_proj.weight"));
  if (!in_proj) return fail(std::move(in_proj.error()));
  auto out_proj = fetch_linear(in.bundle, tensor_name_candidates(i, "conv.out_proj.weight"));
  if (!out_proj) return fail(std::move(out_proj.error()));
  auto conv = first_tensor_f32(in.bundle, tensor_name_candidates(i, "conv.conv.weight"));
  if (!conv) return fail(std::move(conv.error()));

  const std::uint64_t len = conv->size();
  // h is checked for zero before it is used as a divisor.
  if (in.h == 0 || len % in.h != 0) {
    return fail(ErrorKind::ShapeMismatch, "layer {} conv kernel len {} not divisible by hidden {}", i, len, in.h);
  }
  // The kernel width is the kernel length over hidden. For example, len 3072 with hidden 1024
  // gives kernel 3.
  std::uint64_t kernel = len / in.h;
  if (len == 0) kernel = in.config.conv_l_cache ? std::max<std::uint64_t>(*in.config.conv_l_cache, 1) : 3;
  if (len != saturating_mul(in.h, kernel)) {
    return fail(ErrorKind::ShapeMismatch, "layer {} conv kernel len {} != hidden*kernel {}*{}", i, len, in.h, kernel);
  }
  // Saturating products keep an overflowing expected size from wrapping into a value that could
  // match.
  if (weight_len(*in_proj) != saturating_mul(3, saturating_mul(in.h, in.h))) {
    return fail(ErrorKind::ShapeMismatch, "layer {} conv in_proj len {} != 3*hidden*hidden", i,
                weight_len(*in_proj));
  }
  if (weight_len(*out_proj) != saturating_mul(in.h, in.h)) {
    return fail(ErrorKind::ShapeMismatch, "layer {} conv out_proj len {} != hidden*hidden", i,
                weight_len(*out_proj));
  }
  return ShortConv{std::move(*in_proj), std::move(*out_proj), std::move(*conv), kernel};
}

Result<GatedDeltaNet> bind_gated_delta_net(const BindInput& in, std::uint64_t i) {
  auto in_proj = fused_or_joined(in.bundle, i, "in_proj_qkvz.weight", "in_proj_qkv.weight", "in_proj_z.weight");
  if (!in_proj) return fail(std::move(in_proj.error()));
  auto in_proj_ba = fused_or_joined(in.bundle, i, "in_proj_ba.weight", "in_proj_b.weight", "in_proj_a.weight");
  if (!in_proj_ba) return fail(std::move(in_proj_ba.error()));
  auto conv = first_tensor_f32(in.bundle, linear_attn_list(i, "conv1d.weight"));
  if (!conv) return fail(std::move(conv.error()));
  auto out_proj = fetch_linear(in.bundle, linear_attn_list(i, "out_proj.weight"));
  if (!out_proj) return fail(std::move(out_proj.error()));
  auto a_log = first_tensor_f32(in.bundle, linear_attn_list(i, "A_log"));
  if (!a_log) return fail(std::move(a_log.error()));
  auto dt_bias = first_tensor_f32(in.bundle, linear_attn_list(i, "dt_bias"));
  if (!dt_bias) return fail(std::move(dt_bias.error()));

  // The head count comes from A_log. dt_bias must match it, and it must be nonzero because it
  // divides value_dim below.
  const std::uint64_t n = a_log->size();
  if (n == 0 || dt_bias->size() != n) return fail(ErrorKind::ShapeMismatch, "layer {} A_log/dt_bias head mismatch", i);

  const std::uint64_t ba_len = weight_len(*in_proj_ba);
  if (in.h == 0 || ba_len % in.h != 0) return fail(ErrorKind::ShapeMismatch, "linear in_proj_ba not divisible by hidden");
  // in_proj_ba must have two rows per head. For example, n = 16 and hidden 2048 need ba_len 65536.
  if (ba_len / in.h != 2 * n) {
    return fail(ErrorKind::ShapeMismatch, "layer {} in_proj_ba out {} != 2*n_v_heads {}", i, ba_len / in.h, 2 * n);
  }

  const std::uint64_t qkvz_len = weight_len(*in_proj);
  // hidden is already known to be nonzero from the check above.
  if (qkvz_len % in.h != 0) return fail(ErrorKind::ShapeMismatch, "linear in_proj_qkvz not divisible by hidden");
  const std::uint64_t rows = qkvz_len / in.h;
  if (rows % 4 != 0) return fail(ErrorKind::ShapeMismatch, "layer {} qkvz out {} not divisible by 4", i, rows);
  // The qkvz rows split into four equal parts of value_dim each. For example, rows 8192 give
  // value_dim 2048, and with n = 16 the head width d is 128.
  const std::uint64_t value_dim = rows / 4;
  if (value_dim % n != 0) return fail(ErrorKind::ShapeMismatch, "layer {} cannot infer DeltaNet head dims", i);
  const std::uint64_t d = value_dim / n;

  // The convolution runs over three of the four quarters. For example, rows 8192 give conv_dim
  // 6144, and a conv1d of 24576 values then gives kernel 4.
  const std::uint64_t conv_dim = rows / 2 + rows / 4;
  if (conv_dim == 0 || conv->size() % conv_dim != 0) {
    return fail(ErrorKind::ShapeMismatch, "layer {} conv1d len {} not divisible by conv_dim {}", i, conv->size(),
                conv_dim);
  }
  const std::uint64_t kernel = conv->size() / conv_dim;

  if (weight_len(*out_proj) != saturating_mul(value_dim, in.h)) {
    return fail(ErrorKind::ShapeMismatch, "layer {} linear out_proj len {} != hidden*value_dim", i,
                weight_len(*out_proj));
  }

  // A missing norm defaults to d ones; one that is present must have exactly d values.
  std::vector<float> norm =
      fetch_vector(in.bundle, linear_attn_list(i, "norm.weight")).value_or(std::vector<float>(d, 1.0f));
  if (norm.size() != d) {
    return fail(ErrorKind::ShapeMismatch, "layer {} linear_attn.norm len {} != head_v {}", i, norm.size(), d);
  }

  // Key and value heads are both set to n and both head widths to d, since only one head count and
  // one width are inferred.
  return GatedDeltaNet{.in_proj = std::move(*in_proj),
                       .in_proj_ba = std::move(*in_proj_ba),
                       .conv_weight = std::move(*conv),
                       .out_proj = std::move(*out_proj),
                       .norm = std::move(norm),
                       .A_log = std::move(*a_log),
                       .dt_bias = std::move(*dt_bias),
                       .conv_kernel = kernel,
                       .num_k_heads = n,
                       .num_v_heads = n,
                       .head_k_dim = d,
                       .head_v_dim = d};
}

}  // namespace vemo
