#pragma once
// Stand-in for the machine's i2c adapters. Each open of an adapter gives an
// I2cBus whose transfers reach the chip models attached at their addresses, as
// one I2C_RDWR would: messages in order, a repeated start between them. A
// transfer to an address where no model sits fails with ENXIO, as the kernel
// reports a missing acknowledge.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "rgb/i2c_bus.hpp"

namespace tlvn::testing {

using rgb::Bytes;

class ChipModel {
 public:
  virtual ~ChipModel() = default;
  virtual void on_write(std::span<const std::uint8_t> bytes) = 0;
  virtual Bytes on_read(std::size_t count) = 0;
};

struct SimMessage {
  std::uint16_t address = 0;
  std::uint16_t flags = 0;  // 0x0001: read
  Bytes bytes;              // written, or what the read returned
  friend bool operator==(const SimMessage&, const SimMessage&) = default;
};

struct SimEvent {
  enum class Kind { Open, Close, Transfer };
  Kind kind;
  unsigned bus = 0;
  std::vector<SimMessage> messages;
  int error = 0;  // errno of a failed transfer
};

class SimI2c : public std::enable_shared_from_this<SimI2c> {
 public:
  static std::shared_ptr<SimI2c> create() { return std::shared_ptr<SimI2c>(new SimI2c()); }

  // An adapter that exists but hosts nothing until models are attached.
  void add_bus(unsigned bus);
  void attach(unsigned bus, std::uint8_t address, std::shared_ptr<ChipModel> model);
  // From now on every transfer to this address fails with `err` (0 heals it).
  void fail_address(unsigned bus, std::uint8_t address, int err);
  // Lets `successes` more transfers to the address through, then fails the rest with `err`.
  void fail_address_after(unsigned bus, std::uint8_t address, std::size_t successes, int err);

  // Opens like "/dev/i2c-N": an unknown adapter fails as a missing node would.
  [[nodiscard]] rgb::I2cBusOpener opener();
  [[nodiscard]] std::expected<std::unique_ptr<rgb::I2cBus>, rgb::RgbError> open(unsigned bus);

  [[nodiscard]] std::vector<SimEvent> log() const;
  [[nodiscard]] std::size_t transfer_count() const;
  void clear_log();
  [[nodiscard]] int open_buses() const;

  // Runs one transfer; called by the bus handles.
  int transfer(unsigned bus, std::vector<SimMessage>& messages);
  void closed(unsigned bus);

 private:
  SimI2c() = default;
  mutable std::mutex mu_;
  std::set<unsigned> buses_;
  std::map<std::pair<unsigned, std::uint8_t>, std::shared_ptr<ChipModel>> chips_;
  std::map<std::pair<unsigned, std::uint8_t>, int> failing_;
  std::map<std::pair<unsigned, std::uint8_t>, std::pair<std::size_t, int>> failing_later_;
  std::vector<SimEvent> log_;
  int open_count_ = 0;
};

}  // namespace tlvn::testing
