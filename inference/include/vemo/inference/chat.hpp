#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vemo {

// One turn of a conversation, as the host sent it.
struct ChatMessage {
  std::string role;
  std::string content;  // inserted verbatim
};

// The prompt text of a conversation in the format the template key selects, ending with the
// generation prompt of the assistant's turn.
std::string render_chat_prompt(std::string_view key, const std::vector<ChatMessage>& messages);

// The bytes of render_chat_prompt's text, counted without making it.
std::size_t chat_prompt_size(std::string_view key, const std::vector<ChatMessage>& messages);

// ChatML; `empty_think` closes an empty thinking block after the generation prompt.
std::string render_chatml(const std::vector<ChatMessage>& messages, bool empty_think);

// The reply without turn markers and with the thinking block resolved, trimmed.
std::string clean_reply(std::string_view text);

}  // namespace vemo
