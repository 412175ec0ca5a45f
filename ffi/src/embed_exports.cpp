// Embedding and transcription: a model handle in, one JSON result out.

#include <string>
#include <vector>

#include <fmt/format.h>

#include "frame.hpp"
#include "requests.hpp"
#include "vemo/inference/bundle.hpp"
#include "vemo/inference/embed.hpp"
#include "vemo/json/reader.hpp"
#include "vemo/kernel/shape.hpp"
#include "vemo_ffi.h"

using namespace vemo::ffi;

// Returns 0 with the embedding JSON written to out, or -1 with the last error set. The reservation
// covers both the parse and the text copied out of it, so an input of n bytes reserves
// json_read_need(n) plus n.
extern "C" int32_t vemo_embed(vemo_model_t handle, const char* input, char* out, size_t capacity) noexcept {
  clear_last_error();
  if (handle == nullptr) return fail_status("null model");
  auto arg = c_str_arg(input);
  if (!arg) return fail_status(arg.error());
  // The input's JSON and the text copied out of it are weighed before they are read.
  auto reservation =
      vemo::reserve_memory_need(fmt::format("an embedding input of {} bytes", arg->size()),
                                vemo::shape::saturating_add(json_read_need(*arg), arg->size()));
  if (!reservation) return fail_status(error_text(reservation.error()));
  const std::string text = text_to_embed(*arg);
  // Released once text holds its own copy; the embedding itself runs without this call's
  // reservation.
  reservation->release();
  // text_to_embed gives an empty text for JSON with no usable input string, such as {"input": 5}
  // or {"input": []}, so such inputs fail here, as does an empty string.
  if (text.empty()) return fail_status("empty embedding input");
  auto embedding = vemo::embed_text(*static_cast<const vemo::Model*>(handle), text);
  if (!embedding) return fail_status(error_text(embedding.error()));
  return write_output(out, capacity, json_text(embedding_result(*embedding)));
}

extern "C" int32_t vemo_transcribe(vemo_model_t handle, const uint8_t* pcm, size_t pcm_len, const void* /*reserved*/,
                                   char* out, size_t capacity) noexcept {
  clear_last_error();
  if (handle == nullptr) return fail_status("null model");
  // The reserved argument is ignored, and a null or zero-length buffer fails before the model is
  // touched.
  if (pcm == nullptr || pcm_len == 0) return fail_status("empty pcm");
  auto text = vemo::transcribe(*static_cast<const vemo::Model*>(handle), std::span(pcm, pcm_len));
  if (!text) return fail_status(error_text(text.error()));
  return write_output(out, capacity, json_text(transcription_result(std::move(*text))));
}
