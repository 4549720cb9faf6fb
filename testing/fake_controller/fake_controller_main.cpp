// tlvn-fake-controller DIR [SCRIPT]
//
// Makes a test PKI, writes the node's material into DIR (ca.pem, cert.pem,
// key.pem), listens on 127.0.0.1, prints "listening <url>" and then one line
// per frame the node sends ("<kind> <text>"). SCRIPT holds frames to send, one
// JSON text per line, once the node's first text frame (its registration)
// has arrived. Runs until its standard input closes.
#include <fstream>
#include <iostream>
#include <string>

#include "fake_controller/fake_controller.hpp"

int main(int argc, char** argv) {
  using namespace tlvn::testing;
  if (argc < 2) {
    std::cerr << "usage: tlvn-fake-controller DIR [SCRIPT]\n";
    return 2;
  }
  const std::string dir = argv[1];
  TestPki pki;
  const auto client = pki.issue_client("fake-node");
  std::ofstream(dir + "/ca.pem") << pki.ca_pem();
  std::ofstream(dir + "/cert.pem") << client.cert_pem;
  std::ofstream(dir + "/key.pem") << client.key_pem;

  std::vector<std::string> script;
  if (argc > 2) {
    std::ifstream in(argv[2]);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) script.push_back(line);
  }

  FakeController controller(pki);
  controller.on_text([script, sent = false](FakeController& c, const std::string& text) mutable {
    std::cout << "text " << text << std::endl;
    if (!sent) {
      sent = true;
      for (const auto& line : script) c.send_text(line);
    }
  });
  std::cout << "listening " << controller.url() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}
