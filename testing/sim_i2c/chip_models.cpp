/*
 * Emulates register-based chips on a simulated I2C bus: on_write() decodes the bytes of one
 * transfer and on_read() answers from the state they left. A read carries no address of its own,
 * so its result depends on the preceding write, which set a pointer or a pending command. Tests
 * prepare and inspect the same state through the setters and getters. Public methods hold the
 * chip's mutex, and getters return copies, so bus traffic and test code may run on different
 * threads.
 */
#include "sim_i2c/chip_models.hpp"

#include <algorithm>

namespace tlvn::testing {

EneChip::EneChip(std::string name, std::uint8_t count_byte_2, std::uint8_t count_byte_3) {
  for (unsigned i = 0; i < 16; ++i) ids_[i] = static_cast<std::uint8_t>(i);
  // Names longer than 16 bytes are cut; "AB" would fill 0x1000 and 0x1001.
  for (std::size_t i = 0; i < name.size() && i < 16; ++i) regs_[0x1000 + i] = static_cast<std::uint8_t>(name[i]);
  regs_[0x1C02] = count_byte_2;
  regs_[0x1C03] = count_byte_3;
}

void EneChip::on_write(std::span<const std::uint8_t> b) {
  std::lock_guard lock(mu_);
  // Any new write cancels a command still waiting for its read.
  pending_ = -1;
  if (b.size() == 3 && b[0] == 0x00) {
    // The register address comes high byte first: {0x00, 0x10, 0x02} selects 0x1002.
    selected_ = static_cast<std::uint16_t>((b[1] << 8) | b[2]);
  } else if (b.size() == 2 && b[0] == 0x01) {
    store(selected_, b[1]);
  } else if (b.size() == 5 && b[0] == 0x03 && b[1] == 3) {
    // The block lands at the selected register and the two after it; the selection itself does not
    // advance.
    for (unsigned i = 0; i < 3; ++i) store(static_cast<std::uint16_t>(selected_ + i), b[2 + i]);
  } else if (b.size() == 1) {
    pending_ = b[0];
  }
}

Bytes EneChip::on_read(std::size_t count) {
  std::lock_guard lock(mu_);
  std::uint8_t v = 0xFF;
  if (pending_ == 0x81) {
    v = regs_[selected_];
  } else if (pending_ >= 0xA0 && pending_ <= 0xAF) {
    // Command 0xA3, for instance, reads ids_[3].
    v = ids_[pending_ - 0xA0];
  }
  // A command serves one read; another read without a new command gives 0xFF.
  pending_ = -1;
  return Bytes(count, v);
}

void EneChip::set_id_byte(unsigned index, std::uint8_t value) {
  std::lock_guard lock(mu_);
  ids_.at(index) = value;
}

std::uint8_t EneChip::reg(std::uint16_t r) const {
  std::lock_guard lock(mu_);
  return regs_[r];
}

// Bypasses store(), so values planted by a test never count as stray writes.
void EneChip::set_reg(std::uint16_t r, std::uint8_t v) {
  std::lock_guard lock(mu_);
  regs_[r] = v;
}

std::vector<std::uint8_t> EneChip::registers() const {
  std::lock_guard lock(mu_);
  return regs_;
}

void EneChip::describe_writable(std::vector<std::pair<std::uint16_t, std::uint16_t>> ranges) {
  std::lock_guard lock(mu_);
  writable_ = std::move(ranges);
}

std::vector<std::uint16_t> EneChip::stray_writes() const {
  std::lock_guard lock(mu_);
  return stray_;
}

// Takes no lock, as on_write() already holds it. A write outside the inclusive ranges is still
// stored, only noted as stray; with no ranges given, nothing is stray.
void EneChip::store(std::uint16_t r, std::uint8_t v) {
  regs_[r] = v;
  const bool described =
      writable_.empty() || std::ranges::any_of(writable_, [r](const auto& w) { return r >= w.first && r <= w.second; });
  if (!described) stray_.push_back(r);
}

AuraChip::AuraChip() {
  regs_[0x20] = 0x15;
  regs_[0x21] = 0x89;
}

void AuraChip::on_write(std::span<const std::uint8_t> b) {
  std::lock_guard lock(mu_);
  if (b.empty()) return;
  pointer_ = b[0];
  if (b.size() >= 2) regs_[b[0]] = b[1];
}

Bytes AuraChip::on_read(std::size_t count) {
  std::lock_guard lock(mu_);
  // The pointer does not advance: every byte returned is the same register.
  return Bytes(count, regs_[pointer_]);
}

std::uint8_t AuraChip::reg(std::uint8_t r) const {
  std::lock_guard lock(mu_);
  return regs_[r];
}

void AuraChip::set_reg(std::uint8_t r, std::uint8_t v) {
  std::lock_guard lock(mu_);
  regs_[r] = v;
}

std::vector<std::uint8_t> AuraChip::registers() const {
  std::lock_guard lock(mu_);
  return {regs_.begin(), regs_.end()};
}

void RegisterChip::on_write(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mu_);
  // Logged before the guard is consulted, so refused writes appear in writes() too.
  writes_.emplace_back(bytes.begin(), bytes.end());
  if (bytes.empty()) return;
  pointer_ = bytes[0];
  if (bytes.size() < 2) return;
  // On a guarded chip, two-byte writes to these registers only drive the lock and are not stored
  // in regs_. The pointer has moved all the same.
  if (guard_ && bytes.size() == 2 && (bytes[0] == 0x0E || bytes[0] == 0x08)) {
    static constexpr std::uint8_t kUnlock[] = {0xE5, 0xE9, 0xF5, 0xF9};
    if (bytes[0] == 0x0E && bytes[1] == 0xF0) {
      unlocked_ = false;
      unlock_seen_.clear();
    } else if (bytes[0] == 0x0E) {
      unlock_seen_.push_back(bytes[1]);
      // Keeps the last four keys, so a wrong key before the right sequence does no harm: after
      // 0x00, E5, E9, F5, F9 the 0x00 has dropped out and the chip unlocks.
      if (unlock_seen_.size() > 4) unlock_seen_.erase(unlock_seen_.begin());
      if (std::ranges::equal(unlock_seen_, kUnlock)) unlocked_ = true;
    }
    return;
  }
  if (guard_ && !unlocked_) return;
  // The address wraps at 8 bits: {0xFF, a, b} sets registers 0xFF and 0x00.
  for (std::size_t i = 1; i < bytes.size(); ++i) regs_[static_cast<std::uint8_t>(bytes[0] + i - 1)] = bytes[i];
}

