// Calls on different handles, on different threads, weighed against one limit that holds one
// of them but not two: each reserves what it weighed, so never do two pass. Every call that
// passes is held between its check and its first allocation until every other call has passed
// or been refused, so that the test does not depend on which thread runs first.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "injected_memory.hpp"
#include "runtime_fixture.hpp"
#include "tiny_model.hpp"
#include "vemo/inference/generate.hpp"
#include "vemo/inference/generation_memory.hpp"
#include "vemo/sys/memory_ledger.hpp"

namespace vemo {
namespace {

using runtime_test::prompt_of;
using runtime_test::wide_cache_model;
using test_support::InjectedMemory;
using tools::BundleWriter;
using tools::ScratchDir;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// Holds each call that has reserved until all `calls` have either reserved or returned.
class Gate {
 public:
  explicit Gate(std::size_t calls) : calls_(calls) {
    previous_ = sys::set_reservation_hook([this](std::uint64_t) { arrive(); });
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  ~Gate() { sys::set_reservation_hook(std::move(previous_)); }

  // Runs `call` on this thread, settling it when it returns without having reserved.
  template <typename Call>
  auto run(Call&& call) {
    t_settled = false;
    auto result = call();
    if (!t_settled) settle();
    return result;
  }

 private:
  void arrive() {
    if (t_settled) return;  // a later reservation of the same call
    settle();
    std::unique_lock lock(mutex_);
    // The bound only keeps a fault from hanging the suite; the counts below then tell it.
    settled_.wait_for(lock, std::chrono::seconds(30), [&] { return count_ >= calls_; });
  }
  void settle() {
    t_settled = true;
    std::lock_guard lock(mutex_);
    ++count_;
    settled_.notify_all();
  }

  static thread_local bool t_settled;
  std::size_t calls_;
  std::size_t count_ = 0;
  std::mutex mutex_;
  std::condition_variable settled_;
  sys::ReservationHook previous_;
};
thread_local bool Gate::t_settled = false;

// `call(i)` on `threads` threads at once, the calls held at the gate; their results in order.
template <typename Call>
auto run_at_once(std::size_t threads, Call call) {
  std::vector<std::optional<std::invoke_result_t<Call, std::size_t>>> results(threads);
  {
    Gate gate(threads);
    std::vector<std::thread> running;
    for (std::size_t i = 0; i < threads; ++i) {
      running.emplace_back([&, i] { results[i].emplace(gate.run([&] { return call(i); })); });
    }
    for (std::thread& t : running) t.join();
  }
  std::vector<std::invoke_result_t<Call, std::size_t>> done;
  for (auto& result : results) done.push_back(std::move(*result));
  return done;
}

TEST(ConcurrentMemory, OfCompletionsOnSeparateHandlesOnlyWhatTheLimitHoldsPass) {
  const std::vector<std::uint32_t> prompt = prompt_of(200);
  constexpr std::uint64_t kMaxTokens = 256;
  Model control = wide_cache_model();
  const std::uint64_t need = generation_need(control, cache_widths(control), prompt.size(),
                                             cache_room(control.config, prompt.size(), kMaxTokens), kMaxTokens);
  const auto short_want = generate(control, prompt_of(5), {.max_tokens = 4});
  ASSERT_TRUE(short_want) << short_want.error().text();
  const std::string refusal =
      fmt::format("unsupported: a prompt of {} tokens and room for {} reply tokens need ", prompt.size(), kMaxTokens);

  for (const std::size_t threads : {2u, 4u}) {
    SCOPED_TRACE(fmt::format("{} threads", threads));
    std::vector<Model> models;
    for (std::size_t i = 0; i < threads; ++i) models.push_back(wide_cache_model());
    const InjectedMemory injected(need + need / 2);
    const auto results = run_at_once(threads, [&](std::size_t i) {
      return generate(models[i], prompt, {.max_tokens = kMaxTokens});
    });
    std::size_t passed = 0;
    for (std::size_t i = 0; i < threads; ++i) {
      if (results[i]) {
        ++passed;
      } else {
        EXPECT_TRUE(results[i].error().text().starts_with(refusal)) << results[i].error().text();
      }
      const auto again = generate(models[i], prompt_of(5), {.max_tokens = 4});
      ASSERT_TRUE(again) << again.error().text();
      EXPECT_EQ(again->tokens, short_want->tokens);
    }
    EXPECT_EQ(passed, 1u);
    EXPECT_EQ(sys::reserved_memory(), 0u);
  }
}

// A completion holds what it weighed through the whole generation: when its caches grow, what
// it reserved first is still reserved beside the growth, and all is given back when it returns.
TEST(ConcurrentMemory, ACompletionHoldsItsReservationUntilItReturns) {
  Model model = runtime_test::model_picking_3_or_4();
  const std::vector<std::uint32_t> prompt = prompt_of(1);
  const std::uint64_t max_tokens = 2 * REPLY_ROOM + 1;
  const std::uint64_t need = generation_need(model, cache_widths(model), prompt.size(),
                                             cache_room(model.config, prompt.size(), max_tokens), max_tokens);
  const InjectedMemory injected(std::uint64_t{1} << 30);
  std::vector<std::uint64_t> granted, reserved;
  sys::ReservationHook previous = sys::set_reservation_hook([&](std::uint64_t bytes) {
    granted.push_back(bytes);
    reserved.push_back(sys::reserved_memory());
  });
  const auto grown = generate(model, prompt, {.max_tokens = max_tokens});
  sys::set_reservation_hook(std::move(previous));
  ASSERT_TRUE(grown) << grown.error().text();
  EXPECT_EQ(grown->tokens.size(), max_tokens);
  ASSERT_GE(reserved.size(), 2u);  // the call's check and the caches' growth
  EXPECT_EQ(granted.front(), need);
  // Every reservation of the call is still held beside the latest.
  std::uint64_t held = 0;
  for (std::size_t i = 0; i < reserved.size(); ++i) {
    held += granted[i];
    EXPECT_EQ(reserved[i], held) << i;
  }
  EXPECT_EQ(sys::reserved_memory(), 0u);
}

// Loads weigh their decoded weights against the same figure: of two loads that one limit holds
// one of, one is refused.
TEST(ConcurrentMemory, OfLoadsOnSeparateThreadsOnlyWhatTheLimitHoldsPass) {
  constexpr std::uint64_t kHalves = 8 << 20;  // decoded to 32 MiB
  BundleWriter w = tiny::attention_model_with_table(kHalves);
  ScratchDir scratch;
  const std::string dir = scratch.sub("qwen3-0.6b");
  ASSERT_TRUE(w.write(dir));
  const InjectedMemory injected(48 * kMiB);
  const auto results = run_at_once(2, [&](std::size_t) { return load_model(tiny::cpu_request(dir)); });
  std::size_t passed = 0;
  for (const auto& result : results) {
    if (result) {
      ++passed;
    } else {
      EXPECT_TRUE(result.error().text().starts_with("unsupported: model weights need 32 MiB of memory, more than the "))
          << result.error().text();
    }
  }
  EXPECT_EQ(passed, 1u);
  EXPECT_EQ(sys::reserved_memory(), 0u);
}

}  // namespace
}  // namespace vemo
