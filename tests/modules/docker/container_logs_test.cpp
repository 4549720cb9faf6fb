// cmd:docker_logs and the log streams against the scripted engine, the
// stream batching on a clock that moves only when the test says so.
#include <gtest/gtest.h>

#include "docker_frames.hpp"
#include "fake_clock/manual_clock.hpp"
#include "fake_docker/fake_docker_server.hpp"
#include "support/test_support.hpp"

namespace tlvn::modules {
namespace {

using namespace std::chrono_literals;
using link::Json;
using testing::docker_log_frame;
using testing::DockerFrames;
using testing::FakeDockerServer;
using testing::FakeReply;
using testing::FakeStreamFeed;
using testing::ManualClock;
using testing::TempDir;

// Fills in by hand what marks Docker as reachable, with a client on the fake's socket, so that
// commands get through to the handlers.
link::DockerModuleState state_with(const FakeDockerServer& fake) {
  docker::DockerClientSettings settings;
  settings.socket_path = fake.socket_path().string();
  link::DockerModuleState state;
  state.client = *docker::DockerClient::create(settings);
  state.available = true;
  state.detail = "docker socket reachable";
  return state;
}

// The fake sends the body first and then whatever the feed delivers. The reply stays open until
// the feed is closed, which is how a followed log behaves.
FakeReply log_reply(std::string body, std::shared_ptr<FakeStreamFeed> feed) {
  FakeReply r;
  r.content_type = "application/vnd.docker.multiplexed-stream";
  r.body = std::move(body);
  r.feed = std::move(feed);
  return r;
}

// For a log that ends right after its body.
std::shared_ptr<FakeStreamFeed> closed_feed() {
  auto feed = std::make_shared<FakeStreamFeed>();
  feed->close();
  return feed;
}

TEST(ContainerLogs, TailBoundsAndTheQuerySent) {
  TempDir dir;
  FakeDockerServer fake(dir / "docker.sock");
  fake.on("GET", "/containers/c/logs",
          log_reply(docker_log_frame(1, "out\n") + docker_log_frame(2, "err\n"), closed_feed()));
  DockerFrames c(state_with(fake));
  const std::string bounds = "bad payload: tail must be between 1 and 10000";
  EXPECT_EQ(DockerFrames::outcome(c.send("cmd:docker_logs", Json{{"containerId", "c"}, {"tail", 0}})), bounds);
  EXPECT_EQ(DockerFrames::outcome(c.send("cmd:docker_logs", Json{{"containerId", "c"}, {"tail", 10001}})), bounds);
  // Both bad tails were refused before anything was sent to the engine.
  EXPECT_TRUE(fake.requests_for("/containers/c/logs").empty());
  // The limits 1 and 10000 are themselves allowed. Text of both streams is joined in the order of
  // its frames, and the outcome shows it as JSON, hence the escaped line ends.
  EXPECT_EQ(DockerFrames::outcome(c.send("cmd:docker_logs", Json{{"containerId", "c"}, {"tail", 1}})),
            R"(ok: "out\nerr\n")");
  EXPECT_EQ(DockerFrames::outcome(c.send("cmd:docker_logs", Json{{"containerId", "c"}, {"tail", 10000}})),
            R"(ok: "out\nerr\n")");
  const auto sent = fake.requests_for("/containers/c/logs");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[1].target.ends_with(
      "/containers/c/logs?follow=false&stdout=true&stderr=true&since=0&timestamps=false&tail=10000"))
      << sent[1].target;
  // No reply was scripted for this path, so the text after the status code is the fake's own.
  EXPECT_EQ(DockerFrames::outcome(c.send("cmd:docker_logs", Json{{"containerId", "gone"}, {"tail", 5}})),
            "logs: Docker responded with status code 404: page not found");
}

TEST(ContainerLogs, TheTwoMebibyteCap) {
  TempDir dir;
  FakeDockerServer fake(dir / "docker.sock");
  // Interleaved frames of both streams, 2097152 bytes in all.
  std::string whole;
  std::string frames;
  for (int i = 0; whole.size() < kDockerLogsCap; ++i) {
    // Lengths run from 4096 to 4102, so frame ends do not fall on a regular grid, and the last
    // piece is trimmed to land exactly on the cap. The letter changes with every frame, so a lost
    // or swapped frame shows in the comparison.
    std::string piece(std::min<std::size_t>(4096 + i % 7, kDockerLogsCap - whole.size()),
                      static_cast<char>('a' + i % 26));
    frames += docker_log_frame(i % 2 == 0 ? 1 : 2, piece);
    whole += piece;
  }
  fake.on("GET", "/containers/exact/logs", log_reply(frames, closed_feed()));
  // One byte more, and a stream that never ends: only a handler that stops
  // reading at the cap and closes the request answers at all.
  auto held = std::make_shared<FakeStreamFeed>();
  fake.on("GET", "/containers/over/logs", log_reply(frames + docker_log_frame(2, "z"), held));
  // The cap falls after the first byte of a three-byte character.
  const std::string head(kDockerLogsCap - 1, 'x');
  // The head fills all but one byte of the cap, so only 0xE2 of the three-byte character fits. The
  // reply ends in one replacement character, itself three bytes long, and then the marker.
  fake.on("GET", "/containers/cut/logs",
          log_reply(docker_log_frame(1, head) + docker_log_frame(1, "\xe2\x82\xac tail"), held));
  DockerFrames c(state_with(fake));

  auto text = [&](const std::string& id) {
    auto reply = c.send("cmd:docker_logs", Json{{"containerId", id}, {"tail", 100}}, 14s);
    // Cut to 200 characters, since a reply here can be two mebibytes long.
    EXPECT_TRUE(reply.value("success", false)) << DockerFrames::outcome(reply).substr(0, 200);
    return reply.value("data", std::string());
  };
  const std::string marker(kLogsTruncatedMarker);
  // Reaching the cap exactly is not truncation: the marker appears only when there was more to
  // read.
  EXPECT_EQ(text("exact"), whole);
  EXPECT_EQ(text("over"), whole + marker);
  EXPECT_EQ(text("cut"), head + "\xef\xbf\xbd" + marker);
  held->close();
}

// A new feed for every logs request, so each stream has its own.
struct FeedPerRequest {
  // Guards feeds, which the handler extends while the test reads the newest.
  std::mutex mu;
  std::vector<std::shared_ptr<FakeStreamFeed>> feeds;
  // The handler keeps a pointer to this object, so it has to outlive the server it is registered
  // with.
  FakeDockerServer::Handler handler() {
    return [this](const testing::RecordedRequest&) {
      std::lock_guard lock(mu);
      feeds.push_back(std::make_shared<FakeStreamFeed>());
      return log_reply("", feeds.back());
    };
  }
  // Valid only after a first request has arrived, as back() on an empty vector is undefined.
  std::shared_ptr<FakeStreamFeed> latest() {
    std::lock_guard lock(mu);
    return feeds.back();
  }
  ~FeedPerRequest() {
    for (auto& f : feeds) f->close();
  }
};

// Drives log streams from the scripted engine through the module to the worker:log_chunk events
// the test reads. The test controls both inputs: text through a feed and time through the manual
// clock. A test settles the stream before moving the clock, or the stream could start its wait
// from the later time.
struct StreamFixture {
  TempDir dir;
  FakeDockerServer fake{dir / "docker.sock"};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<DockerFrames> c;

