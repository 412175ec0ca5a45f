#include "vemo/inference/chat.hpp"
#include "vemo/inference/family.hpp"

namespace vemo {
namespace {

// The most markup one turn takes in any format, the generation prompt included: Llama 3's
// header and end marks around "assistant" are 57 bytes, its opening with the generation prompt 64.
constexpr std::size_t kTurnMarkupBytes = 64;

enum class Format { Gemma4, Gemma, Llama3, ChatMl, ChatMlEmptyThink };

Format format_for(std::string_view key) {
  const std::string lower = lowercase_copy(key);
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

std::string render_gemma4(const std::vector<ChatMessage>& messages) {
  std::string out;
  out.reserve(chat_prompt_size_bound(messages));
  out.append("<bos>");
  for (const ChatMessage& m : messages) {
    out.append("<|turn>").append(gemma4_role(m.role)).append("\n").append(m.content).append("<turn|>\n");
  }
  return out.append("<|turn>model\n");
}

std::string render_gemma(const std::vector<ChatMessage>& messages) {
  std::string out;
  out.reserve(chat_prompt_size_bound(messages));
  out.append("<bos>");
  for (const ChatMessage& m : messages) {
    out.append("<start_of_turn>").append(gemma_role(m.role)).append("\n");
    if (m.role == "system") out.append("System: ");
    out.append(m.content).append("<end_of_turn>\n");
  }
  return out.append("<start_of_turn>model\n");
}

std::string render_llama3(const std::vector<ChatMessage>& messages) {
  std::string out;
  out.reserve(chat_prompt_size_bound(messages));
  out.append("<|begin_of_text|>");
  for (const ChatMessage& m : messages) {
    out.append("<|start_header_id|>").append(chatml_role(m.role)).append("<|end_header_id|>\n\n");
    out.append(m.content).append("<|eot_id|>");
  }
  return out.append("<|start_header_id|>assistant<|end_header_id|>\n\n");
}

}  // namespace

std::string render_chatml(const std::vector<ChatMessage>& messages, bool empty_think) {
  std::string out;
  out.reserve(chat_prompt_size_bound(messages));
  for (const ChatMessage& m : messages) {
    out.append("<|im_start|>").append(chatml_role(m.role)).append("\n").append(m.content).append("<|im_end|>\n");
  }
  out.append("<|im_start|>assistant\n");
  if (empty_think) out.append("<think>\n\n</think>\n\n");
  return out;
}

std::size_t chat_prompt_size_bound(const std::vector<ChatMessage>& messages) {
  std::size_t size = kTurnMarkupBytes;
  for (const ChatMessage& m : messages) size += m.content.size() + kTurnMarkupBytes;
  return size;
}

std::string render_chat_prompt(std::string_view key, const std::vector<ChatMessage>& messages) {
  switch (format_for(key)) {
    case Format::Gemma4: return render_gemma4(messages);
    case Format::Gemma: return render_gemma(messages);
    case Format::Llama3: return render_llama3(messages);
    case Format::ChatMlEmptyThink: return render_chatml(messages, true);
    case Format::ChatMl: break;
  }
  return render_chatml(messages, false);
}

}  // namespace vemo