Bytes RegisterChip::on_read(std::size_t count) {
  std::lock_guard lock(mu_);
  Bytes out;
  // Each byte advances the pointer, so a further read continues where this one ended.
  for (std::size_t i = 0; i < count; ++i) out.push_back(regs_[pointer_++]);
  return out;
}

std::uint8_t RegisterChip::reg(std::uint8_t r) const {
  std::lock_guard lock(mu_);
  return regs_[r];
}

void RegisterChip::set_reg(std::uint8_t r, std::uint8_t v) {
  std::lock_guard lock(mu_);
  regs_[r] = v;
}

std::vector<std::uint8_t> RegisterChip::registers() const {
  std::lock_guard lock(mu_);
  return {regs_.begin(), regs_.end()};
}

std::vector<Bytes> RegisterChip::writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

bool RegisterChip::unlocked() const {
  std::lock_guard lock(mu_);
  return unlocked_;
}

void PacketChip::on_write(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mu_);
  packets_.emplace_back(bytes.begin(), bytes.end());
}

Bytes PacketChip::on_read(std::size_t count) {
  std::lock_guard lock(mu_);
  if (replies_.empty()) return Bytes(count, 0);
  // The last reply repeats once the list runs out: with two replies, reads get 0, 1, 1 and so on.
  const Bytes& reply = replies_[std::min(next_, replies_.size() - 1)];
  ++next_;
  // A reply shorter than asked is not padded: 3 bytes for a count of 8 come back as 3.
  return Bytes(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(std::min(count, reply.size())));
}

std::vector<Bytes> PacketChip::packets() const {
  std::lock_guard lock(mu_);
  return packets_;
}

}  // namespace tlvn::testing