  StreamFixture() {
    c = std::make_unique<DockerFrames>(state_with(fake));
    // Replaced before any stream starts, so batching follows the manual clock from the first chunk
    // on.
    c->ctx->clock = clock;
  }
  // A test that stops at a failed assertion can leave streams behind. They are aborted, and the
  // pump lets them unwind while the fake engine and the clock still exist.
  ~StreamFixture() {
    for (auto& [id, entry] : registry().streams) entry.task.abort();
    c->pump(50ms);
  }
  LogStreamRegistry& registry() { return *c->module->log_streams(); }
  std::string start(const std::string& container, const std::string& stream, std::uint64_t tail = 10) {
    return DockerFrames::outcome(
        c->send("cmd:log_stream_start", Json{{"containerId", container}, {"streamId", stream}, {"tail", tail}}));
  }
  std::string stop(const std::string& stream) {
    return DockerFrames::outcome(c->send("cmd:log_stream_stop", Json{{"streamId", stream}}));
  }
  // Every chunk since the start of the test, not just the new ones, so chunks_reach takes a
  // running total.
  std::vector<Json> chunks() { return c->events_of("worker:log_chunk"); }
  bool chunks_reach(std::size_t n) {
    return c->pump_until([&] { return chunks().size() >= n; });
  }
  // Lets the stream take what it was sent and settle in its wait: at least
  // `waits` more waits begun (each item taken begins one) and one pending.
  void settle(std::size_t waits = 1) {
    // Counts from the end of the previous settle. If that one saw 5 waits begun, the default asks
    // for a sixth, so a wait that was already pending does not pass for a new one.
    const auto target = begun_ + waits;
    EXPECT_TRUE(c->pump_until([&] { return clock->sleeps_begun() >= target && clock->sleeping() > 0; }));
    // Takes in waits that begin a little later, so that they are not credited to the next call.
    c->pump(20ms);
    begun_ = clock->sleeps_begun();
  }
  std::size_t begun_ = 0;
};

// Has no eof or error key. Tests compare the whole object, so a chunk that carries either one by
// mistake does not match.
Json chunk(const std::string& stream, std::uint64_t seq, const std::string& data) {
  return Json{{"nodeId", "node-1"}, {"streamId", stream}, {"seq", seq}, {"data", data}};
}
Json last_chunk(const std::string& stream, std::uint64_t seq, const std::string& data) {
  Json j = chunk(stream, seq, data);
  j["eof"] = true;
  return j;
}

TEST(LogStreams, BatchingBySizeAndTimeThenTheEnd) {
  StreamFixture f;
  auto feed = std::make_shared<FakeStreamFeed>();
  f.fake.on("GET", "/containers/c/logs", log_reply(docker_log_frame(1, "a\n") + docker_log_frame(2, "b\n"), feed));
  // A stream may start with tail 0, which cmd:docker_logs refuses.
  EXPECT_EQ(f.start("c", "s1", 0), R"(ok: {"started":true})");

  // Within half a second of the start: held, then sent together.
  f.settle(2);
  const auto sent = f.fake.requests_for("/containers/c/logs");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].target.ends_with("?follow=true&stdout=true&stderr=true&since=0&timestamps=false&tail=0"));
  EXPECT_TRUE(f.chunks().empty());
  // 499 ms sends nothing and one more millisecond does, so the limit is exactly 500 ms.
  f.clock->advance(499ms);
  f.c->pump(30ms);
  EXPECT_TRUE(f.chunks().empty());
  f.clock->advance(1ms);
  ASSERT_TRUE(f.chunks_reach(1));
  EXPECT_EQ(f.chunks()[0], chunk("s1", 0, "a\nb\n"));

  // An item that brings the buffer to 65536 bytes goes at once, time standing still.
  feed->push(docker_log_frame(1, "c"));
  f.settle();
  // One byte is already waiting, and 65535 more make exactly 65536.
  feed->push(docker_log_frame(1, std::string(65535, 'd')));
  ASSERT_TRUE(f.chunks_reach(2));
  EXPECT_EQ(f.chunks()[1], chunk("s1", 1, "c" + std::string(65535, 'd')));

  // After a quiet spell the first item goes out at once.
  f.settle();
  f.clock->advance(2000ms);
  // The advance ends the pending wait, so the stream must be in a new one before the next item is
  // pushed.
  f.settle();
  feed->push(docker_log_frame(2, "late"));
  ASSERT_TRUE(f.chunks_reach(3));
  EXPECT_EQ(f.chunks()[2], chunk("s1", 2, "late"));

  // The clock has not moved since the last chunk, so this item is held until the log ends. It then
  // leaves in the same chunk as the eof, with no empty chunk after it.
  feed->push(docker_log_frame(1, "tail"));
  feed->close();
  ASSERT_TRUE(f.chunks_reach(4));
  EXPECT_EQ(f.chunks()[3], last_chunk("s1", 3, "tail"));
  EXPECT_TRUE(f.c->pump_until([&] { return f.registry().size() == 0; }));
  // The stream removed itself from the registry when it ended, so there is nothing left to stop.
  EXPECT_EQ(f.stop("s1"), R"(ok: {"stopped":false})");
}

