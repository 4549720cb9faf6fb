#pragma once
// Register-level models of the RGB chips the controllers drive.
#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sim_i2c/sim_i2c.hpp"

namespace tlvn::testing {

// ENE 6K5xx: 16-bit registers behind a select command (00 hi lo); 01 v writes
// one byte, 03 03 a b c three; 81 then a read returns the selected register;
// a lone A0..AF then a read returns that id byte.
class EneChip final : public ChipModel {
 public:
  // `name` fills 0x1000.., `count_byte_2` and `count_byte_3` the configuration
  // table's bytes 2 and 3.
  EneChip(std::string name, std::uint8_t count_byte_2, std::uint8_t count_byte_3 = 0);

  void on_write(std::span<const std::uint8_t> bytes) override;
  Bytes on_read(std::size_t count) override;

  void set_id_byte(unsigned index, std::uint8_t value);
  [[nodiscard]] std::uint8_t reg(std::uint16_t r) const;
  void set_reg(std::uint16_t r, std::uint8_t v);
  // The whole register space, for byte-for-byte comparisons.
  [[nodiscard]] std::vector<std::uint8_t> registers() const;
  // The registers the chip's map describes, as inclusive ranges; from then on
  // every write elsewhere is kept as a stray write.
  void describe_writable(std::vector<std::pair<std::uint16_t, std::uint16_t>> ranges);
  [[nodiscard]] std::vector<std::uint16_t> stray_writes() const;

 private:
  void store(std::uint16_t r, std::uint8_t v);

  mutable std::mutex mu_;
  std::vector<std::uint8_t> regs_ = std::vector<std::uint8_t>(0x10000, 0);
  std::vector<std::pair<std::uint16_t, std::uint16_t>> writable_;
  std::vector<std::uint16_t> stray_;
  std::array<std::uint8_t, 16> ids_{};
  std::uint16_t selected_ = 0;
  int pending_ = -1;
};

// Aura direct-register chip: 8-bit registers; "r v" writes, "r" then a read
// returns register r. The id word 0x1589 sits at 0x20/0x21.
class AuraChip final : public ChipModel {
 public:
  AuraChip();
  void on_write(std::span<const std::uint8_t> bytes) override;
  Bytes on_read(std::size_t count) override;
  [[nodiscard]] std::uint8_t reg(std::uint8_t r) const;
  void set_reg(std::uint8_t r, std::uint8_t v);
  [[nodiscard]] std::vector<std::uint8_t> registers() const;

 private:
  mutable std::mutex mu_;
  std::array<std::uint8_t, 256> regs_{};
  std::uint8_t pointer_ = 0;
};

// A chip of 8-bit registers: a write's first byte selects a register and the
// bytes after it fill it and the ones after; a read returns the selected
// register and the ones after. With a write guard (EVGA Turing), register
// writes count only between the unlock sequence (0x0E: E5 E9 F5 F9) and the
// lock (0x0E F0).
class RegisterChip final : public ChipModel {
 public:
  explicit RegisterChip(bool write_guard = false) : guard_(write_guard) {}
  void on_write(std::span<const std::uint8_t> bytes) override;
  Bytes on_read(std::size_t count) override;
  [[nodiscard]] std::uint8_t reg(std::uint8_t r) const;
  void set_reg(std::uint8_t r, std::uint8_t v);
  [[nodiscard]] std::vector<std::uint8_t> registers() const;
  // Writes, in order, as received.
  [[nodiscard]] std::vector<Bytes> writes() const;
  [[nodiscard]] bool unlocked() const;

 private:
  mutable std::mutex mu_;
  std::array<std::uint8_t, 256> regs_{};
  std::uint8_t pointer_ = 0;
  bool guard_;
  std::vector<std::uint8_t> unlock_seen_;
  bool unlocked_ = false;
  std::vector<Bytes> writes_;
};

// A write-only chip speaking in packets: it keeps what it receives and
// answers reads only with its identification replies, one per read (the
// last one repeats).
class PacketChip final : public ChipModel {
 public:
  explicit PacketChip(std::vector<Bytes> replies = {}) : replies_(std::move(replies)) {}
  void on_write(std::span<const std::uint8_t> bytes) override;
  Bytes on_read(std::size_t count) override;
  [[nodiscard]] std::vector<Bytes> packets() const;

 private:
  mutable std::mutex mu_;
  std::vector<Bytes> replies_;
  std::size_t next_ = 0;
  std::vector<Bytes> packets_;
};

}  // namespace tlvn::testing
