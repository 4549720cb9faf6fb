#pragma once
// Free space as an unprivileged writer sees it; the reading lives with the
// disk reservations, which the cache and staging share with the import.
#include "core/disk_reservation.hpp"

namespace tlvn::import {

using tlvn::statvfs_available_bytes;

}  // namespace tlvn::import