TEST(LogStreams, ACharacterCutBetweenFramesArrivesWhole) {
  StreamFixture f;
  auto feed = std::make_shared<FakeStreamFeed>();
  f.fake.on("GET", "/containers/c/logs", log_reply("", feed));
  EXPECT_EQ(f.start("c", "s", 0), R"(ok: {"started":true})");
  f.settle();
  // 100 three-byte characters; each frame ends inside one, and each goes out
  // in a chunk of its own.
  std::string line;
  for (int i = 0; i < 100; ++i) line += "\xE2\x82\xAC";
  line += "\n";
  // The line is 301 bytes long. Byte 100 comes after 33 whole characters and one byte of the next,
  // byte 200 after 66 characters and two bytes, so both cuts fall inside a character.
  const std::size_t cuts[] = {0, 100, 200, line.size()};
  for (std::size_t i = 0; i + 1 < std::size(cuts); ++i) {
    // Enough quiet time for each piece to go out at once instead of joining the next one.
    f.clock->advance(2000ms);
    f.settle();
    feed->push(docker_log_frame(1, line.substr(cuts[i], cuts[i + 1] - cuts[i])));
    ASSERT_TRUE(f.chunks_reach(i + 1)) << i;
  }
  feed->close();
  // Three chunks of text, then the one that carries the eof.
  ASSERT_TRUE(f.chunks_reach(4));
  std::string joined;
  for (const auto& c : f.chunks()) joined += c["data"].get<std::string>();
  EXPECT_EQ(joined, line);
  // A character still cut when the log ends is replaced, not lost.
  LogBatch batch;
  batch.buffer = "ab\xE2\x82";
  // The two bytes of the unfinished character stay in the buffer for the next call. With the last
  // argument true they come out as a single replacement character.
  EXPECT_EQ(take_log_batch(batch, {}).second, "ab");
  EXPECT_EQ(take_log_batch(batch, {}, true).second, "\xEF\xBF\xBD");
}

