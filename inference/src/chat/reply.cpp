/*
 * Cleans a raw model reply for display. Chat turn markers are cut out, then any think block is
 * resolved. The answer after the block is returned, or the thinking itself when no answer follows
 * it, trimmed of Unicode space.
 */
#include <string>

#include "vemo/inference/chat.hpp"
#include "vemo/sys/utf8.hpp"

namespace vemo {
namespace {

void remove_all(std::string& text, std::string_view marker) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  // Copies the text between matches, and each search resumes just past the previous match.
  for (std::size_t at; (at = text.find(marker, from)) != std::string::npos; from = at + marker.size()) {
    out.append(text, from, at - from);
  }
  out.append(text, from);
  text = std::move(out);
}

std::string trimmed(std::string_view text) { return std::string(sys::trim_unicode_space(text)); }

}  // namespace

std::string clean_reply(std::string_view raw) {
  std::string text(raw);
  for (std::string_view marker : {"<|im_end|>", "<|im_start|>", "<turn|>", "<|turn>"}) remove_all(text, marker);

  const std::string_view view = text;
  constexpr std::string_view open = "<think>", close = "</think>";
  // Example: "<think>a</think>  " has nothing after the last close, so the text between it and the
  // nearest earlier open, "a", is returned.
  if (const std::size_t end = view.rfind(close); end != std::string_view::npos) {
    std::string after = trimmed(view.substr(end + close.size()));
    if (!after.empty()) return after;
    const std::size_t start = view.substr(0, end).rfind(open);
    if (start == std::string_view::npos) return {};
    return trimmed(view.substr(start + open.size(), end - start - open.size()));
  }
  if (const std::size_t start = view.find(open); start != std::string_view::npos) {
    return trimmed(view.substr(start + open.size()));
  }
  return trimmed(view);
}

}  // namespace vemo
