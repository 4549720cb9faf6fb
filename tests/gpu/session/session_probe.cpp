// Runs GPU test-session operations given on the command line, one JSON line
// per operation: {"ok": value} or {"err": text}.
//   open:<uuid>:<torture|burn-in>   total   buffers   pass:<mode>:<pattern>
//   burn:<microseconds>             iters   close
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "gpu/test_session.hpp"

using nlohmann::json;
using tlvn::gpu::GpuTestSession;

// Turns each argument into a call on one GpuTestSession and prints its result, so the nth output
// line answers the nth argument. The optional session is the only state kept between operations:
// open fills it, close empties it, and without it other operations answer "no session". A reported
// error does not stop the ones that follow.
int main(int argc, char** argv) {
  std::optional<GpuTestSession> session;
  for (int i = 1; i < argc; ++i) {
    const std::string op = argv[i];
    json out;
    auto field = [&](int n) {
      std::size_t pos = 0;
      // Field 0 is the operation name; in "pass:1:0xFF" field 2 is "0xFF". The text must hold at
      // least n colons.
      for (int k = 0; k < n; ++k) pos = op.find(':', pos) + 1;
      return op.substr(pos, op.find(':', pos) - pos);
    };
    if (op.starts_with("open:")) {
      auto r = GpuTestSession::open(field(1), field(2) == "burn-in");
      if (r) {
        // An earlier session is destroyed only here, after the new one has opened; a failed open
        // leaves it in place.
        session.emplace(std::move(*r));
        out = {{"ok", true}};
      } else {
        out = {{"err", r.error()}};
      }
    } else if (!session) {
      out = {{"err", "no session"}};
    } else if (op == "total") {
      out = {{"ok", session->total_bytes()}};
    } else if (op == "buffers") {
      json sizes = json::array();
      for (const auto& [address, size] : session->buffers()) sizes.push_back(size >> 20);
      out = {{"ok", sizes}};
    } else if (op.starts_with("pass:")) {
      // Base 0 lets the pattern be written in hex with 0x.
      auto r = session->memory_pass(std::stoul(field(1)), std::stoul(field(2), nullptr, 0));
      out = r ? json{{"ok", *r}} : json{{"err", r.error()}};
    } else if (op.starts_with("burn:")) {
      auto r = session->burn_for(std::chrono::microseconds(std::stoll(field(1))));
      out = r ? json{{"ok", nullptr}} : json{{"err", r.error()}};
    } else if (op == "iters") {
      out = {{"ok", session->burn_iterations()}};
    } else if (op == "close") {
      session.reset();
      out = {{"ok", nullptr}};
    }
    // std::endl flushes, so finished lines survive a crash in a later operation.
    std::cout << out.dump() << std::endl;
  }
}