TEST(LogStreams, AFrameCutAcrossReadsArrivesAsOneItemAndABodyCutInsideOneIsAnError) {
  StreamFixture f;
  auto feed = std::make_shared<FakeStreamFeed>();
  f.fake.on("GET", "/containers/c/logs", log_reply("", feed));
  EXPECT_EQ(f.start("c", "s", 0), R"(ok: {"started":true})");
  f.settle();
  // Cut inside the first frame's head, then inside its payload: each piece
  // is read on its own.
  const std::string frames = docker_log_frame(1, "split line\n") + docker_log_frame(2, "next\n");
  // A frame has an 8-byte head, so the first one is 8 + 11 = 19 bytes. The pieces are 5 bytes of
  // head, then the other 3 with 7 bytes of text, then the last 4 bytes of text with the whole
  // second frame.
  for (const auto& [from, length] : {std::pair<std::size_t, std::size_t>{0, 5}, {5, 10}, {15, std::string::npos}}) {
    feed->push(frames.substr(from, length));
    f.settle();
  }
  EXPECT_TRUE(f.chunks().empty());
  f.clock->advance(500ms);
  ASSERT_TRUE(f.chunks_reach(1));
  EXPECT_EQ(f.chunks()[0], chunk("s", 0, "split line\nnext\n"));

  // After the complete frame come 8 bytes of head and only 3 of the 7 bytes announced.
  feed->push(docker_log_frame(1, "whole\n") + docker_log_frame(1, "partial").substr(0, 11));
  feed->close();
  ASSERT_TRUE(f.chunks_reach(2));
  // The complete frame is still delivered, in the same chunk as the error, while the three bytes
  // of the broken one are dropped.
  Json cut = last_chunk("s", 1, "whole\n");
  cut["error"] = "the log stream of the Docker daemon ended inside a frame";
  EXPECT_EQ(f.chunks()[1], cut);
}

TEST(LogStreams, StoppedContainerAndUnknownContainerEachSendOneChunk) {
  StreamFixture f;
  f.fake.on("GET", "/containers/done/logs",
            log_reply(docker_log_frame(1, "x\n") + docker_log_frame(2, "y\n"), closed_feed()));
  f.fake.on("GET", "/containers/nope/logs", FakeReply::error(404, "No such container: nope"));
  EXPECT_EQ(f.start("done", "a"), R"(ok: {"started":true})");
  // The start is confirmed even for an unknown container. The engine's 404 reaches the client
  // later, as the error of the stream's only chunk.
  EXPECT_EQ(f.start("nope", "b"), R"(ok: {"started":true})");
  ASSERT_TRUE(f.c->pump_until([&] { return f.registry().size() == 0; }));
  // Leaves time for a surplus chunk to arrive before they are counted.
  f.c->pump(50ms);
  auto chunks = f.chunks();
  ASSERT_EQ(chunks.size(), 2u);
  // The two streams run side by side, so their chunks may come in either order.
  std::sort(chunks.begin(), chunks.end(), [](const Json& x, const Json& y) { return x["streamId"] < y["streamId"]; });
  EXPECT_EQ(chunks[0], last_chunk("a", 0, "x\ny\n"));
  Json failed = last_chunk("b", 0, "");
  failed["error"] = "Docker responded with status code 404: No such container: nope";
  EXPECT_EQ(chunks[1], failed);
}

