// The register-blocked inner loops of attention, written once over a lane type L (its vector V,
// its width and unfused load, store, set1, add and mul). Each vector unit's attention file
// defines its L and includes this after its target pragma, so every function here is compiled
// for that unit alone and stays local to that file. Standard headers must come before the pragma.
//
// Every lane runs one sum in the scalar order: in the scores a lane is one key position whose dot
// product walks the head from its first value, and in the weighted sum of values a lane is one
// element of the head that takes the positions in increasing order. No product is fused.

namespace {

// Scores of R query rows against the positions [0, C * L::width) of a transposed key tile (row j
// of the tile holds value j of every position, `tile` floats apart).
template <class L, int R, int C>
inline void score_block(const float* const* q, const float* kt, std::size_t tile, std::size_t dim, float scale,
                        float* const* out, std::size_t offset) {
  using V = typename L::V;
  V acc[R][C];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) acc[r][c] = L::zero();
  for (std::size_t j = 0; j < dim; ++j) {
    const float* row = kt + j * tile + offset;
    V k[C];
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) k[c] = L::load(row + c * L::width);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const V qv = L::set1(q[r][j]);
#pragma GCC unroll 8
      for (int c = 0; c < C; ++c) acc[r][c] = L::add(acc[r][c], L::mul(qv, k[c]));
    }
  }
  const V vscale = L::set1(scale);
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) L::store(out[r] + offset + c * L::width, L::mul(acc[r][c], vscale));
}

// out[r][j .. j + C * width) += weights[r][p] * v[p * stride + j ..], p increasing below `positions`.
template <class L, int R, int C>
inline void mix_block(const float* const* weights, const float* v, std::size_t stride, std::size_t positions,
                      std::size_t j, float* const* out) {
  using V = typename L::V;
  V acc[R][C];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) acc[r][c] = L::load(out[r] + j + c * L::width);
  for (std::size_t p = 0; p < positions; ++p) {
    const float* vp = v + p * stride + j;
    V vv[C];
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) vv[c] = L::load(vp + c * L::width);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const V w = L::set1(weights[r][p]);
#pragma GCC unroll 8
      for (int c = 0; c < C; ++c) acc[r][c] = L::add(acc[r][c], L::mul(w, vv[c]));
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) L::store(out[r] + j + c * L::width, acc[r][c]);
}

// The whole head for R rows: chunks of C vectors, then single vectors, then one element at a time.
template <class L, int R, int C>
inline void mix_rows_of(const float* const* weights, const float* v, std::size_t stride, std::size_t positions,
                        std::size_t dim, float* const* out) {
  std::size_t j = 0;
  for (; j + C * L::width <= dim; j += C * L::width) mix_block<L, R, C>(weights, v, stride, positions, j, out);
  for (; j + L::width <= dim; j += L::width) mix_block<L, R, 1>(weights, v, stride, positions, j, out);
  for (; j < dim; ++j) {
    for (int r = 0; r < R; ++r) {
      float o = out[r][j];
      for (std::size_t p = 0; p < positions; ++p) o = o + weights[r][p] * v[p * stride + j];
      out[r][j] = o;
    }
  }
}

// Calls f.template operator()<n>() for a count n from 1 to 6 known at compile time.
template <class F>
inline void with_rows(std::size_t n, F&& f) {
  switch (n) {
    case 1: return f.template operator()<1>();
    case 2: return f.template operator()<2>();
    case 3: return f.template operator()<3>();
    case 4: return f.template operator()<4>();
    case 5: return f.template operator()<5>();
    default: return f.template operator()<6>();
  }
}

// Scores of `rows` query rows over the first `count` positions of a key tile, six rows at a
// time; the rest of the last block of C vectors is scored against the tile's zero padding.
template <class L, int C>
inline void score_tile(const float* const* q, std::size_t rows, const float* kt, std::size_t tile,
                       std::size_t count, std::size_t dim, float scale, float* const* out) {
  for (std::size_t r = 0; r < rows; r += 6) {
    const std::size_t n = rows - r < 6 ? rows - r : 6;
    for (std::size_t offset = 0; offset < count; offset += C * L::width) {
      with_rows(n, [&]<int R>() { score_block<L, R, C>(q + r, kt, tile, dim, scale, out + r, offset); });
    }
  }
}

// The weighted values of up to 6 rows over the same positions.
template <class L, int C>
inline void mix_tile(const float* const* weights, std::size_t rows, const float* v, std::size_t stride,
                     std::size_t positions, std::size_t dim, float* const* out) {
  with_rows(rows, [&]<int R>() { mix_rows_of<L, R, C>(weights, v, stride, positions, dim, out); });
}

}  // namespace
