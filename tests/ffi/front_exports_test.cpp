// The front of a call through the exports: a request the process cannot read, or a text it
// cannot encode, gets its error before it is made, and the handle answers the next call.

#include <string>

#include <gtest/gtest.h>

#include "injected_memory.hpp"
#include "tiny_model.hpp"
#include "vemo_ffi.h"

namespace vemo {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

TEST(FrontExports, ATextThatCannotFitIsRefusedBeforeItIsReadAndTheHandleAnswersNext) {
  tools::ScratchDir scratch;
  const std::string dir = scratch.sub("qwen3-0.6b");
  tools::BundleWriter writer = tiny::attention_model(2);
  writer.model_config().context_length = 512;
  ASSERT_TRUE(writer.write(dir));
  vemo_model_t handle = vemo_model_init(dir.c_str());
  ASSERT_NE(handle, nullptr) << vemo_last_error();

  const std::string text(4 * kMiB, 'a');
  const std::string messages = R"([{"role":"user","content":")" + text + R"("}])";
  const std::string physical = "MiB of physical memory and swap the system has available";
  char out[4096];
  {
    const test_support::InjectedMemory injected(12 * kMiB);
    // The JSON's strings and the messages copied out of them.
    EXPECT_EQ(vemo_complete(handle, messages.c_str(), nullptr, nullptr, out, sizeof out), -1);
    EXPECT_EQ(std::string(vemo_last_error()),
              fmt::format("unsupported: a request of {} bytes need 21 MiB of memory, more than the 12 {}",
                          messages.size(), physical));
    // Plain text is read as it is: its copy fits, its ids (one a byte) do not.
    EXPECT_EQ(vemo_embed(handle, text.c_str(), out, sizeof out), -1);
    EXPECT_EQ(std::string(vemo_last_error()),
              fmt::format("unsupported: the encoding of a text of {} bytes need 16 MiB of memory, more than the 12 {}",
                          text.size(), physical));

    ASSERT_EQ(vemo_complete(handle, R"([{"role":"user","content":"Hi"}])", R"({"max_tokens":2})", nullptr, out,
                            sizeof out),
              0)
        << vemo_last_error();
    EXPECT_EQ(vemo_embed(handle, "Hi", out, sizeof out), 0) << vemo_last_error();
  }
  {
    // Read, but never rendered or encoded: its bytes are its ids.
    const test_support::InjectedMemory injected(32 * kMiB);
    EXPECT_EQ(vemo_complete(handle, messages.c_str(), nullptr, nullptr, out, sizeof out), -1);
    EXPECT_EQ(std::string(vemo_last_error()),
              fmt::format("invalid param: prompt of {} tokens exceeds context_length 512", text.size() + 69));
  }
  vemo_model_destroy(handle);
}

}  // namespace
}  // namespace vemo