TEST(LogStreams, AtMostThirtyTwoAndARepeatedIdKeepsOneTask) {
  // Declared before the fixture and so destroyed after it, because the fake engine holds a handler
  // pointing here.
  FeedPerRequest live;
  StreamFixture f;
  auto brief = std::make_shared<FakeStreamFeed>();
  f.fake.on("GET", "/containers/live/logs", live.handler());
  f.fake.on("GET", "/containers/brief/logs", log_reply("", brief));
  EXPECT_EQ(f.start("brief", "s0"), R"(ok: {"started":true})");
  // With s0 this makes 32 streams, the most allowed.
  for (int i = 1; i < 32; ++i) ASSERT_EQ(f.start("live", "s" + std::to_string(i)), R"(ok: {"started":true})");
  EXPECT_EQ(f.start("live", "s32"), "too many log streams");
  // The limit is checked before the id: when full, even a restart of a running stream is refused.
  EXPECT_EQ(f.start("live", "s1"), "too many log streams");
  brief->close();
  // A log that ends by itself frees its place without a stop command.
  ASSERT_TRUE(f.c->pump_until([&] { return f.registry().size() == 31; }));
  EXPECT_EQ(f.start("live", "s32"), R"(ok: {"started":true})");

  // Taken again, an id stops its earlier stream: one task sends under it.
  for (int i = 2; i <= 32; ++i) ASSERT_EQ(f.stop("s" + std::to_string(i)), R"(ok: {"stopped":true})");
  EXPECT_EQ(f.start("live", "s1"), R"(ok: {"started":true})");
  EXPECT_EQ(f.registry().size(), 1u);
  f.settle();
  const auto feed = live.latest();
  feed->push(docker_log_frame(1, "once"));
  // The item has to be taken before time moves, or the advance would not cover its wait.
  f.c->pump(100ms);
  f.clock->advance(500ms);
  f.c->pump(100ms);
  std::vector<Json> of_s1;
  for (const auto& ch : f.chunks())
    if (ch["streamId"] == "s1") of_s1.push_back(ch);
  ASSERT_EQ(of_s1.size(), 1u);
  // The restarted stream numbers its chunks from 0 again.
  EXPECT_EQ(of_s1[0], chunk("s1", 0, "once"));

  // A stopped stream sends nothing more.
  EXPECT_EQ(f.stop("s1"), R"(ok: {"stopped":true})");
  EXPECT_EQ(f.stop("s1"), R"(ok: {"stopped":false})");
  EXPECT_EQ(f.stop("never"), R"(ok: {"stopped":false})");
  const auto before = f.chunks().size();
  feed->push(docker_log_frame(1, "more"));
  f.c->pump(100ms);
  // Twice the batching time, so text that was merely held back would have been sent by now.
  f.clock->advance(1000ms);
  f.c->pump(100ms);
  EXPECT_EQ(f.chunks().size(), before);
}

TEST(LogStreams, AClosedChannelEndsTheStream) {
  StreamFixture f;
  auto feed = std::make_shared<FakeStreamFeed>();
  f.fake.on("GET", "/containers/c/logs", log_reply("", feed));
  EXPECT_EQ(f.start("c", "s"), R"(ok: {"started":true})");
  f.settle();
  f.c->receiver.close();
  f.clock->advance(500ms);
  // The feed is still open here, so the stream can only have ended because of the closed channel.
  EXPECT_TRUE(f.c->pump_until([&] { return f.registry().size() == 0; }));
  feed->close();
}

TEST(LogStreams, WithoutDockerAStartIsRefusedBeforeItsPayloadAndAStopAnswers) {
  link::DockerModuleState state;
  state.detail = "docker socket unavailable: Socket not found: /nowhere";
  DockerFrames c(std::move(state));
  const std::string unavailable =
      "capability unavailable: docker \u2014 docker socket unavailable: Socket not found: /nowhere";
  // The router refuses every kind of an unavailable module; the handler's own
  // order shows on a direct call.
  auto direct = testing::run_until_ready(c.io, c.module->handle("cmd:log_stream_start", Json{{"bad", 1}}, c.ctx));
  // The payload is malformed as well, yet the error names Docker: availability is checked before
  // the payload is parsed.
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().display(), "capability unavailable: docker");
  // Stopping only looks up the registry, so it answers without an engine.
  auto stop = testing::run_until_ready(c.io, c.module->handle("cmd:log_stream_stop", Json{{"streamId", "x"}}, c.ctx));
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->dump(), R"({"stopped":false})");
  // Through the router the same payload gets the longer text, which includes the detail from the
  // state.
  EXPECT_EQ(DockerFrames::outcome(c.send("cmd:log_stream_start", Json{{"bad", 1}})), unavailable);
}

}  // namespace
}  // namespace tlvn::modules
