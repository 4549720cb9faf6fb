/*
 * Plays the kernel's side of I2C in memory. A bus handle turns each read or write into messages,
 * SimI2c::transfer() decides whether they fail or reach the chip model at that address, and the
 * outcome goes into one log. A handle comes from open() and keeps its world alive; destroying it
 * logs the close. mu_ guards the maps, the log and the open count but is not held while a chip
 * model runs, so a model that several threads reach needs a lock of its own.
 */
#include "sim_i2c/sim_i2c.hpp"

#include <algorithm>
#include <cerrno>

#include "util/io_error.hpp"

namespace tlvn::testing {

namespace {

class SimBus final : public rgb::I2cBus {
 public:
  SimBus(std::shared_ptr<SimI2c> world, unsigned bus) : world_(std::move(world)), bus_(bus) {}
  ~SimBus() override { world_->closed(bus_); }

  std::expected<void, rgb::RgbError> write(std::uint8_t address, std::span<const std::uint8_t> bytes) override {
    std::vector<SimMessage> msgs{{address, 0, Bytes(bytes.begin(), bytes.end())}};
    if (const int err = world_->transfer(bus_, msgs)) return std::unexpected(rgb::i2c_transfer_error(err));
    return {};
  }
  std::expected<Bytes, rgb::RgbError> read(std::uint8_t address, std::size_t count) override {
    std::vector<SimMessage> msgs{{address, 1, Bytes(count, 0)}};
    if (const int err = world_->transfer(bus_, msgs)) return std::unexpected(rgb::i2c_transfer_error(err));
    return msgs[0].bytes;
  }
  std::expected<Bytes, rgb::RgbError> write_read(std::uint8_t address, std::span<const std::uint8_t> bytes,
                                                 std::size_t count) override {
    // Both messages go in one transfer, so a countdown from fail_address_after() drops by one for
    // the pair and the log shows a single event.
    std::vector<SimMessage> msgs{{address, 0, Bytes(bytes.begin(), bytes.end())}, {address, 1, Bytes(count, 0)}};
    if (const int err = world_->transfer(bus_, msgs)) return std::unexpected(rgb::i2c_transfer_error(err));
    return msgs[1].bytes;
  }

 private:
  std::shared_ptr<SimI2c> world_;
  unsigned bus_;
};

}  // namespace

void SimI2c::add_bus(unsigned bus) {
  std::lock_guard lock(mu_);
  buses_.insert(bus);
}

// Registers the bus as well, so add_bus() is not needed first. A second model at the same address
// replaces the earlier one.
void SimI2c::attach(unsigned bus, std::uint8_t address, std::shared_ptr<ChipModel> model) {
  std::lock_guard lock(mu_);
  buses_.insert(bus);
  chips_[{bus, address}] = std::move(model);
}

void SimI2c::fail_address(unsigned bus, std::uint8_t address, int err) {
  std::lock_guard lock(mu_);
  if (err == 0) {
    failing_.erase({bus, address});
  } else {
    failing_[{bus, address}] = err;
  }
}

// Only stores the countdown; transfer() runs it down. With successes = 2, two transfers lower it
// to 1 and then 0; the third finds 0, moves err to failing_ and fails, as do later ones until
// fail_address() clears the entry.
void SimI2c::fail_address_after(unsigned bus, std::uint8_t address, std::size_t successes, int err) {
  std::lock_guard lock(mu_);
  failing_later_[{bus, address}] = {successes, err};
}

rgb::I2cBusOpener SimI2c::opener() {
  return [self = shared_from_this()](unsigned bus) { return self->open(bus); };
}

std::expected<std::unique_ptr<rgb::I2cBus>, rgb::RgbError> SimI2c::open(unsigned bus) {
  {
    std::lock_guard lock(mu_);
    if (!buses_.contains(bus)) {
      return std::unexpected(rgb::RgbError::i2c("open /dev/i2c-" + std::to_string(bus) + ": " +
                                                util::IoError::from_errno(ENOENT).display()));
    }
    log_.push_back({SimEvent::Kind::Open, bus, {}, 0});
    ++open_count_;
  }
  return std::make_unique<SimBus>(shared_from_this(), bus);
}

void SimI2c::closed(unsigned bus) {
  std::lock_guard lock(mu_);
  log_.push_back({SimEvent::Kind::Close, bus, {}, 0});
  --open_count_;
}

int SimI2c::transfer(unsigned bus, std::vector<SimMessage>& messages) {
  std::shared_ptr<ChipModel> chip;
  int err = 0;
  {
    std::lock_guard lock(mu_);
    // A message without an answering chip aborts the whole transfer, as the
    // adapter stops at the first missing acknowledge.
    for (const auto& m : messages) {
      const auto key = std::pair{bus, static_cast<std::uint8_t>(m.address)};
      // One transfer counts once, whatever its number of messages.
      if (const auto l = failing_later_.find(key); l != failing_later_.end() && &m == &messages.front()) {
        if (l->second.first == 0) {
          failing_[key] = l->second.second;
          failing_later_.erase(l);
        } else {
          // The countdown comes before the other checks, so a transfer that then fails for want of
          // a chip has used one up too.
          --l->second.first;
        }
      }
      if (const auto f = failing_.find(key); f != failing_.end()) {
        err = f->second;
        break;
      }
      if (!chips_.contains(key)) {
        err = ENXIO;
        break;
      }
    }
    // The first message's address picks the chip for all of them; SimBus puts the same address in
    // each.
    if (!err) chip = chips_.at({bus, static_cast<std::uint8_t>(messages.front().address)});
  }
  if (!err) {
    for (auto& m : messages) {
      if (m.flags & 1) {
        auto got = chip->on_read(m.bytes.size());
        // A model may answer with fewer or more bytes than asked: for a read of 4, an answer of 2
        // gains two zeros and one of 6 is cut to 4.
        got.resize(m.bytes.size());
        m.bytes = std::move(got);
      } else {
        chip->on_write(m.bytes);
      }
    }
  }
  std::lock_guard lock(mu_);
  // Failed transfers are logged too; their read buffers still hold the zeros SimBus filled in.
  log_.push_back({SimEvent::Kind::Transfer, bus, messages, err});
  return err;
}

std::vector<SimEvent> SimI2c::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::size_t SimI2c::transfer_count() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::ranges::count_if(log_, [](const SimEvent& e) { return e.kind == SimEvent::Kind::Transfer; }));
}

void SimI2c::clear_log() {
  std::lock_guard lock(mu_);
  log_.clear();
}

int SimI2c::open_buses() const {
  std::lock_guard lock(mu_);
  return open_count_;
}

}  // namespace tlvn::testing
