// One host clipboard shared by the sessions of a run, each through its own view.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <deque>
#include <thread>

#include "server/clipboard/clipboard_hub.h"

namespace veralume {
namespace {

using namespace std::chrono_literals;

// A host clipboard that reports what the test offers, counts polls and records writes.
class FakeHost : public Clipboard {
 public:
  // Every call counts, even one that finds nothing, and each hands out at most one offer, oldest
  // first.
  std::optional<ClipboardContent> poll() override {
    ++polls;
    if (offers.empty()) return std::nullopt;
    ClipboardContent c = std::move(offers.front());
    offers.pop_front();
    return c;
  }
  void set(const std::string& text) override {
    // Throws before recording, so a failed write leaves texts as it was.
    if (fail) throw ClipboardError("busy");
    texts.push_back(text);
  }
  void set_files(const std::vector<std::filesystem::path>& paths) override { files.push_back(paths); }
  void set_image(const std::vector<std::uint8_t>& png) override {
    // The hook runs inside the write, which lets a test hold the host busy for as long as it
    // likes.
    if (on_image) on_image();
    images.push_back(png);
  }
  std::deque<ClipboardContent> offers;
  int polls = 0;
  bool fail = false;
  std::function<void()> on_image;
  std::vector<std::string> texts;
  std::vector<std::vector<std::filesystem::path>> files;
  std::vector<std::vector<std::uint8_t>> images;
};

std::optional<std::string> text_of(const std::optional<ClipboardContent>& c) {
  // Gives nullopt both for no change and for content that is not text, so tests for "nothing new"
  // compare poll() itself.
  if (!c || !std::holds_alternative<ClipText>(*c)) return std::nullopt;
  return std::get<ClipText>(*c).text;
}

TEST(ClipboardHub, EachViewSeesEachHostChangeOnceAndNotWhatWasThereBefore) {
  FakeHost host;
  // With a zero interval no poll is held back, so the test needs no waiting.
  ClipboardHub hub(host, 0ms);
  host.offers.push_back(ClipText{"before"});
  auto early = hub.view();
  // The view joined before the hub had polled the host, so this offer still counts as a change for
  // it.
  EXPECT_EQ(text_of(early->poll()), "before");
  auto a = hub.view();  // joins after "before": not told of it
  auto b = hub.view();
  EXPECT_EQ(a->poll(), std::nullopt);
  host.offers.push_back(ClipText{"one"});
  EXPECT_EQ(text_of(a->poll()), "one");
  // The host offered "one" a single time and a's poll took it; the others get it from the hub.
  EXPECT_EQ(text_of(b->poll()), "one");
  EXPECT_EQ(text_of(early->poll()), "one");
  EXPECT_EQ(a->poll(), std::nullopt);
  EXPECT_EQ(b->poll(), std::nullopt);
}

TEST(ClipboardHub, AViewsWriteReachesTheHostAndTheOtherViewsOnly) {
  FakeHost host;
  ClipboardHub hub(host, 0ms);
  auto a = hub.view();
  auto b = hub.view();
  a->set("from a");
  EXPECT_EQ(host.texts, std::vector<std::string>{"from a"});
  // A view is not told of its own write, or a session would receive its own clipboard back.
  EXPECT_EQ(a->poll(), std::nullopt);
  EXPECT_EQ(text_of(b->poll()), "from a");
  b->set_files({"/tmp/x"});
  EXPECT_TRUE(a->poll().has_value());
  EXPECT_EQ(b->poll(), std::nullopt);
  // A write that failed changed nothing.
  host.fail = true;
  // The hub may announce a write only once the host has accepted it; otherwise b would see "lost"
  // here.
  EXPECT_THROW(a->set("lost"), ClipboardError);
  EXPECT_EQ(b->poll(), std::nullopt);
}

TEST(ClipboardHub, TheHostIsPolledOncePerIntervalForAllViews) {
  FakeHost host;
  ClipboardHub hub(host, 200ms);
  std::vector<std::unique_ptr<Clipboard>> views;
  for (int i = 0; i < 10; ++i) views.push_back(hub.view());
  for (auto& v : views) v->poll();
  EXPECT_EQ(host.polls, 1);
  host.offers.push_back(ClipText{"later"});
  for (auto& v : views) EXPECT_EQ(v->poll(), std::nullopt);  // not polled again yet
  // Longer than the 200 ms interval, so the first view's poll reaches the host again and the other
  // nine share its result.
  std::this_thread::sleep_for(250ms);
  for (auto& v : views) EXPECT_EQ(text_of(v->poll()), "later");
  EXPECT_EQ(host.polls, 2);
}

TEST(ClipboardHub, APollWhileAnotherThreadWritesAnImageSkipsTheHost) {
  FakeHost host;
  ClipboardHub hub(host, 0ms);
  auto a = hub.view();
  auto b = hub.view();
  // inside tells that the writer is within the host call, and release lets it go on.
  std::atomic<bool> inside{false}, release{false};
  host.on_image = [&] {
    inside = true;
    while (!release) std::this_thread::sleep_for(1ms);
  };
  std::thread writer([&] { a->set_image({1, 2, 3}); });
  while (!inside) std::this_thread::sleep_for(1ms);
  host.offers.push_back(ClipText{"waiting"});
  // This poll has to return at once: if it waited for the writer, release would never be set and
  // the test would hang.
  EXPECT_EQ(b->poll(), std::nullopt);  // the host is busy: not polled, nothing lost
  EXPECT_EQ(host.polls, 0);
  release = true;
  writer.join();
  EXPECT_EQ(host.images.size(), 1u);
  // The change the host made meanwhile comes with the next poll.
  EXPECT_EQ(text_of(b->poll()), "waiting");
  // Both views end at the newest content; b gets the text and not the image written before it.
  EXPECT_EQ(text_of(a->poll()), "waiting");
}

}  // namespace
}  // namespace veralume
