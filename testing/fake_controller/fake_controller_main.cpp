// tlvn-fake-controller DIR [SCRIPT]
// tlvn-fake-controller --enroll TOKEN_FILE [SCRIPT]
//
// Makes a test PKI and listens on 127.0.0.1. The first form writes a node's
// material into DIR (ca.pem, cert.pem, key.pem). The second serves the
// enrollment endpoints and writes an enrollment token for its CA into
// TOKEN_FILE (0600), for a node to enroll with.
//
// Then it prints "listening <url>" and one line per frame the node sends
// ("text <text>"). SCRIPT holds frames to send, one JSON text per line, once
// the node's first text frame (its registration) has arrived. Runs until its
// standard input closes.
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "fake_controller/enrollment_endpoints.hpp"
#include "fake_controller/fake_controller.hpp"

int main(int argc, char** argv) {
  using namespace tlvn::testing;
  const bool enroll = argc >= 3 && std::string(argv[1]) == "--enroll";
  if (argc < 2 || (std::string(argv[1]) == "--enroll" && !enroll)) {
    std::cerr << "usage: tlvn-fake-controller DIR [SCRIPT]\n"
                 "       tlvn-fake-controller --enroll TOKEN_FILE [SCRIPT]\n";
    return 2;
  }
  const int script_arg = enroll ? 3 : 2;
  TestPki pki;

  std::vector<std::string> script;
  if (argc > script_arg) {
    std::ifstream in(argv[script_arg]);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) script.push_back(line);
  }

  FakeControllerOptions options;
  if (enroll) {
    options.require_client_cert = false;
    options.accept_client_cert = true;
  }
  FakeController controller(pki, options);
  std::unique_ptr<FakeEnrollment> enrollment;
  if (enroll) {
    enrollment = std::make_unique<FakeEnrollment>(controller, pki);
    const std::string token_file = argv[2];
    { std::ofstream(token_file, std::ios::trunc) << make_enrollment_token(enrollment->pin()) << "\n"; }
    ::chmod(token_file.c_str(), 0600);
  } else {
    const std::string dir = argv[1];
    const auto client = pki.issue_client("fake-node");
    std::ofstream(dir + "/ca.pem") << pki.ca_pem();
    std::ofstream(dir + "/cert.pem") << client.cert_pem;
    std::ofstream(dir + "/key.pem") << client.key_pem;
  }

  // The hook is copied for each frame, so the "sent once" flag lives outside it.
  auto sent = std::make_shared<std::atomic<bool>>(false);
  controller.on_text([script, sent](FakeController& c, const std::string& text) {
    std::cout << "text " << text << std::endl;
    if (!sent->exchange(true)) {
      for (const auto& line : script) c.send_text(line);
    }
  });
  std::cout << "listening " << controller.url() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}
