/*
 * Renders a list of chat messages into the prompt text of the chat format that a model key
 * selects, and ends with an open assistant turn for the model to continue. Each renderer is a
 * template over any output with a chaining append. The same code runs once into a SizeCounter to
 * measure the prompt and once into a string reserved to that size, so the two passes must append
 * identical text.
 */
#include "vemo/inference/chat.hpp"
#include "vemo/inference/family.hpp"

namespace vemo {
namespace {

// Counts what a rendering appends, so that the prompt's size is known before it is made.
struct SizeCounter {
  // Grows by each appended length; the text itself is not kept.
  std::size_t size = 0;
  SizeCounter& append(std::string_view text) {
    size += text.size();
    return *this;
  }
};

enum class Format { Gemma4, Gemma, Llama3, ChatMl, ChatMlEmptyThink };

Format format_for(std::string_view key) {
  const std::string lower = lowercase_copy(key);
  // Tested before "gemma", which "gemma-4" also contains; the first listed substring found in the
  // lower-cased key wins.
  if (lower.contains("gemma-4")) return Format::Gemma4;
  if (lower.contains("gemma")) return Format::Gemma;
  if (lower.contains("llama")) return Format::Llama3;
  if (lower.contains("qwen3")) return Format::ChatMlEmptyThink;
  return Format::ChatMl;
}

// ChatML and Llama 3 name the speakers alike.
std::string_view chatml_role(std::string_view role) {
  if (role == "system") return "system";
  if (role == "assistant" || role == "model") return "assistant";
  return "user";
}

std::string_view gemma4_role(std::string_view role) {
  if (role == "system") return "system";
  if (role == "assistant" || role == "model") return "model";
  return "user";
}

// Gemma has no system turn: the system text goes into a user turn.
std::string_view gemma_role(std::string_view role) {
  if (role == "assistant" || role == "model") return "model";
  return "user";
}

template <class Out>
void render_gemma4(const std::vector<ChatMessage>& messages, Out& out) {
  out.append("<bos>");
  for (const ChatMessage& m : messages) {
    out.append("<|turn>").append(gemma4_role(m.role)).append("\n").append(m.content).append("<turn|>\n");
  }
  out.append("<|turn>model\n");
}

template <class Out>
void render_gemma(const std::vector<ChatMessage>& messages, Out& out) {
  out.append("<bos>");
  for (const ChatMessage& m : messages) {
    out.append("<start_of_turn>").append(gemma_role(m.role)).append("\n");
    // The role was mapped to "user" above, so this prefix is what marks the text as system text.
    if (m.role == "system") out.append("System: ");
    out.append(m.content).append("<end_of_turn>\n");
  }
  out.append("<start_of_turn>model\n");
}

template <class Out>
void render_llama3(const std::vector<ChatMessage>& messages, Out& out) {
  out.append("<|begin_of_text|>");
  for (const ChatMessage& m : messages) {
    out.append("<|start_header_id|>").append(chatml_role(m.role)).append("<|end_header_id|>\n\n");
    out.append(m.content).append("<|eot_id|>");
  }
  out.append("<|start_header_id|>assistant<|end_header_id|>\n\n");
}

template <class Out>
void render_chatml(const std::vector<ChatMessage>& messages, bool empty_think, Out& out) {
  for (const ChatMessage& m : messages) {
    out.append("<|im_start|>").append(chatml_role(m.role)).append("\n").append(m.content).append("<|im_end|>\n");
  }
  out.append("<|im_start|>assistant\n");
  // A closed, empty think block after the assistant header; keys containing "qwen3" get this
  // through ChatMlEmptyThink.
  if (empty_think) out.append("<think>\n\n</think>\n\n");
}

template <class Out>
void render(std::string_view key, const std::vector<ChatMessage>& messages, Out& out) {
  switch (format_for(key)) {
    case Format::Gemma4: return render_gemma4(messages, out);
    case Format::Gemma: return render_gemma(messages, out);
    case Format::Llama3: return render_llama3(messages, out);
    case Format::ChatMlEmptyThink: return render_chatml(messages, true, out);
    // ChatMl leaves the switch and renders below, without the empty think block.
    case Format::ChatMl: break;
  }
  render_chatml(messages, false, out);
}

}  // namespace

// The same two passes as render_chat_prompt, for ChatML alone: counted, reserved, then rendered.
std::string render_chatml(const std::vector<ChatMessage>& messages, bool empty_think) {
  SizeCounter counter;
  render_chatml(messages, empty_think, counter);
  std::string out;
  out.reserve(counter.size);
  render_chatml(messages, empty_think, out);
  return out;
}

// Runs the full rendering into a counter, so the size costs one pass over the messages but no
// string allocation.
std::size_t chat_prompt_size(std::string_view key, const std::vector<ChatMessage>& messages) {
  SizeCounter counter;
  render(key, messages, counter);
  return counter.size;
}

// Rendered into storage of its size: a long prompt is not copied over as it grows.
std::string render_chat_prompt(std::string_view key, const std::vector<ChatMessage>& messages) {
  std::string out;
  out.reserve(chat_prompt_size(key, messages));
  render(key, messages, out);
  return out;
}

}  // namespace vemo
